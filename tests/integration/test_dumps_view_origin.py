"""A page of another local origin against the live web view, in headless
Chromium: `hithere-dumps --serve 127.0.0.1:8088` holds a request with a 256 KiB
body, and a page served from 127.0.0.1:8099 (Python's http.server) loads ten
<img> of the view's /export with the number repeated 400 times (811 bytes of
URL each) and fetches its /events, with and without CORS. The view answers
every one of them 403 without doing the work: its memory stays low, and the
page gets no data. The view's own page in the same browser still lists the
request."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import BIN
from test_browser import chromium
from test_dumps_browser import DevTools

DUMPS = os.path.join(os.path.dirname(BIN), "hithere-dumps")
VIEW_PORT, OTHER_PORT = 8088, 8099
VIEW = f"http://127.0.0.1:{VIEW_PORT}"
SECRET = "s3cret-of-a-client"
IMAGES = 10

ATTACK = """<!doctype html>
<meta charset="utf-8">
<body>
<script>
window.done = 0;
window.results = {};
const url = '%(view)s/export?seq=' + Array(400).fill(1).join(',');
for (let i = 0; i < %(images)d; i++) {
  const img = new Image();
  img.onload = img.onerror = () => { window.done++; };
  img.src = url + '&n=' + i;
  document.body.append(img);
}
fetch('%(view)s/events?after=0').then(r => r.text()).then(
  t => { window.results.cors = t; }, e => { window.results.cors = 'error: ' + e; });
fetch('%(view)s/events?after=0', {mode: 'no-cors'}).then(r => r.text()).then(
  t => { window.results.nocors = t; }, e => { window.results.nocors = 'error: ' + e; });
</script>
"""


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


class DumpsViewOriginTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(chromium(), "Chromium is missing: scripts/install-deps installs it")
        wd = harness.workdir("dumps-view-origin")
        self.addCleanup(wd.cleanup)
        self.wd = wd.name
        body = (SECRET.encode() + b"a" * (256 << 10))[: 256 << 10]
        log = os.path.join(self.wd, "requests.log")
        with open(log, "wb") as f:
            f.write(b"POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % len(body) + body + b"\n\n")
        site = os.path.join(self.wd, "site")
        os.makedirs(site)
        with open(os.path.join(site, "attack.html"), "w") as f:
            f.write(ATTACK % {"view": VIEW, "images": IMAGES})
        self.err = open(os.path.join(self.wd, "stderr"), "w+b")
        self.addCleanup(self.err.close)
        self.view = subprocess.Popen([DUMPS, "--serve", f"127.0.0.1:{VIEW_PORT}", log], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.addCleanup(self.view.wait, 10)
        self.addCleanup(self.view.kill)
        self.other = subprocess.Popen([sys.executable, "-m", "http.server", str(OTHER_PORT), "--bind", "127.0.0.1",
                                       "--directory", site], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(self.other.wait, 10)
        self.addCleanup(self.other.kill)
        for port in (VIEW_PORT, OTHER_PORT):
            deadline = time.monotonic() + harness.START_TIMEOUT
            while not harness.accepts("127.0.0.1", port):
                self.assertLess(time.monotonic(), deadline, f"nothing listens on 127.0.0.1:{port}")
                time.sleep(0.05)
        deadline = time.monotonic() + harness.IO_TIMEOUT
        while SECRET.encode() not in harness.get("127.0.0.1", VIEW_PORT, "/export?seq=1")[2]:
            self.assertLess(time.monotonic(), deadline, "the view never held the request")
            time.sleep(0.05)
        self.browser = DevTools(tempfile.mkdtemp(dir=self.wd), keep_events=True)
        self.addCleanup(self.browser.close)

    def wait_page(self, expression, predicate, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            value = self.browser.eval(expression)
            if predicate(value) or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def test_a_page_of_another_origin_gets_nothing_and_costs_nothing(self):
        before = rss_kib(self.view.pid, "VmRSS:")
        target = self.browser.call("Target.createTarget", url="about:blank")["targetId"]
        self.browser.session = self.browser.call("Target.attachToTarget", targetId=target,
                                                 flatten=True)["sessionId"]
        self.browser.call("Network.enable")
        self.browser.call("Runtime.enable")
        self.browser.call("Page.navigate", url=f"http://127.0.0.1:{OTHER_PORT}/attack.html")
        state = self.wait_page("({done: window.done, results: window.results})",
                               lambda v: v and v["done"] == IMAGES and len(v["results"]) == 2)
        self.assertEqual(state["done"], IMAGES, state)
        # The page read nothing: the CORS fetch failed, the no-cors one is opaque
        # or blocked.
        self.assertTrue(state["results"]["cors"].startswith("error:"), state)
        self.assertTrue(state["results"]["nocors"] == "" or state["results"]["nocors"].startswith("error:"), state)
        # Every answer of the view to the page was a 403, as Chromium saw it on the wire.
        self.browser.eval("1")
        urls = {e["params"]["requestId"]: e["params"]["request"]["url"]
                for e in self.browser.events if e["method"] == "Network.requestWillBeSent"}
        statuses = {}
        for e in self.browser.events:
            if e["method"] == "Network.responseReceivedExtraInfo":
                statuses[e["params"]["requestId"]] = e["params"]["statusCode"]
            elif e["method"] == "Network.responseReceived":
                statuses[e["params"]["requestId"]] = e["params"]["response"]["status"]
        to_view = {rid: statuses.get(rid) for rid, url in urls.items() if url.startswith(VIEW + "/")}
        self.assertGreaterEqual(len(to_view), IMAGES + 1, to_view)
        self.assertEqual(set(to_view.values()), {403}, to_view)
        after = rss_kib(self.view.pid, "VmRSS:")
        peak = rss_kib(self.view.pid, "VmHWM:")
        print(f"view RSS {before} KiB before the page, {after} KiB after, peak {peak} KiB; "
              f"{len(to_view)} requests to the view, statuses {sorted(set(to_view.values()))}", file=sys.stderr)
        self.assertLess(peak, 128 * 1024)

        # The view's own page, in the same browser, still lists the request.
        self.browser.open(f"{VIEW}/")
        listed = self.wait_page("document.querySelectorAll('#list > li').length", lambda n: n == 1)
        self.assertEqual(listed, 1)
        self.assertIsNone(self.view.poll())
        self.err.seek(0)
        err = self.err.read()
        for marker in harness.SANITIZER_MARKERS:
            self.assertNotIn(marker, err)


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
