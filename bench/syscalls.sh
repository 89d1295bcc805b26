#!/bin/bash
# System calls per request of one hithere worker, counted by perf stat on the
# kernel's system-call tracepoints while wrk loads it, with the user and system
# CPU time per request from /proc (those two are noisy on a shared machine; the
# counts are not).
#
#   bench/syscalls.sh BINARY CONNECTIONS SECONDS [epoll|uring] [pipelined]
#
# Runs as root in a network namespace of its own (port 65500 on its loopback
# only), the server on one CPU, wrk on four others. epoll (the default) starts
# the server under bench/no_uring.c, which refuses io_uring; pipelined sends 16
# requests per write (bench/pipeline.lua).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${SYSCALLS_IN_NETNS:-}" != 1 ]; then
  [ $# -ge 3 ] || {
    grep -m1 '^#   bench' "$0" >&2
    exit 2
  }
  exec env SYSCALLS_IN_NETNS=1 unshare -n "$0" "$@"
fi

bin=$1 conns=$2 secs=$3 backend=${4:-epoll} mode=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ip link set lo up
launch=()
if [ "$backend" = epoll ]; then
  cc -O2 -o "$work/no_uring" "$here/no_uring.c"
  launch=("$work/no_uring")
fi
wrk_args=()
[ "$mode" = pipelined ] && wrk_args=(-s "$here/pipeline.lua")
threads=$((conns < 4 ? conns : 4))
url='http://127.0.0.1:65500/api?echostr=hello'

taskset -c 3 "${launch[@]}" "$bin" >/dev/null 2>"$work/log" &
pid=$!
for _ in $(seq 100); do
  curl -s "$url" >/dev/null && break
  sleep 0.1
done
wrk -t"$threads" -c"$conns" -d1s "${wrk_args[@]}" "$url" >/dev/null # warm-up

events=raw_syscalls:sys_enter
for s in epoll_wait epoll_pwait epoll_ctl recvfrom sendto read write writev io_uring_enter; do
  events+=,syscalls:sys_enter_$s
done
read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$pid/stat")
perf stat -e "$events" -x, -p "$pid" -o "$work/perf" &
perf_pid=$!
sleep 0.3
requests=$(taskset -c 8-11 wrk -t"$threads" -c"$conns" -d"${secs}s" "${wrk_args[@]}" "$url" |
  awk '/requests in/{print $1}')
kill -INT "$perf_pid"
wait "$perf_pid" || true
read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$pid/stat")
kill "$pid"
wait "$pid" || true

tick=$(getconf CLK_TCK)
awk -F, -v r="$requests" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v t="$tick" \
  -v head="$backend, $conns connections${mode:+, $mode}" 'BEGIN {
    printf "%s: %d requests, user %.2f us, system %.2f us per request\n", head, r, u * 1e6 / t / r, s * 1e6 / t / r
  }
  /sys_enter/ { printf "  %-34s %10d  %.3f per request\n", $3, $1, $1 / r }' "$work/perf"
