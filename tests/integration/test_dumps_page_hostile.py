"""The live web view of hithere-dumps under hostile traffic, in headless Chromium.

- Every byte a client sent shows as text with the hidden characters escaped:
  C0 controls, DEL, C1 controls sent as UTF-8, the bidirectional controls, the
  line and paragraph separators and bytes that are not UTF-8, in the list row,
  the request line, the header table, the body as text, the exact dump and the
  curl command alike.
- Each entry's "Copy as curl" command, run under dash and under bash against a
  fresh hithere, sends the same request again: the new dump has the same request
  line, the same header lines and the same body. A chunked body comes back with
  curl's own chunks (the dump's framing says chunked either way, and the body
  bytes are compared); Content-Length is curl's own, for the same body.
- Heads of 250,000 tiny fields keep the viewer's memory and the page's heap in
  bounds; an entry's detail shows a bounded part with a note of the rest and a
  download of the exact dump.
"""

import base64
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import ARTEFACTS, BIN, PORT
from test_browser import chromium
from test_dumps_browser import DUMPS, DevTools

VIEW_PORT = 8088
VIEW = f"127.0.0.1:{VIEW_PORT}"
H = f"Host: 127.0.0.1:{PORT}\r\n".encode()

# The characters the page must never show as they are (the C1 range is the
# characters, sent as UTF-8).
HIDDEN = re.compile("[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]")


def post(target, body, extra=b""):
    return (f"POST {target} HTTP/1.1\r\n".encode() + H + extra
            + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)


# name -> the exact bytes of a request that hithere serves and dumps.
HOSTILE = {
    "bidi_target": b"GET /safe\xe2\x80\xaetxt.exe?k=1 HTTP/1.1\r\n" + H + b"\r\n",
    "c1_and_separator_target": b"GET /c1\xc2\x85\xc2\x9bx?k=\xe2\x80\xa8 HTTP/1.1\r\n" + H + b"\r\n",
    "target_not_utf8": b"GET /bytes\xff\xfe?k=1 HTTP/1.1\r\n" + H + b"\r\n",
    "header_values": b"GET /h?k=1 HTTP/1.1\r\n" + H
    + "X-Bidi: a\u202eb\u2066c\u2069d\u200fe\u061c\r\nX-Sep: x\u2028y\u2029z\r\nX-C1: \u0085\u009f\r\n".encode()
    + b"X-Bytes: \xff\xfe<b>\r\nX-Tab: a\tb\r\nX-Empty:\r\nx-dup: 1\r\nX-Dup: 2\r\nX-Dup: 1\r\n\r\n",
    "quotes_and_substitutions": b"GET /q?k=1 HTTP/1.1\r\n" + H
    + b"X-Q: it's \"$(touch MARK)\" `touch MARK` \\ %s %% ${HOME} !! \\047 '\r\n\r\n",
    "binary_body": post("/api?echostr=b", bytes(range(256))),
    "controls_body": post("/api?echostr=c", b"line1\r\nline2\x1b[31m" + "\u202e\u2028\u0085".encode()
                          + b"\x7f\x00\ttab\n\n"),
    "empty_body": post("/api?echostr=e", b""),
    "chunked_body": b"POST /api?echostr=ch HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n"
    + b"5\r\nhello\r\n4\r\n\x00\xff\n\n\r\n0\r\n\r\n",
    "body_starting_with_at": post("/api?echostr=at", b"@/etc/hostname"),
    "text_body_with_quote": post("/api?echostr=t", b'{"a": "it\'s"}', b"Content-Type: application/json\r\n"),
    "long_text_body": post("/api?echostr=l", b"abc 'x' $y\n" * 6000),
    "http10": b"GET /old?k=1 HTTP/1.0\r\n" + H + b"\r\n",
    "absolute_target": b"GET http://127.0.0.1:65500/abs?k=1 HTTP/1.1\r\n" + H + b"\r\n",
    "asks_to_close": b"GET /close?k=1 HTTP/1.1\r\n" + H + b"Connection: close\r\nAccept: a\r\n\r\n",
    "keep_alive_10": b"GET /ka?k=1 HTTP/1.0\r\n" + H + b"Connection: keep-alive\r\n\r\n",
    "http10_without_host": b"GET /nohost?k=1 HTTP/1.0\r\nX-A: b\r\n\r\n",
    "head_method": b"HEAD /head?k=1 HTTP/1.1\r\n" + H + b"\r\n",
    "credentials": b"GET /cred?k=1 HTTP/1.1\r\n" + H + b"Authorization: Basic dTpw\r\nCookie: a=b\r\n\r\n",
    "own_user_agent_and_accept": b"GET /ua?k=1 HTTP/1.1\r\n" + H + b"User-Agent: x\r\nAccept: text/x\r\n\r\n",
}


