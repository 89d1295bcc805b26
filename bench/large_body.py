#!/usr/bin/env python3
"""Peak memory of the server while large bodies are POSTed to it.

Sends one warm-up GET, reads the server's VmRSS (the idle baseline), POSTs --mib MiB
to --path from each of --clients connections at once, either with Content-Length or
chunked (--chunk bytes per chunk), checks every answer, then reads VmHWM. Run it
against a freshly started server so that VmHWM belongs to these bodies alone: give
the server's --pid, or --bin to have this tool start that binary itself (standard
output to /dev/null, port 65500: run it inside a private network namespace) and
stop it afterwards. Bodies past the server's in-memory capture go to a temporary
file in the server's $TMPDIR (/tmp when unset); the file system that holds it is
reported, since on tmpfs those pages are memory even though they are not the
process's RSS. Prints one JSON object."""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpclient import proc_status_kib, read_answer  # noqa: E402


def start_server(binary, host, port, timeout=20.0):
    proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return proc
        except OSError:
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            stop_server(proc)
            sys.exit(f"large_body: {binary} did not listen on {host}:{port}")
        time.sleep(0.05)


def stop_server(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def spill_dir(pid):
    """The server's temporary folder and the type of the file system it is on."""
    folder = "/tmp"
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for var in f.read().split(b"\0"):
                if var.startswith(b"TMPDIR=") and len(var) > 7:
                    folder = var[7:].decode(errors="replace")
    except OSError:
        pass
    try:
        fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", folder], capture_output=True,
                            text=True, timeout=10).stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        fs = None
    return folder, fs


def upload(args, host, block, deadline, start, results, i):
    try:
        with socket.create_connection((args.host, args.port), timeout=60) as s:
            start.wait()
            if args.mode == "length":
                s.sendall(f"POST {args.path} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {args.mib << 20}\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n".encode())
                for _ in range(args.mib):
                    s.sendall(block)
            else:
                s.sendall(f"POST {args.path} HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n".encode())
                frame = f"{args.chunk:x}\r\n".encode()
                mv = memoryview(block)
                framed = b"".join(frame + mv[off : off + args.chunk].tobytes() + b"\r\n"
                                  for off in range(0, len(block), args.chunk))
                for _ in range(args.mib):
                    s.sendall(framed)
                s.sendall(b"0\r\n\r\n")
            status, body, _ = read_answer(s, deadline)
            results[i] = None if status == 200 and body == args.expect.encode() else f"answer {status} {body[:40]!r}"
    except Exception as e:  # reported by the main thread
        results[i] = repr(e)


def measure(args, pid):
    deadline = time.monotonic() + args.timeout
    size = args.mib << 20
    host = f"{args.host}:{args.port}"
    block = (b"0123456789abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRSTUVWXYZ\n" * 16384)  # 1 MiB
    if len(block) % args.chunk:
        sys.exit("large_body: chunk size must divide 1 MiB")

    with socket.create_connection((args.host, args.port), timeout=30) as s:
        s.sendall(f"GET /api?echostr=warm HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        status, body, _ = read_answer(s, deadline)
        if status != 200 or body != b"warm":
            sys.exit(f"large_body: warm-up answer {status} {body!r}")
    time.sleep(0.5)
    baseline = proc_status_kib(pid, "VmRSS")
    hwm_before = proc_status_kib(pid, "VmHWM")

    results = [None] * args.clients
    start = threading.Barrier(args.clients + 1, timeout=30)
    threads = [threading.Thread(target=upload, args=(args, host, block, deadline, start, results, i), daemon=True)
               for i in range(args.clients)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.monotonic()
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    seconds = time.monotonic() - t0
    if any(t.is_alive() for t in threads):
        sys.exit(f"large_body: uploads still running after {args.timeout} s")
    failed = [f"client {i}: {r}" for i, r in enumerate(results) if r]
    if failed:
        sys.exit("large_body: " + "; ".join(failed))
    time.sleep(0.2)
    hwm = proc_status_kib(pid, "VmHWM")
    rss_after = proc_status_kib(pid, "VmRSS")
    above = (hwm - baseline) * 1024
    folder, fs = spill_dir(pid)
    return {
        "mode": args.mode,
        "clients": args.clients,
        "body_bytes": size,
        "chunk_bytes": args.chunk if args.mode == "chunked" else None,
        "seconds": round(seconds, 3),
        "baseline_rss_kib": baseline,
        "hwm_before_kib": hwm_before,
        "hwm_kib": hwm,
        "rss_after_kib": rss_after,
        "peak_above_baseline_bytes": above,
        "ratio_to_body": round(above / size, 3),
        "ratio_to_bodies": round(above / (size * args.clients), 4),
        "spill_dir": folder,
        "spill_fs": fs,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    who = ap.add_mutually_exclusive_group(required=True)
    who.add_argument("--pid", type=int, help="the running server's process")
    who.add_argument("--bin", help="a server binary to start and stop")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=65500)
    ap.add_argument("--path", default="/api?echostr=x")
    ap.add_argument("--expect", default="x")
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--clients", type=int, default=1)
    ap.add_argument("--mode", choices=["length", "chunked"], required=True)
    ap.add_argument("--chunk", type=int, default=32768)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()
    if args.clients < 1 or args.chunk <= 0:
        sys.exit("large_body: --clients and --chunk must be positive")

    if args.pid is not None:
        print(json.dumps(measure(args, args.pid)))
        return
    proc = start_server(args.bin, args.host, args.port)
    try:
        out = measure(args, proc.pid)
    finally:
        stop_server(proc)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
