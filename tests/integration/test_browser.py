"""Headless Chromium (Debian's chromium) loads the greeting page: the page's text,
read back with --dump-dom, is the greeting; a screenshot is kept as a test artefact
and shows dark text on the page; each request the browser made is dumped exactly
as it was sent (recorded by a relay), and one without "k" is not."""

import html.parser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import harness
from harness import ARTEFACTS, BIN, PORT, dump_of

RELAY_PORT = 65502
PAGE = f"http://127.0.0.1:{RELAY_PORT}/Browser?k=chromium&lang=en"
GREETING = "Hi there, I love Browser!<br>k => [chromium]<br>lang => [en]chromium"
WIDTH, HEIGHT = 800, 600


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = os.environ.get("CHROMIUM") or shutil.which(name)
        if path:
            return path
    return None


def browser_argv(user_data_dir):
    argv = [chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={user_data_dir}", f"--window-size={WIDTH},{HEIGHT}"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        argv.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox
    return argv


class TextOf(html.parser.HTMLParser):
    """The text of the <pre> in which a browser shows a text/plain page."""

    def __init__(self):
        super().__init__()
        self.depth = 0
        self.parts = []

    def handle_starttag(self, tag, attrs):
        self.depth += tag == "pre"

    def handle_endtag(self, tag):
        self.depth -= tag == "pre"

    def handle_data(self, data):
        if self.depth:
            self.parts.append(data)


def png_pixels(data):
    """Width, height and rows of (r, g, b) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", chunk[:10])
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    assert depth == 8 and color in (2, 6), f"unexpected PNG format: depth {depth}, colour type {color}"
    bpp = 3 if color == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(chromium(), "Chromium is missing: scripts/install-deps installs it")
        wd = harness.workdir("browser")
        self.addCleanup(wd.cleanup)
        self.wd = wd.name
        self.procs = harness.Procs(self.wd)
        self.addCleanup(self.procs.stop_all)
        self.svc = self.procs.start("hithere", [BIN])
        harness.wait_listening(self.svc, "127.0.0.1", PORT)
        self.relay = harness.Recorder(RELAY_PORT)
        self.addCleanup(self.relay.close)

    def browse(self, *args):
        profile = tempfile.mkdtemp(dir=self.wd)
        p = subprocess.run([*browser_argv(profile), *args, PAGE], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=90)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-3000:])
        return p.stdout

    def test_page_text_screenshot_and_dumps(self):
        dom = self.browse("--dump-dom").decode()
        text = TextOf()
        text.feed(dom)
        self.assertEqual("".join(text.parts), GREETING, dom)

        os.makedirs(ARTEFACTS, exist_ok=True)
        shot = os.path.join(ARTEFACTS, "greeting.png")
        if os.path.exists(shot):
            os.remove(shot)
        self.browse(f"--screenshot={shot}", "--hide-scrollbars")
        with open(shot, "rb") as f:
            width, height, rows = png_pixels(f.read())
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        # The greeting is one line of dark text near the top left of a light page.
        dark = [(x, y) for y, row in enumerate(rows) for x, (r, g, b) in enumerate(row) if r + g + b < 200]
        self.assertGreater(len(dark), 200, "no text in the screenshot")
        self.assertLess(max(y for _, y in dark), 60, "dark pixels below the first line")
        self.assertGreater(max(x for x, _ in dark), 300, "the line of text is too short")
        light = sum(1 for row in rows for (r, g, b) in row if r + g + b > 600)
        self.assertGreater(light, WIDTH * HEIGHT * 0.9)
        print(f"screenshot kept: {shot}", file=sys.stderr)

        reqs = self.relay.requests()
        pages = [r for r in reqs if r[0].startswith("GET /Browser?")]
        self.assertEqual(len(pages), 2, [r[0] for r in reqs])  # one per browser run
        for _, fields, _, _ in pages:
            agents = [v for n, v in fields if n.lower() == "user-agent"]
            self.assertRegex(agents[0], r"HeadlessChrome/\d+")
        served = [r for r in reqs if harness.is_served(r[0])]
        want = b"".join(dump_of(*r) for r in served)
        got = harness.wait_for(self.svc.stdout, lambda d: len(d) >= len(want))
        self.assertEqual(got, want)
        # Anything else the browser asked for (a favicon) lacks "k": aborted, logged, not dumped.
        aborted = len(reqs) - len(served)
        err = harness.wait_for(self.svc.stderr, lambda e: e.count(b"http: panic serving") >= aborted)
        self.assertEqual(err.count(b"http: panic serving"), aborted)
        harness.no_sanitizer_report(self, self.svc)


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