def send(raw):
    """Sends one request on a new connection; returns the status line of its answer."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=harness.IO_TIMEOUT) as s:
        s.sendall(raw)
        got = b""
        while b"\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    return got.split(b"\r\n", 1)[0]


def parse_dumps(data):
    """The dumps of a stream: (request line, [header lines], body, framing) each."""
    out = []
    while data:
        head, sep, data = data.partition(b"\r\n\r\n")
        assert sep, f"cut dump head: {head[:200]!r}"
        lines = head.split(b"\r\n")
        fields = lines[1:]
        names = {f.split(b":", 1)[0].strip().lower(): f.split(b":", 1)[1].strip() for f in fields}
        body, framing = b"", "none"
        if names.get(b"transfer-encoding", b"").lower() == b"chunked":
            framing = "chunked"
            while True:
                size_line, _, data = data.partition(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    _, _, data = data.partition(b"\r\n")
                    break
                body, data = body + data[:size], data[size + 2:]
        elif b"content-length" in names:
            framing = "length"
            n = int(names[b"content-length"])
            body, data = data[:n], data[n:]
        assert data.startswith(b"\n\n"), f"no separator after a dump: {data[:40]!r}"
        data = data[2:]
        out.append((lines[0], fields, body, framing))
    return out


# Opens the entry with this sequence number (a click, as a person would) and,
# once its detail is shown, returns what every part of it shows.
OPEN = """(() => {
  const li = document.querySelector('#list > li[data-seq="%(seq)d"]');
  if (!li) return null;
  if (!li.querySelector('.details')) li.querySelector('.row').click();
  if (!li.querySelector('.details pre.curl')) return null;
  const text = sel => { const e = li.querySelector(sel); return e ? e.textContent : null; };
  return {
    row: li.querySelector('.row').textContent,
    target: text('.row .target'),
    line: text('pre.line'),
    headers: [...li.querySelectorAll('table.headers tr')].map(tr => [tr.cells[0].textContent, tr.cells[1].textContent]),
    body: text('pre.body.text'),
    dump: text('pre.dump'),
    curl: text('pre.curl'),
    notes: [...li.querySelectorAll('.note')].map(n => n.textContent),
    download: (li.querySelector('a.download') || {}).href,
    styled: li.querySelectorAll('.esc').length,
    all: li.textContent,
  };
})()"""


class Page:
    """hithere's dumps in a file, hithere-dumps --serve on that file, and Chromium on its page."""

    def __init__(self, test, dump_file, wd):
        self.test = test
        self.err = open(os.path.join(wd, "view.stderr"), "w+b")
        test.addCleanup(self.err.close)
        # The sanitizer build holds freed blocks back (its quarantine, 256 MiB by
        # default), and they count in the process's memory; a small quarantine
        # leaves the viewer's own memory to be measured.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        self.view = subprocess.Popen([DUMPS, "--serve", VIEW, dump_file], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err, env=env)
        test.addCleanup(self.view.wait, 10)
        test.addCleanup(self.view.kill)
        deadline = time.monotonic() + harness.START_TIMEOUT
        while not harness.accepts("127.0.0.1", VIEW_PORT):
            test.assertLess(time.monotonic(), deadline, "the web view does not listen")
            time.sleep(0.05)
        self.browser = DevTools(tempfile.mkdtemp(dir=wd))
        test.addCleanup(self.browser.close)
        self.browser.open(f"http://{VIEW}/")

    def open(self, seq, timeout=10.0):
        got = self.browser.wait(OPEN % {"seq": seq}, lambda v: v is not None, timeout)
        self.test.assertIsNotNone(got, f"entry {seq} never showed its detail")
        return got

    def rss(self):
        with open(f"/proc/{self.view.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS")

    def screenshot(self, name):
        os.makedirs(ARTEFACTS, exist_ok=True)
        shot = os.path.join(ARTEFACTS, name)
        png = base64.b64decode(self.browser.call("Page.captureScreenshot", format="png")["data"])
        with open(shot, "wb") as f:
            f.write(png)
        print(f"screenshot kept: {shot}", file=sys.stderr)

    def heap(self):
        return self.browser.call("Runtime.getHeapUsage")["usedSize"]

    def check_clean(self):
        self.test.assertIsNone(self.view.poll(), "the web view exited")
        self.err.seek(0)
        err = self.err.read()
        for marker in (b"AddressSanitizer", b"runtime error:", b"LeakSanitizer"):
            self.test.assertNotIn(marker, err)


