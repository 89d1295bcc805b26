#!/usr/bin/env python3
"""What a client that pipelines GETs and never reads costs the service, on each
event-loop backend.

Starts the binary (--bin) on port 65500, once plainly (io_uring) and once through
--no-uring (bench/no_uring.c, which refuses io_uring: the epoll backend), and each
time runs bench/non_reading.py against it: --conns connections that send pipelined
GET /?k=1 without ever reading, the service's VmRSS sampled every --every seconds
for --seconds. Prints one JSON object per backend: the baseline, the peak above it
and that peak per connection (KiB), as non_reading.py reports them. VmRSS is the
service's own memory: the kernel's socket buffers are not part of it.

Port 65500 must be free: run it in a network namespace of its own, e.g.
  unshare -n sh -c 'ip link set lo up; bench/non_reading_backends.py \\
      --bin build/release/hithere --no-uring build/release/no_uring'
"""

import argparse
import json
import os
import resource
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def port_accepts():
    try:
        with socket.create_connection(("127.0.0.1", 65500), timeout=0.5):
            return True
    except OSError:
        return False


def measure(cmd, args):
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        started = time.monotonic()
        while not port_accepts():
            if proc.poll() is not None or time.monotonic() - started > 20:
                sys.exit(f"{cmd}: did not start listening")
            time.sleep(0.05)
        out = subprocess.run(
            [sys.executable, os.path.join(HERE, "non_reading.py"), "--pid", str(proc.pid), "--conns",
             str(args.conns), "--kind", args.kind, "--seconds", str(args.seconds), "--every", str(args.every)],
            check=True, capture_output=True, text=True, timeout=args.seconds + 120,
        ).stdout
        return json.loads(out)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--no-uring", required=True, help="the no_uring wrapper (bench/no_uring.c)")
    ap.add_argument("--conns", type=int, default=2000)
    ap.add_argument("--kind", default="greeting")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--every", type=float, default=5)
    args = ap.parse_args()
    if port_accepts():
        sys.exit("port 65500 is taken; run in a network namespace of its own")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.conns + 1000)), hard))
    for name, cmd in (("io_uring", [args.bin]), ("epoll", [args.no_uring, args.bin])):
        r = measure(cmd, args)
        r.pop("samples", None)
        print(json.dumps({"backend": name, **r}), flush=True)


if __name__ == "__main__":
    main()
