#!/usr/bin/env bash
# The memory budget under load, on build/release/hithere (built by `make build`):
#   1. 200 uploads of 16 MiB at once (Content-Length): peak VmRSS above the idle
#      baseline (bench/large_body.py);
#   2. 2,000 clients sending 1 MB request heads they never end, for 15 s, while a
#      new client asks every 100 ms (bench/partial_heads.py).
# Each starts a fresh server. The run happens in private network and mount
# namespaces: port 65500 is the namespace's own, and with MEMORY_MAX set (bytes)
# the server sees a cgroup limit of that size (a memory.max on a private
# /sys/fs/cgroup), so its budget is a quarter of it; unset, the budget is the
# default of this machine (a quarter of its memory, at most 1 GiB).
#   bench/memory_budget.sh                      # default budget
#   MEMORY_MAX=$((512 << 20)) bench/memory_budget.sh
# Knobs: UPLOADS (200), UPLOAD_MIB (16), HEADS (2000), HEAD_BYTES (1000000),
# HEAD_SECONDS (15). Prints one JSON line per measurement.
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
HITHERE=${HITHERE:-$ROOT/build/release/hithere}

if [ -z "${MEMORY_BUDGET_IN_NS:-}" ]; then
  export MEMORY_BUDGET_IN_NS=1
  exec unshare --net --mount -- bash -c 'ip link set lo up && exec "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
fi
if [ -n "${MEMORY_MAX:-}" ]; then
  mount -t tmpfs cgroup /sys/fs/cgroup
  echo "$MEMORY_MAX" > /sys/fs/cgroup/memory.max
fi

server=
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
trap stop_server EXIT

start_server() {
  "$HITHERE" > /dev/null &
  server=$!
  for _ in $(seq 200); do
    if python3 -c 'import socket; socket.create_connection(("127.0.0.1", 65500), timeout=0.2).close()' 2>/dev/null; then
      return
    fi
    sleep 0.05
  done
  echo "memory_budget: $HITHERE did not listen" >&2
  exit 1
}

echo "{\"memory_max\": \"${MEMORY_MAX:-unset}\"}"
start_server
python3 "$BENCH_DIR/large_body.py" --pid "$server" --mib "${UPLOAD_MIB:-16}" --clients "${UPLOADS:-200}" \
  --mode length --timeout 600
stop_server
start_server
python3 "$BENCH_DIR/partial_heads.py" --pid "$server" --clients "${HEADS:-2000}" \
  --head-bytes "${HEAD_BYTES:-1000000}" --seconds "${HEAD_SECONDS:-15}"
stop_server