class HostilePageTest(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(chromium(), "Chromium is missing: scripts/install-deps installs it")
        wd = harness.workdir("dumps-hostile")
        self.addCleanup(wd.cleanup)
        self.wd = wd.name
        self.first = os.path.join(self.wd, "first.dumps")
        self.procs = harness.Procs(self.wd)
        self.addCleanup(self.procs.stop_all)
        with open(self.first, "wb"):
            pass
        svc = self.procs.start("hithere-1", ["sh", "-c", f'exec "$0" >> "$1"', BIN, self.first])
        harness.wait_listening(svc, "127.0.0.1", PORT)
        self.names = list(HOSTILE)
        for name in self.names:
            raw = HOSTILE[name].replace(b"MARK", os.path.join(self.wd, "pwned").encode())
            status = send(raw)
            self.assertTrue(status.endswith(b" 200 OK"), f"{name}: {status!r}")
        self.assertEqual(svc.stop(), 0)
        with open(self.first, "rb") as f:
            self.originals = parse_dumps(f.read())
        self.assertEqual(len(self.originals), len(self.names))
        self.page = Page(self, self.first, self.wd)
        rows = self.page.browser.wait("document.querySelectorAll('#list > li.entry').length",
                                      lambda n: n == len(self.names))
        self.assertEqual(rows, len(self.names))

    def entry(self, name):
        return self.page.open(self.names.index(name) + 1)

    def test_hidden_characters_show_as_escapes_everywhere(self):
        shown = {name: self.entry(name) for name in self.names}
        for name, got in shown.items():
            for part in ("row", "line", "body", "dump", "curl", "all"):
                if got[part] is None:
                    continue
                found = HIDDEN.search(got[part])
                self.assertIsNone(found, f"{name}: {part} shows {found and ascii(found.group())} as it is: {got[part][:300]!r}")
            for name_cell, value_cell in got["headers"]:
                self.assertIsNone(HIDDEN.search(name_cell + value_cell), f"{name}: header {name_cell!r}")
            # The command is printable ASCII, a LF between its lines.
            self.assertRegex(got["curl"], r"\A[\x20-\x7e\n]+\Z", name)
        bidi = shown["bidi_target"]
        self.assertEqual(bidi["target"], "/safe\\u202Etxt.exe?k=1")
        self.assertEqual(bidi["line"], "GET /safe\\u202Etxt.exe?k=1 HTTP/1.1")
        self.assertIn("GET /safe\\u202Etxt.exe?k=1 HTTP/1.1\\r\\n\n", bidi["dump"])
        self.assertGreater(bidi["styled"], 0, "the escapes are not styled apart")
        self.page.browser.eval("document.querySelector('#list > li[data-seq=\"1\"]').scrollIntoView()")
        self.page.screenshot("dumps-hostile.png")
        self.assertIn("$(printf '/safe\\342\\200\\256txt.exe?k=1')", bidi["curl"])
        self.assertEqual(shown["c1_and_separator_target"]["line"], "GET /c1\\u0085\\u009Bx?k=\\u2028 HTTP/1.1")
        self.assertEqual(shown["target_not_utf8"]["target"], "/bytes\\xff\\xfe?k=1")
        headers = dict((n, v) for n, v in shown["header_values"]["headers"] if n != "X-Dup")
        self.assertEqual(headers["X-Bidi"], "a\\u202Eb\\u2066c\\u2069d\\u200Fe\\u061C")
        self.assertEqual(headers["X-Sep"], "x\\u2028y\\u2029z")
        self.assertEqual(headers["X-C1"], "\\u0085\\u009F")
        self.assertEqual(headers["X-Bytes"], "\\xff\\xfe<b>")
        self.assertEqual(headers["X-Tab"], "a\\tb")
        self.assertEqual([v for n, v in shown["header_values"]["headers"] if n == "X-Dup"], ["1", "2", "1"])
        # In the body as text LF and TAB stay as layout; everything else hidden is escaped.
        self.assertEqual(shown["controls_body"]["body"],
                         "line1\\r\nline2\\x1b[31m\\u202E\\u2028\\u0085\\x7f\\x00\ttab\n\n")
        self.assertIn("line1\\r\\n\nline2\\x1b[31m\\u202E\\u2028\\u0085\\x7f\\x00\\ttab\\n\n\\n\n",
                      shown["controls_body"]["dump"])
        self.assertIn("\\u0085", shown["controls_body"]["row"])
        # The list row shows the same escapes as the detail.
        self.assertIn("/c1\\u0085\\u009Bx?k=\\u2028", shown["c1_and_separator_target"]["row"])
        # Each entry's download is its exact dump, byte for byte, framing included.
        downloads = []
        for seq in range(1, len(self.names) + 1):
            status, headers, body = harness.get("127.0.0.1", VIEW_PORT, f"/dump?seq={seq}")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Disposition"], f'attachment; filename="request-{seq}.dump"')
            downloads.append(body)
        with open(self.first, "rb") as f:
            self.assertEqual(b"".join(downloads), f.read())
        self.page.check_clean()

    def test_copy_as_curl_sends_the_same_request_under_dash_and_bash(self):
        commands = {name: self.entry(name)["curl"] for name in self.names}
        second = os.path.join(self.wd, "second.dumps")
        with open(second, "wb"):
            pass
        svc = self.procs.start("hithere-2", ["sh", "-c", f'exec "$0" >> "$1"', BIN, second])
        harness.wait_listening(svc, "127.0.0.1", PORT)
        shells = ("dash", "bash")
        for shell in shells:
            for name in self.names:
                p = subprocess.run([shell, "-c", commands[name]], stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=30, cwd=self.wd)
                self.assertEqual(p.returncode, 0, f"{shell}: {name}: {p.stderr.decode(errors='replace')}\n{commands[name]}")
        self.assertEqual(svc.stop(), 0)
        with open(second, "rb") as f:
            again = parse_dumps(f.read())
        self.assertEqual(len(again), len(shells) * len(self.names))
        for k, (shell, name) in enumerate((s, n) for s in shells for n in self.names):
            line, fields, body, framing = again[k]
            want_line, want_fields, want_body, want_framing = self.originals[self.names.index(name)]
            where = f"{shell}: {name}: {commands[name]}"
            self.assertEqual(line, want_line, where)
            self.assertEqual(fields, want_fields, where)
            self.assertEqual(body, want_body, where)
            self.assertEqual(framing, want_framing, where)
        self.assertFalse(os.path.exists(os.path.join(self.wd, "pwned")), "a header value ran as a command")
        self.page.check_clean()


FIELDS = 250_000
HEAVY = 60


class ManyFieldsTest(unittest.TestCase):
    """60 heads of 250,000 empty fields each (a head the service itself accepts:
    about 1 MB on the wire, 1.25 MB in its dump)."""

    def assert_viewer_rss(self, rss):
        # Under ThreadSanitizer every byte has several bytes of shadow beside it, so
        # the viewer's own memory cannot be read off its resident size there.
        if harness.thread_sanitized():
            print(f"viewer RSS {rss / 2**20:.1f} MiB not checked: built with ThreadSanitizer", file=sys.stderr)
            return
        self.assertLess(rss, 128 << 20, "the viewer's RSS")

    def test_heads_of_many_fields_stay_in_bounds(self):
        self.assertIsNotNone(chromium(), "Chromium is missing: scripts/install-deps installs it")
        wd = harness.workdir("dumps-fields")
        self.addCleanup(wd.cleanup)
        one = os.path.join(wd.name, "one.dump")
        procs = harness.Procs(wd.name)
        self.addCleanup(procs.stop_all)
        svc = procs.start("hithere", ["sh", "-c", f'exec "$0" > "$1"', BIN, one])
        harness.wait_listening(svc, "127.0.0.1", PORT)
        status = send(b"GET /many?k=1 HTTP/1.1\r\n" + H + b"a:\r\n" * FIELDS + b"\r\n")
        self.assertTrue(status.endswith(b" 200 OK"), status)
        self.assertEqual(svc.stop(), 0)
        with open(one, "rb") as f:
            dump = f.read()
        self.assertEqual(dump.count(b"\r\nA: "), FIELDS)
        load = os.path.join(wd.name, "load.dumps")
        dumps = [dump.replace(b"/many?k=1 ", f"/many?k={n} ".encode(), 1) for n in range(1, HEAVY + 1)]
        with open(load, "wb") as f:
            f.write(b"".join(dumps))

        page = Page(self, load, wd.name)
        newest = page.browser.wait("(document.querySelector('#list > li.entry') || {dataset: {}}).dataset.seq",
                                   lambda s: s == str(HEAVY), timeout=60.0)
        self.assertEqual(newest, str(HEAVY), "the page never showed the last request")
        time.sleep(1.0)  # the page settles: no poll brings anything new
        heap = page.heap()
        rss = page.rss()
        print(f"{HEAVY} heads of {FIELDS} fields: viewer RSS {rss / 2**20:.1f} MiB, page JS heap {heap / 2**20:.1f} MiB",
              file=sys.stderr)
        self.assertLess(heap, 256 << 20, "the page's JS heap")
        self.assert_viewer_rss(rss)

        # A click on the newest entry shows its detail (timed in the page, from the
        # click to the detail in the document; a generous bound, the suite runs many
        # tests at once).
        timed = page.browser.call("Runtime.evaluate", awaitPromise=True, returnByValue=True, expression="""
          new Promise(done => {
            const li = document.querySelector('#list > li.entry');
            const t0 = performance.now();
            const seen = new MutationObserver(() => {
              if (li.querySelector('.details pre.curl')) { seen.disconnect(); done(performance.now() - t0); }
            });
            seen.observe(li, {childList: true, subtree: true});
            li.querySelector('.row').click();
          })""", timeout=30)["result"]["value"]
        print(f"click to detail: {timed:.1f} ms", file=sys.stderr)
        self.assertLess(timed, 3000)
        got = page.open(HEAVY)
        self.assertEqual(len(got["headers"]), 1000)
        self.assertIn(f"… {FIELDS + 1 - 1000} more header lines: the exact dump has them all", got["notes"])
        self.assertTrue(got["download"].endswith(f"/dump?seq={HEAVY}"), got["download"])
        self.assertLess(page.heap(), 256 << 20)
        page.screenshot("dumps-many-fields.png")

        # The exact dump, as a download, is the dump as the service wrote it.
        status, headers, body = harness.get("127.0.0.1", VIEW_PORT, f"/dump?seq={HEAVY}")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Disposition"], f'attachment; filename="request-{HEAVY}.dump"')
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        self.assertEqual(body, dumps[-1])
        self.assert_viewer_rss(page.rss())
        page.check_clean()


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
