#!/usr/bin/env python3
"""How soon a request shows in the live web view while the service is under load.

Runs `hithere | hithere-dumps --serve 127.0.0.1:8088` (release builds), loads the
service with wrk on /World?k=hi, and every 100 ms sends a marker request
(/api?echostr=mark-N). A client asks the view for new requests the way the page
does (GET /events?after=SEQ&q=FILTER every 25 ms, the page's filter "path:/api")
and notes when each marker appears; the delay counts from the moment the
marker's answer was read. Reports the load's rate and the delays' median, 95th
percentile and maximum (the page's own rendering, a few milliseconds, comes on
top). Target: within 100 ms with the service under 20,000 requests per second.

Needs port 65500 to itself: run it in a private network namespace,
  unshare -n sh -c 'ip link set lo up; bench/dumps_live.py --bin build/release'
"""

import argparse
import base64
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

VIEW = ("127.0.0.1", 8088)
SERVICE = ("127.0.0.1", 65500)


def get(addr, target, timeout=5):
    with socket.create_connection(addr, timeout=timeout) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: {addr[0]}:{addr[1]}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return data
            data += chunk


def wait_port(addr, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(addr, timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {addr}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/release", help="the build tree with hithere and hithere-dumps")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--json-out")
    o = ap.parse_args()
    svc = subprocess.Popen([os.path.join(o.bin, "hithere")], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    view = subprocess.Popen([os.path.join(o.bin, "hithere-dumps"), "--serve", "%s:%d" % VIEW], stdin=svc.stdout,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    svc.stdout.close()
    try:
        wait_port(SERVICE)
        wait_port(VIEW)
        answered, seen = {}, {}
        stop = threading.Event()

        def poll():
            after = 0
            while not stop.is_set():
                body = get(VIEW, f"/events?after={after}&q=path%3A%2Fapi").split(b"\r\n\r\n", 1)[1]
                now = time.monotonic()
                batch = json.loads(body)
                for r in batch["requests"]:
                    after = r["seq"]
                    # A row carries the first bytes of the head, whose request line
                    # holds the target.
                    m = re.search(rb"mark-(\d+)", base64.b64decode(r["head"]))
                    if m:
                        seen.setdefault(int(m.group(1)), now)
                time.sleep(0.025)

        poller = threading.Thread(target=poll, daemon=True)
        poller.start()
        wrk = subprocess.Popen(["wrk", "-t", str(o.threads), "-c", str(o.connections), "-d", f"{o.seconds}s",
                                f"http://{SERVICE[0]}:{SERVICE[1]}/World?k=hi"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(1)
        n = 0
        while wrk.poll() is None and n < o.seconds * 10:
            get(SERVICE, f"/api?echostr=mark-{n}")
            answered[n] = time.monotonic()
            n += 1
            time.sleep(0.1)
        out = wrk.communicate(timeout=o.seconds + 30)[0]
        time.sleep(0.5)
        stop.set()
        poller.join(5)
    finally:
        view.kill()
        svc.kill()
        view.wait()
        svc.wait()
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    delays = sorted((seen[k] - answered[k]) * 1000 for k in answered if k in seen)
    missing = [k for k in answered if k not in seen]
    if not delays:
        sys.exit("no marker appeared in the view")
    p95 = delays[int(len(delays) * 0.95) - 1 if len(delays) >= 20 else -1]
    result = {"load_rps": rate, "markers": len(answered), "missing": len(missing),
              "median_ms": statistics.median(delays), "p95_ms": p95, "max_ms": delays[-1]}
    print(f"load {rate:.0f} requests/s; {len(delays)} of {len(answered)} markers shown; delay median "
          f"{result['median_ms']:.1f} ms, p95 {p95:.1f} ms, max {delays[-1]:.1f} ms")
    if o.json_out:
        with open(o.json_out, "w") as f:
            f.write(json.dumps(result) + "\n")
    ok = not missing and p95 <= 100
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
