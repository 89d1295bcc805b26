#!/usr/bin/env python3
"""Uploads reset in their middle: does the service let go of each connection?

Starts the binary (--bin; through --no-uring, which refuses io_uring, for the epoll
backend) on port 65500, then, one after another, --count times: a POST announcing
Content-Length --length, --sent bytes of its body, then a reset (SO_LINGER 0). After
--wait seconds it counts what the service still holds beyond its start: sockets and
(deleted) temporary files among its descriptors, and the log entries it wrote; then
it sends SIGTERM and times the stop. Prints one JSON object.

Port 65500 must be free: run it in a network namespace of its own, e.g.
  unshare -n sh -c 'ip link set lo up; bench/reset_uploads.py --bin build/release/hithere'
"""

import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HOST, PORT = "127.0.0.1", 65500


def held(pid):
    """(sockets, deleted files) among the process's descriptors."""
    sockets = files = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:"):
            sockets += 1
        elif target.endswith("(deleted)"):
            files += 1
    return sockets, files


def port_accepts():
    try:
        with socket.create_connection((HOST, PORT), timeout=0.5):
            return True
    except OSError:
        return False


def upload_and_reset(length, sent):
    s = socket.create_connection((HOST, PORT), timeout=10)
    s.sendall(f"POST /api?echostr=r HTTP/1.1\r\nHost: h\r\nContent-Length: {length}\r\n\r\n".encode())
    block = b"x" * 65536
    left = sent
    while left > 0:
        n = s.send(block[: min(left, len(block))])
        left -= n
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--no-uring", help="the no_uring wrapper (bench/no_uring.c): run on epoll")
    ap.add_argument("--count", type=int, default=20)
    ap.add_argument("--length", type=int, default=8_388_608)
    ap.add_argument("--sent", type=int, default=4_456_448)
    ap.add_argument("--wait", type=float, default=10)
    args = ap.parse_args()
    if port_accepts():
        sys.exit(f"port {PORT} is taken; run in a network namespace of its own")
    cmd = ([args.no_uring] if args.no_uring else []) + [args.bin]
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            started = time.monotonic()
            while not port_accepts():
                if proc.poll() is not None or time.monotonic() - started > 20:
                    sys.exit("the service did not start listening")
                time.sleep(0.05)
            time.sleep(0.5)
            base = held(proc.pid)
            for _ in range(args.count):
                upload_and_reset(args.length, args.sent)
            time.sleep(args.wait)
            after = held(proc.pid)
            t0 = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                status = proc.wait()
            stop_s = time.monotonic() - t0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        err.seek(0)
        log = err.read().decode(errors="replace")
    entries = [line for line in log.splitlines() if "connection reset by peer" in line]
    print(
        json.dumps(
            {
                "backend": "epoll" if args.no_uring else "auto (io_uring)",
                "resets": args.count,
                "sent_bytes": args.sent,
                "sockets_held": after[0] - base[0],
                "deleted_files_held": after[1] - base[1],
                "reset_log_entries": len(entries),
                "stop_seconds": round(stop_s, 2),
                "exit_status": status,
            }
        )
    )


if __name__ == "__main__":
    main()
