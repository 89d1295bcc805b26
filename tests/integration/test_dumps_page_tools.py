"""The live page of hithere-dumps and its tools for reading requests, in headless Chromium: the
keyboard paths (j/k and the arrows move a visible focus between rows, Enter
opens the detail pane beside the list, '/' goes to the search box, Escape
leaves it and closes the pane), the server's search with its count of matches
(a match inside a body only included), pause and resume, clear and the way
back to older requests and to those skipped in a flood, the query and the
form body as tables (hostile bytes staying text), the downloads of one
request (exact bytes, curl command, HAR) and of the selection, and the light
and dark colours. The viewer reads dumps from a pipe the test writes to, so
that each test decides when requests arrive. Screenshots (light, dark, the
detail pane open) are kept under the build directory."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import ARTEFACTS
from test_browser import chromium, png_pixels
from test_dumps_browser import DUMPS, DevTools

VIEW_PORT = 8088
VIEW = f"127.0.0.1:{VIEW_PORT}"
SHOTS = os.path.join(ARTEFACTS, "dumps-page")


def dump(method, target, headers=(), body=b""):
    """A dump as the service writes it: request line, Host, header lines, body, two LFs."""
    out = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n".encode()
    for name, value in headers:
        out += name.encode() + b": " + (value if isinstance(value, bytes) else value.encode()) + b"\r\n"
    if body:
        out += f"Content-Length: {len(body)}\r\n".encode()
    return out + b"\r\n" + body + b"\n\n"


# The rows of the list, top to bottom: their sequence numbers, for those shown.
SHOWN = "[...document.querySelectorAll('#list > li.entry')].filter(li => !li.hidden).map(li => Number(li.dataset.seq))"
# Where the focus is: the sequence number of the focused row, 'filter', or the tag.
FOCUS = """(() => {
  const a = document.activeElement;
  if (a && a.id === 'filter') return 'filter';
  if (a && a.classList.contains('row')) return Number(a.parentElement.dataset.seq);
  return a ? a.tagName : null;
})()"""
# The open detail pane: its entry, its tables and links, and where it lies beside the list.
PANE = """(() => {
  const box = document.querySelector('#list > li.entry > .details.ready');
  if (!box) return null;
  const li = box.parentElement;
  const table = sel => [...box.querySelectorAll(sel + ' tr')].map(tr => [tr.cells[0].textContent, tr.cells[1].textContent]);
  const link = sel => { const a = box.querySelector(sel); return a ? {href: a.getAttribute('href'), download: a.download} : null; };
  const pane = box.getBoundingClientRect(), row = li.querySelector('.row').getBoundingClientRect();
  return {
    seq: Number(li.dataset.seq),
    headers: table('table.headers'), query: table('table.query'), form: table('table.form'),
    dump: link('a.download'), curlLink: link('a.download-curl'), har: link('a.download-har'),
    curl: (box.querySelector('pre.curl') || {}).textContent || null,
    beside: pane.left >= row.right - 1 && pane.left > innerWidth / 3 && pane.top < 5,
    paned: document.body.classList.contains('paned'),
  };
})()"""

KEYS = {
    "j": dict(key="j", code="KeyJ", text="j", windowsVirtualKeyCode=74),
    "k": dict(key="k", code="KeyK", text="k", windowsVirtualKeyCode=75),
    "/": dict(key="/", code="Slash", text="/", windowsVirtualKeyCode=191),
    "Enter": dict(key="Enter", code="Enter", text="\r", windowsVirtualKeyCode=13),
    "Escape": dict(key="Escape", code="Escape", windowsVirtualKeyCode=27),
    "ArrowDown": dict(key="ArrowDown", code="ArrowDown", windowsVirtualKeyCode=40),
    "ArrowUp": dict(key="ArrowUp", code="ArrowUp", windowsVirtualKeyCode=38),
}


class PageToolsTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(chromium(), "Chromium is missing: scripts/install-deps installs it")
        self.wd = tempfile.mkdtemp(prefix="hithere-dumps-page-")
        self.addCleanup(self.remove_workdir)
        self.err = open(os.path.join(self.wd, "view.stderr"), "w+b")
        self.addCleanup(self.err.close)
        self.view = subprocess.Popen([DUMPS, "--serve", VIEW], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        self.addCleanup(self.view.wait, 10)
        self.addCleanup(self.view.kill)
        self.addCleanup(self.view.stdin.close)
        deadline = time.monotonic() + harness.START_TIMEOUT
        while not harness.accepts("127.0.0.1", VIEW_PORT):
            self.assertLess(time.monotonic(), deadline, "the web view does not listen")
            time.sleep(0.05)
        self.browser = None

    def remove_workdir(self):
        # Chromium's helpers may still write into its profile for a moment after it is killed.
        for _ in range(20):
            shutil.rmtree(self.wd, ignore_errors=True)
            if not os.path.exists(self.wd):
                return
            time.sleep(0.1)

    def open_page(self):
        self.browser = DevTools(tempfile.mkdtemp(dir=self.wd))
        self.addCleanup(self.browser.close)
        self.browser.open(f"http://{VIEW}/")
        where = self.browser.wait("(document.getElementById('where') || {}).textContent",
                                  lambda v: v and "loopback" in v, timeout=30.0)
        self.assertIn("loopback only", where)

    def send(self, *dumps):
        self.view.stdin.write(b"".join(dumps))
        self.view.stdin.flush()

    def held(self, n):
        """Waits until the viewer holds n requests (asked over its own route)."""
        got = harness.wait_for(lambda: json.loads(harness.get("127.0.0.1", VIEW_PORT, "/events?limit=0")[2]),
                               lambda g: g["matches"] >= n)
        self.assertEqual(got["matches"], n)

    def shown(self, want, timeout=10.0):
        got = self.browser.wait(SHOWN, lambda v: v == want, timeout)
        self.assertEqual(got, want)

    def press(self, name):
        k = KEYS[name]
        down = "keyDown" if "text" in k else "rawKeyDown"
        self.browser.call("Input.dispatchKeyEvent", type=down, **k)
        self.browser.call("Input.dispatchKeyEvent", type="keyUp", **{n: v for n, v in k.items() if n != "text"})

    def click(self, selector):
        self.assertTrue(self.browser.eval(
            f"(() => {{ const e = document.querySelector({json.dumps(selector)}); if (e) e.click(); return !!e; }})()"),
            f"nothing to click at {selector}")

    def search(self, text):
        self.browser.eval(f"""(() => {{ const f = document.getElementById('filter');
          f.value = {json.dumps(text)}; f.dispatchEvent(new Event('input')); }})()""")

    def screenshot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name)
        png = base64.b64decode(self.browser.call("Page.captureScreenshot", format="png")["data"])
        with open(path + ".part", "wb") as f:
            f.write(png)
        os.replace(path + ".part", path)
        print(f"screenshot kept: {path}", file=sys.stderr)
        with open(path, "rb") as f:
            kept = f.read()
        self.assertTrue(kept.startswith(b"\x89PNG\r\n\x1a\n") and len(kept) > 1000, path)
        return png

    def check_clean(self):
        self.assertIsNone(self.view.poll(), "the web view exited")
        self.err.seek(0)
        err = self.err.read()
        for marker in (b"AddressSanitizer", b"runtime error:", b"LeakSanitizer"):
            self.assertNotIn(marker, err)

    def test_keyboard_moves_opens_searches_and_closes(self):
        self.send(*(dump("GET", f"/k{n}?k=1") for n in range(1, 4)))
        self.open_page()
        self.shown([3, 2, 1])
        # (key, where the focus is after it, whether the pane is open after it)
        steps = [
            ("j", 3, False),          # the first row, newest on top
            ("j", 2, False),
            ("ArrowDown", 1, False),
            ("ArrowDown", 1, False),  # the last row stays
            ("k", 2, False),
            ("ArrowUp", 3, False),
            ("ArrowUp", 3, False),    # the first row stays
            ("j", 2, False),
            ("Enter", 2, True),       # opens the focused row in the pane
            ("Escape", 2, False),     # closes it, the focus back on its row
            ("/", "filter", False),   # the search box
            ("k", "filter", False),   # typed into the box, not a move
            ("Escape", 2, False),     # leaves the box for the row focused last
        ]
        for n, (key, focus, pane) in enumerate(steps):
            self.press(key)
            where = f"step {n}: {key}"
            self.assertEqual(self.browser.wait(FOCUS, lambda v: v == focus, 5.0), focus, where)
            got = self.browser.wait(PANE, lambda v: (v is not None) == pane, 5.0)
            self.assertEqual(got is not None, pane, where)
            if pane:
                self.assertEqual(got["seq"], 2, where)
                self.assertTrue(got["beside"] and got["paned"], f"{where}: the pane is not beside the list")
            if key == "k" and focus == "filter":
                self.assertEqual(self.browser.eval("document.getElementById('filter').value"), "k")
        # The focused row shows a ring of its own.
        ring = self.browser.eval("""(() => { const s = getComputedStyle(document.activeElement);
          return [s.outlineStyle, parseFloat(s.outlineWidth)]; })()""")
        self.assertEqual(ring[0], "solid")
        self.assertGreaterEqual(ring[1], 2)
        self.assertEqual(self.browser.eval("document.activeElement.tabIndex"), 0)
        self.check_clean()

    def test_search_counts_matches_in_bodies_and_heads(self):
        filler = b"x" * 400  # past the start of the body a row carries
        self.send(dump("POST", "/deep?k=1", body=filler + b" zebra-marker in the body only"),
                  dump("GET", "/head?k=1", [("X-Tag", "Zebra-Marker")]),
                  dump("GET", "/none?k=1"))
        self.open_page()
        self.shown([3, 2, 1])
        cases = [
            ("zebra-marker", [2, 1], "2 matches in the 3 requests the view keeps"),
            ("-zebra-marker", [3], "1 match in the 3 requests the view keeps"),
            ("zebra-marker method:POST", [1], "1 match in the 3 requests the view keeps"),
            ("in the body only", [1], "1 match in the 3 requests the view keeps"),
            ("nowhere-at-all", [], "0 matches in the 3 requests the view keeps"),
            ("", [3, 2, 1], ""),
        ]
        for text, rows, count in cases:
            self.search(text)
            got = self.browser.wait(f"[{SHOWN}, document.getElementById('matches').textContent]",
                                    lambda v: v == [rows, count], 5.0)
            self.assertEqual(got, [rows, count], text)
        # A request that arrives while searching is searched too.
        self.search("zebra-marker")
        self.send(dump("PUT", "/late?k=1", body=filler + b"zebra-marker"))
        got = self.browser.wait(f"[{SHOWN}, document.getElementById('matches').textContent]",
                                lambda v: v == [[4, 2, 1], "3 matches in the 4 requests the view keeps"], 5.0)
        self.assertEqual(got, [[4, 2, 1], "3 matches in the 4 requests the view keeps"])
        self.check_clean()

    def test_pause_resume_clear_and_show_older(self):
        self.send(dump("GET", "/p1?k=1"), dump("GET", "/p2?k=1"))
        self.open_page()
        self.shown([2, 1])
        self.click("#pause")
        self.send(*(dump("GET", f"/p{n}?k=1") for n in range(3, 6)))
        label = self.browser.wait("document.getElementById('pause').textContent", lambda v: v == "Resume (3 new)")
        self.assertEqual(label, "Resume (3 new)")
        self.assertEqual(self.browser.eval(SHOWN), [2, 1], "new requests shown while paused")
        self.click("#pause")
        self.shown([5, 4, 3, 2, 1])
        self.assertEqual(self.browser.eval("document.getElementById('pause').textContent"), "Pause")
        # Clear hides everything so far; what comes next is listed; the way back stays.
        self.click("#list > li[data-seq='4'] .row")
        self.assertIsNotNone(self.browser.wait(PANE, lambda v: v is not None))
        self.click("#clear")
        self.shown([])
        self.assertIsNone(self.browser.eval(PANE), "the pane stayed open after clear")
        self.send(dump("GET", "/p6?k=1"))
        self.shown([6])
        self.click("#older")
        self.shown([6, 5, 4, 3, 2, 1])
        note = self.browser.wait("document.getElementById('older-note').textContent", lambda v: v)
        self.assertEqual(note, "these are the oldest the view keeps")
        self.click("#older")
        note = self.browser.wait("document.getElementById('older-note').textContent",
                                 lambda v: v == "no older requests kept by the view")
        self.assertEqual(note, "no older requests kept by the view")
        self.shown([6, 5, 4, 3, 2, 1])
        self.check_clean()

    def test_the_way_back_after_a_flood(self):
        total = 130
        self.send(*(dump("GET", f"/f{n}?k=1") for n in range(1, total + 1)))
        self.held(total)
        self.open_page()
        newest = list(range(total, 80, -1))
        self.shown(newest)
        gap = self.browser.wait("(document.querySelector('#list > li.gap .gap-text') || {}).textContent",
                                lambda v: v)
        self.assertEqual(gap, "80 requests came too fast to list here (hithere-dumps --json has them all)")
        # The note's button brings the newest of the gap, the note staying below them for the rest.
        self.click("#list > li.gap .gap-more")
        self.shown(newest + list(range(80, 30, -1)))
        gap = self.browser.wait("(document.querySelector('#list > li.gap .gap-text') || {}).textContent",
                                lambda v: v and v.startswith("30 "))
        self.assertTrue(gap.startswith("30 requests came too fast"), gap)
        order = self.browser.eval("[...document.querySelectorAll('#list > li')].map(li => li.dataset.seq || 'gap')")
        self.assertEqual(order, [str(n) for n in range(total, 30, -1)] + ["gap"])
        # "Show older" at the bottom fetches what the gap there holds.
        self.click("#older")
        self.shown(list(range(total, 0, -1)))
        self.assertEqual(self.browser.eval("document.querySelectorAll('#list > li.gap').length"), 0)

        # A flood while the page is open: however the page's requests cut it into
        # batches, the notes of what they skipped bring every request back, in order.
        more = 300
        self.send(*(dump("GET", f"/f{n}?k=1") for n in range(total + 1, total + more + 1)))
        self.held(total + more)
        top = self.browser.wait("(document.querySelector('#list > li.entry') || {dataset: {}}).dataset.seq",
                                lambda v: v == str(total + more))
        self.assertEqual(top, str(total + more))
        filled = 0
        for filled in range(20):
            gaps = self.browser.eval("document.querySelectorAll('#list > li.gap').length")
            if gaps == 0:
                break
            before = self.browser.eval(f"{SHOWN}.length")
            self.click("#list > li.gap .gap-more")
            self.browser.wait(f"{SHOWN}.length", lambda n: n > before, 5.0)
        print(f"the flood of {more}: {filled} clicks on notes of skipped requests", file=sys.stderr)
        self.shown(list(range(total + more, 0, -1)))
        self.assertEqual(self.browser.eval("document.querySelectorAll('#list > li.gap').length"), 0)
        self.check_clean()

    def test_detail_tables_downloads_and_hostile_bytes(self):
        query = "/q?a=1&b=%3Cscript%3Ewindow.__pwned%3D1%3C%2Fscript%3E&c=%E2%80%AE%00&d&e=x+y&k=1"
        form = b"name=J%C3%BCrgen+X&evil=%3Cimg+src%3Dx+onerror%3Dwindow.__pwned%3D2%3E&ctl=%00%1B%FF&bidi=%E2%80%AE"
        self.send(dump("GET", query),
                  dump("POST", "/form?k=1", [("Content-Type", "application/x-www-form-urlencoded; charset=utf-8")], form))
        self.open_page()
        self.shown([2, 1])
        self.click("#list > li[data-seq='1'] .row")
        got = self.browser.wait(PANE, lambda v: v is not None and v["seq"] == 1)
        self.assertEqual(got["query"], [["a", "1"], ["b", "<script>window.__pwned=1</script>"],
                                        ["c", "\\u202E\\x00"], ["d", "(no =)"], ["e", "x y"], ["k", "1"]])
        self.assertEqual(got["form"], [])
        self.assertEqual(got["dump"], {"href": "/dump?seq=1", "download": "request-1.dump"})
        self.assertEqual(got["curlLink"], {"href": "/curl?seq=1", "download": "request-1.curl.sh"})
        self.assertEqual(got["har"], {"href": "/har?seq=1", "download": "request-1.har"})
        # The command shown is the one the route gives as a download.
        status, headers, body = harness.get("127.0.0.1", VIEW_PORT, "/curl?seq=1")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="request-1.curl.sh"')
        self.assertEqual(body.decode(), got["curl"] + "\n")
        self.assertIn("--request-target '" + query + "'", got["curl"])

        self.click("#list > li[data-seq='2'] .row")
        got = self.browser.wait(PANE, lambda v: v is not None and v["seq"] == 2)
        self.assertEqual(got["form"], [["name", "J\u00fcrgen X"], ["evil", "<img src=x onerror=window.__pwned=2>"],
                                       ["ctl", "\\x00\\x1b\\xff"], ["bidi", "\\u202E"]])
        self.assertEqual(got["query"], [["k", "1"]])
        self.assertEqual(self.browser.eval("document.querySelectorAll('#list > li.entry > .details').length"), 1,
                         "more than one detail open")
        self.assertEqual(self.browser.eval("""({pwned: typeof window.__pwned, images: document.querySelectorAll('img').length,
          scripts: document.scripts.length})"""), {"pwned": "undefined", "images": 0, "scripts": 1})
        self.screenshot("detail-pane.png")

        # The HAR of the selection: the rows picked, or with none, those shown.
        self.assertTrue(self.browser.eval("document.getElementById('har').getAttribute('href')").endswith("/har?seq=1,2"))
        self.click("#list > li[data-seq='2'] input.pick")
        self.assertEqual(self.browser.eval("document.getElementById('har').getAttribute('href')"), "/har?seq=2")
        self.click("#list > li[data-seq='1'] input.pick")
        self.assertEqual(self.browser.eval("document.getElementById('har').getAttribute('href')"), "/har?seq=1,2")
        status, _, _ = harness.get("127.0.0.1", VIEW_PORT, "/curl?seq=99")
        self.assertEqual(status, 404)
        self.check_clean()

    def test_light_and_dark_follow_the_colour_scheme(self):
        self.send(dump("GET", "/light?k=1", [("X-A", "b")]), dump("POST", "/dark?k=1", body=b"hello"))
        self.open_page()
        self.shown([2, 1])
        colours = """(() => { const c = s => s.match(/\\d+/g).slice(0, 3).reduce((n, v) => n + Number(v), 0);
          return [c(getComputedStyle(document.body).backgroundColor), c(getComputedStyle(document.body).color)]; })()"""
        for scheme in ("light", "dark"):
            self.browser.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": scheme}])
            bg, fg = self.browser.wait(colours, lambda v: (v[0] > v[1]) == (scheme == "light"), 3.0)
            if scheme == "light":
                self.assertGreater(bg, 600, "a light background")
                self.assertLess(fg, 150)
            else:
                self.assertLess(bg, 150, "a dark background")
                self.assertGreater(fg, 600)
            png = self.screenshot(f"{scheme}.png")
            if scheme == "dark":
                self.click("#list > li[data-seq='2'] .row")
                self.assertIsNotNone(self.browser.wait(PANE, lambda v: v is not None))
                self.screenshot("dark-detail-pane.png")
                self.press("Escape")
                self.assertIsNone(self.browser.wait(PANE, lambda v: v is None))
            _, _, pixels = png_pixels(png)
            dark = sum(1 for row in pixels for (r, g, b) in row if r + g + b < 200)
            share = dark / (len(pixels) * len(pixels[0]))
            if scheme == "light":
                self.assertLess(share, 0.5, "the light page is mostly dark")
            else:
                self.assertGreater(share, 0.5, "the dark page is mostly light")
        self.check_clean()


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
