"""The live web view's feed in headless Chromium: the page holds one event
stream and polls nothing (an idle open page sends no request for a stretch, as
the view counts them in /info), a new request shows within a second of its
answer, the page says "disconnected" within a second of the viewer stopping,
and, once the viewer is started again, it is "live" again and lists what came
meanwhile; a new filter opens the feed anew, filtered in the view. hithere's dumps go to a file that `hithere-dumps --serve --follow`
reads, so that the viewer can stop and start again over the same dumps."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness import BIN, PORT
from test_browser import chromium
from test_dumps_browser import DUMPS, VIEW, DevTools

STATUS = "(document.getElementById('status') || {}).textContent"
TARGETS = "[...document.querySelectorAll('#list > li .target')].map(t => t.textContent)"


class DumpsLiveTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(chromium(), "Chromium is missing: scripts/install-deps installs it")
        wd = harness.workdir("dumps-live")
        self.addCleanup(wd.cleanup)
        self.wd = wd.name
        self.log = os.path.join(self.wd, "requests.log")
        self.err = open(os.path.join(self.wd, "stderr"), "w+b")
        self.addCleanup(self.err.close)
        with open(self.log, "wb") as out:
            self.svc = subprocess.Popen([BIN], stdin=subprocess.DEVNULL, stdout=out, stderr=self.err)
        self.addCleanup(self.svc.wait, 10)
        self.addCleanup(self.svc.kill)
        self.start_view()
        self.assertTrue(self.listening("127.0.0.1", PORT), "the service does not listen")
        self.browser = DevTools(tempfile.mkdtemp(dir=self.wd))
        self.addCleanup(self.browser.close)
        self.browser.open(f"http://{VIEW}/")
        self.assertEqual(self.browser.wait(STATUS, lambda v: v == "live", timeout=30.0), "live")

    def listening(self, host, port):
        deadline = time.monotonic() + harness.START_TIMEOUT
        while not harness.accepts(host, port):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def start_view(self):
        self.view = subprocess.Popen([DUMPS, "--serve", VIEW, "--follow", self.log], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.addCleanup(lambda v=self.view: (v.poll() is None and v.kill(), v.wait(10)))
        self.assertTrue(self.listening("127.0.0.1", 8088), "the view does not listen")

    def view_info(self):
        status, _, body = harness.get("127.0.0.1", 8088, "/info")
        self.assertEqual(status, 200)
        return json.loads(body)

    def request(self, target):
        status, _, _ = harness.get("127.0.0.1", PORT, target)
        self.assertEqual(status, 200)
        return time.monotonic()

    def shown(self, target, timeout):
        return self.browser.wait(TARGETS, lambda v: v is not None and target in v, timeout=timeout)

    def test_an_open_page_is_pushed_to_and_polls_nothing(self):
        # A request shows on the page soon after its answer.
        answered = self.request("/api?echostr=first")
        targets = self.shown("/api?echostr=first", 5.0)
        took = time.monotonic() - answered
        self.assertIn("/api?echostr=first", targets)
        self.assertLess(took, 1.0, f"the request took {took:.3f}s to show")

        # Idle and open: the page asks the view for nothing (the one request
        # counted between the two looks is the second look itself).
        before = self.view_info()
        self.assertEqual(before["streams"], 1)
        time.sleep(5)
        after = self.view_info()
        self.assertEqual(after["requests"] - before["requests"], 1,
                         f"the idle page sent {after['requests'] - before['requests'] - 1} requests in 5 s")
        self.assertEqual(after["streams"], 1)

        # The viewer stops: the page says so within a second.
        stopped = time.monotonic()
        self.view.send_signal(signal.SIGTERM)
        status = self.browser.wait(STATUS, lambda v: v == "disconnected", timeout=3.0)
        took = time.monotonic() - stopped
        self.assertEqual(status, "disconnected")
        self.assertLess(took, 1.0, f"'disconnected' took {took:.3f}s to show")
        self.view.wait(10)

        # What comes while it is away is listed once it is back, once.
        self.request("/api?echostr=while-away")
        self.start_view()
        self.assertEqual(self.browser.wait(STATUS, lambda v: v == "live", timeout=10.0), "live")
        targets = self.shown("/api?echostr=while-away", 10.0)
        self.assertIn("/api?echostr=while-away", targets)
        self.assertEqual(targets.count("/api?echostr=first"), 1, targets)
        self.assertEqual(targets.count("/api?echostr=while-away"), 1, targets)
        answered = self.request("/api?echostr=after")
        self.assertIn("/api?echostr=after", self.shown("/api?echostr=after", 5.0))
        self.assertLess(time.monotonic() - answered, 1.0)

        # A new filter opens the feed anew, filtered in the view: what it
        # leaves out never reaches the page (not even as a hidden row).
        self.browser.eval("""(() => {
          const f = document.getElementById('filter');
          f.value = 'path:/api'; f.dispatchEvent(new Event('input'));
        })()""")
        time.sleep(1)
        self.assertEqual(self.view_info()["streams"], 1)
        self.request("/World?k=left-out")
        self.request("/api?echostr=filtered")
        targets = self.shown("/api?echostr=filtered", 5.0)
        self.assertIn("/api?echostr=filtered", targets)
        self.assertNotIn("/World?k=left-out", targets)

        self.err.seek(0)
        err = self.err.read()
        for marker in (b"AddressSanitizer", b"ThreadSanitizer", b"runtime error:"):
            self.assertNotIn(marker, err)


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
