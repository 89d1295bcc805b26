#!/usr/bin/env python3
"""The live web view's three targets, with a verdict line each.

Runs `hithere | hithere-dumps --serve 127.0.0.1:8088` (release builds) and opens
the page: in headless Chromium where it is installed (else a client that reads
/stream as the page does, which the report says).

1. Delay: while wrk loads the service at about 20,000 requests per second
   (each wrk connection waits 1 ms after each answer, a Lua delay()), 1,000
   marker requests (/api?echostr=mark-N) are sent at 1,000 per second on one
   connection; a client reads the page's stream (/stream?q=path:/api, the
   page's filter) and notes when each marker's event arrives. The delay counts
   from the moment the marker's answer was read (the page's rendering, a few
   milliseconds, comes on top). Target: median and p99 within 100 ms.
2. Idle: the open page with no traffic for 60 s; the view counts the requests
   it answered (/info). Target: none from the page.
3. CPU: the viewer's CPU time (utime + stime from /proc) over the load, as a
   share of one core. Target: under 5 % of a core at 20,000 requests per second
   with the page open (the service's rate is printed beside it).

Needs port 65500 to itself: run it in a private network namespace,
  unshare -n sh -c 'ip link set lo up; bench/dumps_live.py --bin build/release'
"""

import argparse
import base64
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

VIEW = ("127.0.0.1", 8088)
SERVICE = ("127.0.0.1", 65500)
TICK = os.sysconf("SC_CLK_TCK")

# wrk: each connection sends its next request 1 ms after the last answer.
RATE_LUA = "function delay() return 1 end\n"


def get(addr, target, timeout=5):
    with socket.create_connection(addr, timeout=timeout) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: {addr[0]}:{addr[1]}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return data
            data += chunk


def info():
    return json.loads(get(VIEW, "/info").split(b"\r\n\r\n", 1)[1])


