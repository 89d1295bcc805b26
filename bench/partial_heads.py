#!/usr/bin/env python3
"""Memory of the server while many clients send long request heads and never end them.

Opens --clients connections, and on each sends --head-bytes bytes of a request head
(a request line and X-Fill fields) without the empty line that would end it, as
fast as the server takes them, for --seconds; the connections the server closes
are counted and not reopened. Meanwhile a new client sends GET /?k=1 every
--probe-every seconds and waits up to --probe-timeout for its answer. The
server's VmRSS is sampled every 50 ms; its baseline is read after one warm-up
request. Give the running server's --pid (run it inside a private network
namespace: port 65500). Prints one JSON object."""

import argparse
import json
import os
import resource
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpclient import proc_status_kib, take_response  # noqa: E402


def head_bytes(n):
    head = b"GET /?k=1 HTTP/1.1\r\nHost: h\r\n"
    field = b"X-Fill: " + b"a" * 990 + b"\r\n"
    return (head + field * (n // len(field) + 1))[:n]


def probe(host, port, timeout):
    """Seconds to the answer of a new client's GET, or None when none came."""
    t0 = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.sendall(f"GET /?k=1 HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
            buf = bytearray()
            while take_response(buf) is None:
                data = s.recv(65536)
                if not data:
                    return None
                buf += data
            return time.monotonic() - t0 if take_response(buf)[0] == 200 else None
    except OSError:
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=65500)
    ap.add_argument("--clients", type=int, default=2000)
    ap.add_argument("--head-bytes", type=int, default=1_000_000)
    ap.add_argument("--seconds", type=float, default=15.0)
    ap.add_argument("--probe-every", type=float, default=0.1)
    ap.add_argument("--probe-timeout", type=float, default=2.0)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if probe(args.host, args.port, 10) is None:
        sys.exit("partial_heads: the warm-up request got no answer")
    time.sleep(0.5)
    baseline = proc_status_kib(args.pid, "VmRSS")

    payload = head_bytes(args.head_bytes)
    sel = selectors.DefaultSelector()
    offsets = {}
    for _ in range(args.clients):
        s = socket.create_connection((args.host, args.port), timeout=10)
        s.setblocking(False)
        offsets[s] = 0
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)

    peak = [baseline]
    probes = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], proc_status_kib(args.pid, "VmRSS"))
            time.sleep(0.05)

    def prober():
        while not stop.is_set():
            probes.append(probe(args.host, args.port, args.probe_timeout))
            time.sleep(args.probe_every)

    threads = [threading.Thread(target=f, daemon=True) for f in (sample, prober)]
    for t in threads:
        t.start()
    closed = 0
    t0 = time.monotonic()
    deadline = t0 + args.seconds
    all_sent_at = None
    while time.monotonic() < deadline and offsets:
        for key, events in sel.select(timeout=0.1):
            s = key.fileobj
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:  # closed by the server, without an answer
                    sel.unregister(s)
                    s.close()
                    del offsets[s]
                    closed += 1
                    continue
            if events & selectors.EVENT_WRITE and offsets[s] < len(payload):
                try:
                    offsets[s] += s.send(payload[offsets[s] : offsets[s] + 262144])
                except BlockingIOError:
                    pass
                except OSError:
                    pass
                if offsets[s] >= len(payload):
                    sel.modify(s, selectors.EVENT_READ)
        if all_sent_at is None and all(o >= len(payload) for o in offsets.values()):
            all_sent_at = time.monotonic() - t0
    stop.set()
    for t in threads:
        t.join(args.probe_timeout + 1)
    rss_end = proc_status_kib(args.pid, "VmRSS")
    for s in offsets:
        s.close()
    answered = [p for p in probes if p is not None]
    print(json.dumps({
        "clients": args.clients,
        "head_bytes": args.head_bytes,
        "seconds": args.seconds,
        "all_sent_after_s": None if all_sent_at is None else round(all_sent_at, 2),
        "closed_by_server": closed,
        "baseline_rss_kib": baseline,
        "peak_rss_kib": peak[0],
        "peak_above_baseline_mib": round((peak[0] - baseline) / 1024, 1),
        "rss_at_end_kib": rss_end,
        "probes": len(probes),
        "probes_answered": len(answered),
        "probe_max_s": round(max(answered), 3) if answered else None,
    }))


if __name__ == "__main__":
    main()
