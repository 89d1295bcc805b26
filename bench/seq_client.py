#!/usr/bin/env python3
"""Deterministic load for counting instructions: one keep-alive connection, --count
GET requests sent one after another, each answer read and checked before the next
request goes out. Prints one JSON object."""

import argparse
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpclient import take_response  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/api?echostr=hello")
    ap.add_argument("--expect", default="hello")
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--timeout", type=float, default=600.0, help="seconds for the whole run")
    args = ap.parse_args()

    request = f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n\r\n".encode()
    expect = args.expect.encode()
    deadline = time.monotonic() + args.timeout
    t0 = time.monotonic()
    with socket.create_connection((args.host, args.port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = bytearray()
        for i in range(args.count):
            if time.monotonic() > deadline:
                sys.exit(f"seq_client: timed out after {i} requests")
            s.sendall(request)
            while True:
                got = take_response(buf)
                if got is not None:
                    break
                data = s.recv(65536)
                if not data:
                    sys.exit(f"seq_client: connection closed after {i} requests")
                buf += data
            status, body, rest = got
            if status != 200 or body != expect or rest:
                sys.exit(f"seq_client: request {i}: unexpected answer {status} {body[:40]!r}")
            buf = bytearray(rest)
    print(json.dumps({"requests": args.count, "seconds": round(time.monotonic() - t0, 3)}))


if __name__ == "__main__":
    main()