def wait_port(addr, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(addr, timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {addr}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class StreamReader(threading.Thread):
    """Reads /stream?q=... and notes when each marker's event arrived."""

    def __init__(self, query):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(VIEW, timeout=120)
        self.sock.sendall(f"GET /stream?q={query} HTTP/1.1\r\nHost: {VIEW[0]}:{VIEW[1]}\r\n\r\n".encode())
        self.seen = {}
        self.events = 0

    def run(self):
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    return
                now = time.monotonic()
                buf += chunk
                # Chunk size lines stand alone between events: only data lines count.
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    if not line.startswith(b"data: {\"seq\""):
                        continue
                    self.events += 1
                    row = json.loads(line[6:])
                    m = re.search(rb"mark-(\d+)", base64.b64decode(row["head"]))
                    if m:
                        self.seen.setdefault(int(m.group(1)), now)
        except OSError:
            return

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def send_markers(count, per_second):
    """Sends count markers on one keep-alive connection, paced; when each answer was read."""
    answered = {}
    s = socket.create_connection(SERVICE, timeout=5)
    start = time.monotonic()
    buf = b""
    for n in range(count):
        slot = start + n / per_second
        while time.monotonic() < slot:
            pass
        s.sendall(f"GET /api?echostr=mark-{n} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
        want = f"mark-{n}".encode()
        while not buf.endswith(want):
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("the service closed the marker connection")
            buf += chunk
        answered[n] = time.monotonic()
        buf = b""
    s.close()
    return answered, time.monotonic() - start


def percentile(sorted_values, p):
    k = max(0, min(len(sorted_values) - 1, round(p / 100 * len(sorted_values) + 0.5) - 1))
    return sorted_values[k]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/release", help="the build tree with hithere and hithere-dumps")
    ap.add_argument("--load-seconds", type=int, default=12)
    ap.add_argument("--connections", type=int, default=32, help="wrk connections, each paced at 1 ms")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--markers", type=int, default=1000)
    ap.add_argument("--marker-rate", type=int, default=1000)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--json-out")
    o = ap.parse_args()
    work = tempfile.mkdtemp(prefix="hithere-dumps-live-")
    lua = os.path.join(work, "rate.lua")
    with open(lua, "w") as f:
        f.write(RATE_LUA)
    svc = subprocess.Popen([os.path.join(o.bin, "hithere")], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    view = subprocess.Popen([os.path.join(o.bin, "hithere-dumps"), "--serve", "%s:%d" % VIEW], stdin=svc.stdout,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    svc.stdout.close()
    browser = None
    try:
        wait_port(SERVICE)
        wait_port(VIEW)
        chromium = shutil.which("chromium")
        if chromium:
            argv = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-sync",
                    "--disable-background-networking", "--disable-component-update",
                    f"--user-data-dir={os.path.join(work, 'profile')}", "http://%s:%d/" % VIEW]
            if os.geteuid() == 0:
                argv.insert(1, "--no-sandbox")
            browser = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            page = "headless Chromium"
        else:
            page_stream = StreamReader("")
            page_stream.start()
            page = "a /stream client standing in for the page (no Chromium here)"
        deadline = time.monotonic() + 30
        while info()["streams"] < 1:
            if time.monotonic() > deadline:
                sys.exit("the page never opened its stream")
            time.sleep(0.1)
        time.sleep(1)  # the page's first requests (page, script, style, /info) are over

        # 2. Idle.
        before = info()
        time.sleep(o.idle_seconds)
        after = info()
        idle_requests = after["requests"] - before["requests"] - 1  # the second look itself
        idle_streams = after["streams"]

        # 1 and 3. Under load: markers, and the viewer's CPU.
        reader = StreamReader("path%3A%2Fapi")
        reader.start()
        wrk = subprocess.Popen(["wrk", "-t", str(o.threads), "-c", str(o.connections), "-d", f"{o.load_seconds}s",
                                "-s", lua, f"http://{SERVICE[0]}:{SERVICE[1]}/World?k=hi"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(2)
        cpu0, t0 = cpu_seconds(view.pid), time.monotonic()
        answered, marking = send_markers(o.markers, o.marker_rate)
        time.sleep(max(0.0, o.load_seconds - 4 - marking))
        cpu1, t1 = cpu_seconds(view.pid), time.monotonic()
        out = wrk.communicate(timeout=o.load_seconds + 30)[0]
        time.sleep(0.5)
        reader.close()
    finally:
        if browser is not None:
            browser.terminate()
            browser.wait(10)
        view.kill()
        svc.kill()
        view.wait()
        svc.wait()
        shutil.rmtree(work, ignore_errors=True)
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    rate = float(m.group(1)) if m else 0.0
    cpu = (cpu1 - cpu0) / (t1 - t0) * 100
    delays = sorted((reader.seen[k] - answered[k]) * 1000 for k in answered if k in reader.seen)
    missing = len(answered) - len(delays)
    if not delays:
        sys.exit("no marker appeared in the stream")
    median, p99 = statistics.median(delays), percentile(delays, 99)
    result = {"page": "chromium" if browser is not None else "stream-client", "load_rps": rate,
              "markers": len(answered), "marker_seconds": marking, "missing": missing,
              "median_ms": median, "p99_ms": p99, "max_ms": delays[-1],
              "idle_seconds": o.idle_seconds, "idle_requests": idle_requests, "idle_streams": idle_streams,
              "viewer_cpu_percent": cpu}
    delay_ok = missing == 0 and median <= 100 and p99 <= 100
    idle_ok = idle_requests == 0 and idle_streams >= 1
    cpu_ok = cpu < 5 and rate >= 20000 * 0.9
    result.update({"delay_met": delay_ok, "idle_met": idle_ok, "cpu_met": cpu_ok})
    print(f"page: {page}")
    print(f"delay: {len(delays)} of {len(answered)} markers at {len(answered) / marking:.0f}/s shown, under "
          f"{rate:.0f} requests/s; median {median:.1f} ms, p99 {p99:.1f} ms, max {delays[-1]:.1f} ms "
          f"(target: median and p99 <= 100 ms): {'met' if delay_ok else 'MISSED'}")
    print(f"idle: {idle_requests} requests from the open page in {o.idle_seconds} s, its stream "
          f"{'open' if idle_streams else 'gone'} (target: 0): {'met' if idle_ok else 'MISSED'}")
    print(f"cpu: the viewer used {cpu:.1f} % of a core while the service took {rate:.0f} requests/s with the "
          f"page open (target: < 5 % at 20,000/s): {'met' if cpu_ok else 'MISSED'}")
    if o.json_out:
        with open(o.json_out, "w") as f:
            f.write(json.dumps(result) + "\n")
    sys.exit(0 if delay_ok and idle_ok and cpu_ok else 1)


if __name__ == "__main__":
    main()
