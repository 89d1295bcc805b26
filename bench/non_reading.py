#!/usr/bin/env python3
"""Clients that pipeline requests and never read the answers: what they make the
server hold.

Opens --conns connections to --host:--port, and on each sends the same requests
over and over (non-blocking, whenever the socket takes more) without ever reading.
The server's VmRSS is read before the first connection and every --every seconds
for --seconds; the clients' sending stalls once the server stops reading. At the
end one more connection checks that the server still answers. Prints one JSON
object: the baseline, the samples, and the requests the clients got through.

--kind picks the requests: "head" (HEAD /?k=1), "echo" (GET /api?echostr=, an
empty answer), "redirect" (a POST answered with a 301), "options" (OPTIONS *),
"greeting" (GET /?k=1, answers with a body), or "mixed" (all of them in turn)."""

import argparse
import json
import os
import resource
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpclient import proc_status_kib  # noqa: E402

REQUESTS = {
    "head": b"HEAD /?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",
    "echo": b"GET /api?echostr= HTTP/1.1\r\nHost: h\r\n\r\n",
    "redirect": b"POST /a/./b HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
    "options": b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
    "greeting": b"GET /?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",
}


def block_for(kind, size=65536):
    """About `size` bytes of whole requests of the kind (all kinds in turn for "mixed")."""
    kinds = list(REQUESTS.values()) if kind == "mixed" else [REQUESTS[kind]]
    out = bytearray()
    while len(out) < size:
        for r in kinds:
            out += r
    return bytes(out)


def alive_check(host, port):
    """One request on a new connection; true when it is answered."""
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(b"GET /api?echostr=alive HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer.endswith(b"\r\n\r\nalive")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pid", type=int, required=True, help="the server's process")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=65500)
    ap.add_argument("--conns", type=int, default=1)
    ap.add_argument("--kind", choices=[*REQUESTS, "mixed"], default="head")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--every", type=float, default=5)
    ap.add_argument("--warmup", type=int, default=200, help="one-request connections before the baseline")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.conns + 100
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    # Every worker serves a few requests first, so that the baseline holds what
    # any served request leaves behind once (pools, output buffers).
    for _ in range(args.warmup):
        alive_check(args.host, args.port)
    time.sleep(1)
    baseline = proc_status_kib(args.pid, "VmRSS")
    block = block_for(args.kind)
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(args.conns):
        s = socket.create_connection((args.host, args.port), timeout=10)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_WRITE, [0])  # the offset into `block`
        socks.append(s)

    sent = 0
    samples = []
    start = time.monotonic()
    next_sample = start + args.every
    end = start + args.seconds
    while True:
        now = time.monotonic()
        if now >= next_sample:
            samples.append({"t": round(now - start, 1), "rss_kib": proc_status_kib(args.pid, "VmRSS"), "sent": sent})
            next_sample += args.every
        if now >= end:
            break
        for key, _ in sel.select(timeout=min(0.2, max(0.0, next_sample - now))):
            at = key.data
            try:
                n = key.fileobj.send(block[at[0] :])
            except BlockingIOError:
                continue
            sent += n
            at[0] = (at[0] + n) % len(block)

    # The server still answers a new client while the others stall.
    alive = alive_check(args.host, args.port)
    for s in socks:
        s.close()
    peak = max(x["rss_kib"] for x in samples) if samples else baseline
    print(
        json.dumps(
            {
                "kind": args.kind,
                "conns": args.conns,
                "baseline_kib": baseline,
                "peak_kib": peak,
                "peak_above_baseline_kib": peak - baseline,
                "per_conn_kib": round((peak - baseline) / args.conns, 1),
                "request_bytes_sent": sent,
                "alive": alive,
                "samples": samples,
            }
        )
    )


if __name__ == "__main__":
    main()
