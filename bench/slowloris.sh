#!/usr/bin/env bash
# Slow clients against the descriptor limit: slowhttptest's slow-headers attack
# (slowloris) or its slow-body attack on hithere started under a lowered
# descriptor limit, while a probe sends one request about every 100 ms on a new
# connection and counts how many are answered within 2 s during the attack.
#
#   bench/slowloris.sh [BINARY]          (default build/release/hithere)
#
# Knobs (environment): SLOW_MODE (headers, or body: POSTs whose bodies trickle
# in, default headers), SLOW_LIMIT (soft:hard descriptor limit given to the
# binary by prlimit, default 4096:4096), SLOW_CONNS (5000), SLOW_RATE
# (connections per second, 500), SLOW_SECONDS (length of the attack, 60),
# SLOW_BODY_LENGTH (the slow bodies' Content-Length, 65536). slowhttptest is the
# Debian package of that name. Everything runs on loopback in a private network
# namespace of its own (port 65500 collides with nothing); every process started
# here is stopped on exit. Not part of make bench: it takes a minute per run.
set -euo pipefail

if [ -z "${SLOW_IN_NETNS:-}" ]; then
  export SLOW_IN_NETNS=1
  exec unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
fi

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${1:-$ROOT/build/release/hithere}
LIMIT=${SLOW_LIMIT:-4096:4096}
CONNS=${SLOW_CONNS:-5000}
RATE=${SLOW_RATE:-500}
SECONDS_=${SLOW_SECONDS:-60}
MODE=${SLOW_MODE:-headers}
case "$MODE" in
  headers) ATTACK=(-H) ;;
  body) ATTACK=(-B -s "${SLOW_BODY_LENGTH:-65536}") ;;
  *) echo "SLOW_MODE is headers or body, not $MODE" >&2; exit 2 ;;
esac
URL=http://127.0.0.1:65500/World?k=hi
PY=${PYTHON:-python3}

command -v slowhttptest >/dev/null || { echo "slowhttptest is not installed (apt-get install slowhttptest)" >&2; exit 1; }
WORK=$(mktemp -d /tmp/hithere-slowloris-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# slowhttptest holds every connection itself.
ulimit -n "$(ulimit -Hn)"

prlimit --nofile="$LIMIT" "$BIN" >/dev/null 2>"$WORK/stderr" &
pids+=($!)
server=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/65500) 2>/dev/null && break
  sleep 0.1
done
if ! kill -0 "$server" 2>/dev/null; then
  echo "$BIN under prlimit --nofile=$LIMIT did not start:" >&2
  cat "$WORK/stderr" >&2
  exit 1
fi
soft=$(awk '/^Max open files/ {print $4}' "/proc/$server/limits")

slowhttptest "${ATTACK[@]}" -c "$CONNS" -r "$RATE" -l "$SECONDS_" -i 10 -u "$URL" >"$WORK/slowhttptest.log" 2>&1 &
attack=$!
pids+=($attack)

# A probe starts every 100 ms while the attack lasts, each on a new connection
# with 2 s to be answered; counted as a whole and per 10 s of the attack.
"$PY" - "$attack" "$SECONDS_" <<'PROBE'
import socket, sys, threading, time
attack, length = int(sys.argv[1]), float(sys.argv[2])
results = []  # (second of the attack, outcome)
lock = threading.Lock()
t0 = time.monotonic()

def attacking():
    try:
        with open(f"/proc/{attack}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

def probe(at):
    outcome = "cut"
    try:
        with socket.create_connection(("127.0.0.1", 65500), timeout=2) as s:
            s.settimeout(max(0.01, 2 - (time.monotonic() - t0 - at)))
            s.sendall(b"GET /World?k=probe HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n")
            data = b""
            while b"k => [probe]" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        if b"k => [probe]" in data:
            outcome = "answered"
    except socket.timeout:
        outcome = "timed out"
    except OSError:
        pass
    with lock:
        results.append((at, outcome))

threads = []
tick = 0
while time.monotonic() - t0 < length + 30 and attacking():
    t = threading.Thread(target=probe, args=(tick * 0.1,), daemon=True)
    t.start()
    threads.append(t)
    tick += 1
    time.sleep(max(0, t0 + tick * 0.1 - time.monotonic()))
for t in threads:
    t.join(timeout=5)
count = lambda rs, o: sum(1 for _, x in rs if x == o)
print(f"probes: {len(results)}, answered: {count(results, 'answered')}, "
      f"timed out (2 s): {count(results, 'timed out')}, refused or cut: {count(results, 'cut')}")
windows = []
for w in range(0, int(max((a for a, _ in results), default=0)) + 1, 10):
    rs = [r for r in results if w <= r[0] < w + 10]
    windows.append(f"{w}-{w + 10}s {count(rs, 'answered')}/{len(rs)}")
print("answered per 10 s:", ", ".join(windows))
PROBE
wait "$attack" 2>/dev/null || true

echo "binary: $BIN, descriptor limit given: $LIMIT (soft limit while serving: $soft)"
echo "attack: slowhttptest ${ATTACK[*]} -c $CONNS -r $RATE -l $SECONDS_ -i 10 -u $URL"
grep -E "^\s*(Test ended|Exit status|slow HTTP test status)" "$WORK/slowhttptest.log" | tail -n 3 | sed 's/\x1b\[[0-9;]*m//g' || true
sed 's/\x1b\[[0-9;]*m//g' "$WORK/slowhttptest.log" |
  awk '/^connected:/ { if ($2 > most) most = $2 } /^closed:/ { closed = $2 }
       END { print "attack connections: at most " most + 0 " open at once, " closed + 0 " closed by the server in all" }'
echo "accept errors logged: $(grep -c 'Accept error' "$WORK/stderr" || true)"
# A body dropped to make room is logged as a read that the peer reset.
echo "bodies ended by a reset logged: $(grep -c 'read: connection reset by peer' "$WORK/stderr" || true)"
if ! kill -0 "$server" 2>/dev/null; then echo "the server has exited"; fi
