#!/usr/bin/env python3
"""Keeps uploads streaming into a server for a while: the load beside which bench/run
measures the latency of small GETs.

Each of --clients keep-alive connections POSTs --mib MiB bodies with Content-Length
to --path, one after another, reading and checking each answer, until --seconds have
passed (an upload under way then is finished). Prints one JSON object: the uploads
completed, the bytes sent and the rate over the whole run. Loopback only (--host is
checked); every wait is bounded by --timeout."""

import argparse
import ipaddress
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpclient import read_answer  # noqa: E402

SLICE = 1 << 20


def client(args, body, stop_at, hard_deadline, out, idx):
    sent = uploads = 0
    error = None
    try:
        s = socket.create_connection((args.host, args.port), timeout=args.timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = (f"POST {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        view = memoryview(body)
        # Bounded twice: by the run's length and by the number of uploads that could fit at
        # 100 GiB/s, so that a server answering without reading cannot spin this loop.
        max_uploads = max(1, int(args.seconds * 100 * 1024 / args.mib) + 1)
        while time.monotonic() < stop_at and uploads < max_uploads:
            if time.monotonic() > hard_deadline:
                raise RuntimeError("past the hard deadline")
            s.sendall(head)
            for off in range(0, len(body), SLICE):
                s.sendall(view[off : off + SLICE])
                sent += min(SLICE, len(body) - off)
            status, _, rest = read_answer(s, hard_deadline)
            if status != 200 or rest:
                raise RuntimeError(f"answer {status} with {len(rest)} bytes after it")
            uploads += 1
        s.close()
    except (OSError, RuntimeError, ValueError) as e:
        error = f"{type(e).__name__}: {e}"
    out[idx] = {"uploads": uploads, "bytes": sent, "error": error}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/api?echostr=x")
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--timeout", type=float, default=30.0)
    args = ap.parse_args()
    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit("uploader: loopback addresses only")
    if not (1 <= args.clients <= 64 and 1 <= args.mib <= 4096 and 0 < args.seconds <= 3600):
        sys.exit("uploader: --clients 1..64, --mib 1..4096, --seconds up to 3600")
    body = bytes(range(256)) * (args.mib * 4096)
    t0 = time.monotonic()
    stop_at = t0 + args.seconds
    hard_deadline = stop_at + args.timeout
    out = [None] * args.clients
    threads = [threading.Thread(target=client, args=(args, body, stop_at, hard_deadline, out, i), daemon=True)
               for i in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, hard_deadline + 5 - time.monotonic()))
    elapsed = time.monotonic() - t0
    done = [o for o in out if o is not None]
    errors = [o["error"] for o in done if o["error"]]
    if len(done) < args.clients:
        errors.append(f"{args.clients - len(done)} clients did not finish")
    total = sum(o["bytes"] for o in done)
    print(json.dumps({
        "clients": args.clients, "body_bytes": len(body), "seconds": round(elapsed, 3),
        "uploads": sum(o["uploads"] for o in done), "bytes": total,
        "mib_per_s": round(total / elapsed / 2**20, 1) if elapsed > 0 else 0, "errors": errors,
    }))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
