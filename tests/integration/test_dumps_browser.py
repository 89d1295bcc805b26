"""The live web view in headless Chromium (Debian's chromium), driven over the
DevTools protocol on a pipe: hithere's standard output is piped into
`hithere-dumps --serve`, requests are sent with curl, and the page shows each
one (method, path, a header, the body) within a second of its answer. A
screenshot is kept as a test artefact. Hostile requests (markup in headers,
target and body, bytes that are not UTF-8, a 10 MiB body) show as text: no
script of theirs runs, no element of theirs appears, and the page still
answers."""

import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import ARTEFACTS, BIN, PORT
from test_browser import chromium, png_pixels

DUMPS = os.path.join(os.path.dirname(BIN), "hithere-dumps")
VIEW = "127.0.0.1:8088"
WIDTH, HEIGHT = 1200, 800


class DevTools:
    """Chromium with its DevTools protocol on fds 3 and 4 (--remote-debugging-pipe).

    With keep_events, the events read while waiting for answers are kept in `events`."""

    def __init__(self, profile, keep_events=False):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def fds():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)
            # A pipe end that already was fd 3 or 4 keeps its close-on-exec flag through dup2.
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        argv = [chromium(), "--headless", "--disable-gpu", "--no-first-run", "--disable-sync",
                "--disable-background-networking", "--disable-component-update",
                f"--user-data-dir={profile}", f"--window-size={WIDTH},{HEIGHT}",
                "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=fds, close_fds=False)
        os.close(to_child_r)
        os.close(from_child_w)
        self.next_id = 0
        self.buf = b""
        self.session = None
        self.events = [] if keep_events else None

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        os.close(self.to_child)
        os.close(self.from_child)

    def call(self, method, timeout=30, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if self.session and not method.startswith("Target."):
            msg["sessionId"] = self.session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self.buf:
                raw, self.buf = self.buf.split(b"\0", 1)
                reply = json.loads(raw)
                if self.events is not None and "method" in reply:
                    self.events.append(reply)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise AssertionError(f"{method}: {reply['error']}")
                    return reply["result"]
            if time.monotonic() > deadline:
                raise AssertionError(f"{method}: no answer within {timeout}s")
            import select
            ready, _, _ = select.select([self.from_child], [], [], 1.0)
            if ready:
                chunk = os.read(self.from_child, 1 << 20)
                if not chunk:
                    raise AssertionError("chromium closed its DevTools pipe")
                self.buf += chunk

    def open(self, url):
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.call("Page.navigate", url=url)

    def eval(self, expression, timeout=30):
        r = self.call("Runtime.evaluate", timeout=timeout, expression=expression, returnByValue=True)
        if "exceptionDetails" in r:
            raise AssertionError(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def wait(self, expression, predicate, timeout=10.0):
        """Evaluates `expression` in the page until `predicate` holds or the time is up; the last value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.eval(expression)
            if predicate(value) or time.monotonic() > deadline:
                return value
            time.sleep(0.02)


# The entry for a request: its row's method, target and body preview, and, once
# opened (the page fetches the detail when a row is clicked), its header table;
# null while the page does not show it.
ENTRY = """(() => {
  for (const li of document.querySelectorAll('#list > li')) {
    const t = li.querySelector('.target').textContent;
    if (li.querySelector('.method').textContent === %(method)s && t === %(target)s) {
      if (!%(open)s) return {host: li.querySelector('.host').textContent, preview: li.querySelector('.preview').textContent,
                             received: li.querySelector('.received').textContent};
      if (!li.querySelector('.details')) li.querySelector('.row').click();
      if (!li.querySelector('.details.ready')) return null;
      return {
        preview: li.querySelector('.preview').textContent,
        headers: [...li.querySelectorAll('table.headers tr')].map(tr => [tr.cells[0].textContent, tr.cells[1].textContent]),
        text: (li.querySelector('pre.body.text') || {}).textContent || '',
        json: (li.querySelector('pre.body.json') || {}).textContent || null,
        hex: (li.querySelector('pre.body.hex') || {}).textContent || null,
        dump: li.querySelector('pre.dump').textContent,
        curl: li.querySelector('pre.curl').textContent,
      };
    }
  }
  return null;
})()"""


class DumpsBrowserTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(chromium(), "Chromium is missing: scripts/install-deps installs it")
        wd = harness.workdir("dumps-browser")
        self.addCleanup(wd.cleanup)
        self.wd = wd.name
        self.err = open(os.path.join(self.wd, "stderr"), "w+b")
        self.addCleanup(self.err.close)
        # hithere | hithere-dumps --serve
        self.svc = subprocess.Popen([BIN], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.err)
        self.addCleanup(self.svc.wait, 10)
        self.addCleanup(self.svc.kill)
        self.view = subprocess.Popen([DUMPS, "--serve", VIEW], stdin=self.svc.stdout,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.svc.stdout.close()
        self.addCleanup(self.view.wait, 10)
        self.addCleanup(self.view.kill)
        for host, port in (("127.0.0.1", PORT), ("127.0.0.1", 8088)):
            deadline = time.monotonic() + harness.START_TIMEOUT
            while not harness.accepts(host, port):
                self.assertLess(time.monotonic(), deadline, f"nothing listens on {host}:{port}")
                time.sleep(0.05)
        self.browser = DevTools(tempfile.mkdtemp(dir=self.wd))
        self.addCleanup(self.browser.close)
        self.browser.open(f"http://{VIEW}/")
        where = self.browser.wait("(document.getElementById('where') || {}).textContent",
                                  lambda v: v and "loopback" in v, timeout=30.0)
        self.assertIn("Listening on 127.0.0.1:8088: loopback only", where)

    def curl(self, *args):
        p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", *args],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(p.stdout, b"200", p.stderr)
        return time.monotonic()

    def shown_within_a_second(self, method, target, answered, body_start=""):
        """The request's row (method, path, its Host header, the start of its body)
        is on the page within a second of the answer; returns its opened details."""
        quoted = {"method": json.dumps(method), "target": json.dumps(target)}
        row = self.browser.wait(ENTRY % {**quoted, "open": "false"}, lambda v: v is not None, timeout=5.0)
        took = time.monotonic() - answered
        self.assertIsNotNone(row, f"{method} {target} never appeared on the page")
        self.assertLess(took, 1.0, f"{method} {target} took {took:.3f}s to appear")
        self.assertEqual(row["host"], f"127.0.0.1:{PORT}")
        self.assertTrue(row["preview"].startswith(body_start), row["preview"])
        # Read from a pipe: the row shows when, in UTC.
        self.assertRegex(row["received"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}Z$")
        # Then its details, opened as a click opens them.
        opened = self.browser.wait(ENTRY % {**quoted, "open": "true"}, lambda v: v is not None, timeout=5.0)
        self.assertIsNotNone(opened, f"{method} {target}: its details never opened")
        return opened

    def test_requests_appear_live_and_hostile_ones_stay_text(self):
        answered = self.curl("-H", "X-Probe: first", f"http://127.0.0.1:{PORT}/World?k=hi")
        get = self.shown_within_a_second("GET", "/World?k=hi", answered)
        self.assertIn(["X-Probe", "first"], get["headers"])
        self.assertIn(["Host", f"127.0.0.1:{PORT}"], get["headers"])
        self.assertTrue(get["dump"].startswith("GET /World?k=hi HTTP/1.1\\r\\n\nHost: "), get["dump"])

        answered = self.curl("-H", "Content-Type: application/json", "--data-binary", '{"hello": "browser", "n": [1, 2]}',
                             f"http://127.0.0.1:{PORT}/api?echostr=ok")
        post = self.shown_within_a_second("POST", "/api?echostr=ok", answered, '{"hello": "browser"')
        self.assertEqual(post["text"], '{"hello": "browser", "n": [1, 2]}')
        self.assertEqual(json.loads(post["json"]), {"hello": "browser", "n": [1, 2]})
        self.assertIn('"hello": "browser"', post["json"])
        self.assertIn("{\n  ", post["json"])  # pretty-printed
        self.assertIn("--data-binary '{\"hello\": \"browser\", \"n\": [1, 2]}'", post["curl"])
        self.assertEqual(self.browser.eval("document.querySelectorAll('#list > li')[0].dataset.seq"), "2")

        os.makedirs(ARTEFACTS, exist_ok=True)
        shot = os.path.join(ARTEFACTS, "dumps-view.png")
        png = base64.b64decode(self.browser.call("Page.captureScreenshot", format="png")["data"])
        with open(shot, "wb") as f:
            f.write(png)
        width, height, rows = png_pixels(png)
        dark = sum(1 for row in rows for (r, g, b) in row if r + g + b < 200)
        self.assertGreater(dark, 1000, "no text in the screenshot")
        print(f"screenshot kept: {shot}", file=sys.stderr)

        # Hostile: markup in a header, in the target and in a 10 MiB body that is not UTF-8.
        script = "<script>window.__pwned=1</script>"
        img = '"><img src=x onerror="window.__pwned=2">'
        body = (img.encode() + b"\xff\xfe\xc3(" + script.encode() + b"\n") * (10 * 1024 * 1024 // 80)
        body_file = os.path.join(self.wd, "body")
        with open(body_file, "wb") as f:
            f.write(body)
        target = "/api?echostr=x&q=%22%3E%3Cimg%20src%3Dx%20onerror%3Dwindow.__pwned%3D3%3E"
        answered = self.curl("-H", "X-Evil: " + script, "-H", b"X-Bytes: \xff\xfe<b>".decode("latin-1"),
                             "-H", "Referer: " + img, "--data-binary", "@" + body_file, f"http://127.0.0.1:{PORT}{target}")
        hostile = self.shown_within_a_second("POST", target, answered, img)
        self.assertIn(["X-Evil", script], hostile["headers"])
        self.assertIn(["Referer", img], hostile["headers"])
        self.assertIn(img, hostile["preview"])
        self.assertTrue(hostile["preview"].endswith("\u2026"))
        self.assertLess(len(hostile["preview"]), 200)
        self.assertIn(script, hostile["text"])
        self.assertIn("more characters", hostile["text"])
        self.assertIsNotNone(hostile["hex"])
        self.assertIn("\\xff\\xfe", hostile["dump"])

        started = time.monotonic()
        state = self.browser.eval("""({
          pwned: typeof window.__pwned,
          images: document.querySelectorAll('img').length,
          scripts: [...document.scripts].map(s => s.src),
          evil: document.querySelectorAll('[onerror]').length,
        })""")
        # The page still answers: the long body did not freeze it (a generous bound:
        # the suite runs many tests at once).
        self.assertLess(time.monotonic() - started, 5.0, "the page is frozen")
        self.assertEqual(state, {"pwned": "undefined", "images": 0, "scripts": [f"http://{VIEW}/app.js"], "evil": 0})

        # The filter box narrows the list; the download holds the selection as JSON Lines.
        shown = self.browser.eval("""(() => {
          const f = document.getElementById('filter');
          f.value = 'method:GET'; f.dispatchEvent(new Event('input'));
          return [...document.querySelectorAll('#list > li')].filter(li => !li.hidden).length;
        })()""")
        self.assertEqual(shown, 1)
        # A term with '-' before it leaves out what it names.
        shown = self.browser.eval("""(() => {
          const f = document.getElementById('filter');
          f.value = '-method:GET -header:Content-Type=application/j*'; f.dispatchEvent(new Event('input'));
          return [...document.querySelectorAll('#list > li')].filter(li => !li.hidden).map(li => li.dataset.seq);
        })()""")
        self.assertEqual(shown, ["3"])
        lines = harness.get("127.0.0.1", 8088, "/export?seq=1,2")[2].decode().splitlines()
        self.assertEqual([json.loads(line)["target"] for line in lines], ["/World?k=hi", "/api?echostr=ok"])
        self.assertEqual([json.loads(line)["source"] for line in lines], ["standard input"] * 2)
        self.assertIsNone(self.view.poll())
        self.err.seek(0)
        err = self.err.read()
        self.assertIn(b"web view on http://127.0.0.1:8088/ (loopback only", err)
        for marker in (b"AddressSanitizer", b"ThreadSanitizer", b"runtime error:"):
            self.assertNotIn(marker, err)


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
