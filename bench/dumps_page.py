#!/usr/bin/env python3
"""Memory and responsiveness of `hithere-dumps --serve` under heads of many tiny fields.

Two loads, each a dump file in the dump format the service writes (a head of
250,000 empty fields is about 1 MB on the wire and 1.25 MB in its dump):

- heavy: 60 such heads;
- mixed: 2,000 dumps of which 200 (every tenth) are such heads;
- live: 1,000 such heads fed through a pipe at about 50 a second, so that the
  page gets a row for each as it arrives (the files above are read faster than
  the page asks, and it gets the newest rows of each batch).

For each: the viewer's RSS (now and its peak), the page's JS heap once the list
is full, the longest the page took to answer a trivial evaluation while the
list filled (how long it froze), and the time from a click on an entry to its
detail in the document (timed in the page), for the newest heavy entry and the
newest small one, five clicks each.

Runs as root in a private network, mount and PID namespace (like the
integration tests), the view on 127.0.0.1:8088:

    python3 bench/dumps_page.py --build build/release
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

FIELDS = 250_000
HEAVY = b"GET /many?k=%d HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n" + b"A: \r\n" * FIELDS + b"\r\n\n\n"
SMALL = b"GET /small?k=%d HTTP/1.1\r\nHost: 127.0.0.1:65500\r\nAccept: */*\r\nUser-Agent: curl/7.88.1\r\n\r\n\n\n"

CLICK = """new Promise(done => {
  const li = document.querySelector('#list > li.entry[data-seq="%d"]');
  if (!li) { done(-1); return; }
  if (li.querySelector('.details')) li.querySelector('.row').click();
  const t0 = performance.now();
  const seen = new MutationObserver(() => {
    if (li.querySelector('.details pre.curl')) { seen.disconnect(); done(performance.now() - t0); }
  });
  seen.observe(li, {childList: true, subtree: true});
  li.querySelector('.row').click();
})"""


def rss(pid):
    got = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                got[line.split(":")[0]] = int(line.split()[1]) / 1024
    return got


def measure(dumps_bin, name, dumps, clicks_on, wd, live=False):
    from test_dumps_browser import DevTools
    import harness
    import threading

    if live:
        view = subprocess.Popen([dumps_bin, "--serve", "127.0.0.1:8088"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        path = os.path.join(wd, f"{name}.dumps")
        with open(path, "wb") as f:
            for d in dumps:
                f.write(d)
        view = subprocess.Popen([dumps_bin, "--serve", "127.0.0.1:8088", path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    browser = None
    try:
        while not harness.accepts("127.0.0.1", 8088):
            time.sleep(0.05)
        browser = DevTools(tempfile.mkdtemp(dir=wd))
        started = time.monotonic()
        browser.open("http://127.0.0.1:8088/")
        if live:
            def feed():
                for d in dumps:
                    view.stdin.write(d)
                    view.stdin.flush()
                    time.sleep(0.02)
            threading.Thread(target=feed, daemon=True).start()
        frozen = 0.0
        last = str(len(dumps))
        while time.monotonic() - started < 240:
            t0 = time.monotonic()
            try:
                newest = browser.eval("(document.querySelector('#list > li.entry') || {dataset: {}}).dataset.seq",
                                      timeout=120)
            except AssertionError as e:
                print(f"{name}: the page stopped answering ({e}); viewer RSS {rss(view.pid)}")
                return
            frozen = max(frozen, time.monotonic() - t0)
            if newest == last:
                break
            time.sleep(0.1)
        filled = time.monotonic() - started
        time.sleep(2.0)
        heap = browser.call("Runtime.getHeapUsage")["usedSize"] / 2**20
        mem = rss(view.pid)
        clicks = {}
        rows = browser.eval("document.querySelectorAll('#list > li.entry').length")
        for label, seq in clicks_on:
            times = []
            for _ in range(5):
                r = browser.call("Runtime.evaluate", expression=CLICK % seq, awaitPromise=True,
                                 returnByValue=True, timeout=120)
                times.append(r["result"]["value"])
            clicks[label] = times
        heap_after = browser.call("Runtime.getHeapUsage")["usedSize"] / 2**20
        print(f"{name}: {len(dumps)} dumps, list full after {filled:.1f} s; viewer RSS {mem['VmRSS']:.1f} MiB "
              f"(peak {mem['VmHWM']:.1f} MiB); page JS heap {heap:.1f} MiB ({heap_after:.1f} MiB after the clicks); "
              f"page frozen at most {frozen * 1000:.0f} ms; {rows} rows on the page")
        for label, times in clicks.items():
            print(f"  click to detail, {label} entry: median {statistics.median(times):.1f} ms, "
                  f"max {max(times):.1f} ms ({', '.join(f'{t:.1f}' for t in times)})")
    finally:
        if browser:
            browser.close()
        view.kill()
        view.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    args = ap.parse_args()
    dumps_bin = os.path.abspath(os.path.join(args.build, "hithere-dumps"))
    import harness

    harness.isolate()
    with tempfile.TemporaryDirectory(prefix="hithere-dumps-page-") as wd:
        heavy = [HEAVY % n for n in range(1, 61)]
        measure(dumps_bin, "heavy", heavy, [("heavy", 60)], wd)
        mixed = [HEAVY % n if n % 10 == 0 else SMALL % n for n in range(1, 2001)]
        measure(dumps_bin, "mixed", mixed, [("heavy", 2000), ("small", 1999)], wd)
        live = [HEAVY % n for n in range(1, 1001)]
        measure(dumps_bin, "live", live, [("heavy", 1000)], wd, live=True)


if __name__ == "__main__":
    main()
