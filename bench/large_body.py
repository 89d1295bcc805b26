#!/usr/bin/env python3
"""Peak memory of the server while one large body is POSTed to it.

Sends one warm-up GET, reads the server's VmRSS (the idle baseline), POSTs --mib MiB
to --path either with Content-Length or chunked (--chunk bytes per chunk), checks
the answer, then reads VmHWM. Run it against a freshly started server so that
VmHWM belongs to this body alone. Prints one JSON object."""

import argparse
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpclient import proc_status_kib, take_response  # noqa: E402


def read_answer(s, deadline):
    buf = bytearray()
    while True:
        got = take_response(buf)
        if got is not None:
            return got
        if time.monotonic() > deadline:
            sys.exit("large_body: timed out waiting for the answer")
        data = s.recv(65536)
        if not data:
            sys.exit("large_body: connection closed before the answer")
        buf += data


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=65500)
    ap.add_argument("--path", default="/api?echostr=x")
    ap.add_argument("--expect", default="x")
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--mode", choices=["length", "chunked"], required=True)
    ap.add_argument("--chunk", type=int, default=32768)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()

    deadline = time.monotonic() + args.timeout
    size = args.mib << 20
    host = f"{args.host}:{args.port}"
    block = (b"0123456789abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRSTUVWXYZ\n" * 16384)  # 1 MiB

    with socket.create_connection((args.host, args.port), timeout=30) as s:
        s.sendall(f"GET /api?echostr=warm HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        status, body, _ = read_answer(s, deadline)
        if status != 200 or body != b"warm":
            sys.exit(f"large_body: warm-up answer {status} {body!r}")
    time.sleep(0.5)
    baseline = proc_status_kib(args.pid, "VmRSS")
    hwm_before = proc_status_kib(args.pid, "VmHWM")

    t0 = time.monotonic()
    with socket.create_connection((args.host, args.port), timeout=60) as s:
        if args.mode == "length":
            s.sendall(f"POST {args.path} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {size}\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n".encode())
            for _ in range(args.mib):
                s.sendall(block)
        else:
            s.sendall(f"POST {args.path} HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n".encode())
            frame = f"{args.chunk:x}\r\n".encode()
            mv = memoryview(block)
            for _ in range(args.mib):
                for off in range(0, len(block), args.chunk):
                    s.sendall(frame + mv[off : off + args.chunk].tobytes() + b"\r\n")
            s.sendall(b"0\r\n\r\n")
        status, body, _ = read_answer(s, deadline)
    seconds = time.monotonic() - t0
    if status != 200 or body != args.expect.encode():
        sys.exit(f"large_body: answer {status} {body[:40]!r}")
    if len(block) * args.mib != size or args.chunk <= 0 or len(block) % args.chunk:
        sys.exit("large_body: chunk size must divide 1 MiB")
    time.sleep(0.2)
    hwm = proc_status_kib(args.pid, "VmHWM")
    rss_after = proc_status_kib(args.pid, "VmRSS")
    above = (hwm - baseline) * 1024
    print(json.dumps({
        "mode": args.mode,
        "body_bytes": size,
        "chunk_bytes": args.chunk if args.mode == "chunked" else None,
        "seconds": round(seconds, 3),
        "baseline_rss_kib": baseline,
        "hwm_before_kib": hwm_before,
        "hwm_kib": hwm,
        "rss_after_kib": rss_after,
        "peak_above_baseline_bytes": above,
        "ratio_to_body": round(above / size, 3),
    }))


if __name__ == "__main__":
    main()
