"""The live feed of `hithere-dumps --serve`: /stream answers Server-Sent Events,
one per request as it is read (id: SEQ, data: the row /events gives), resumes
after Last-Event-ID (or ?after=), filters with ?q= as /events does, sends a
keep-alive comment when quiet (HITHERE_DUMPS_KEEPALIVE_MS shortens its 15 s for
the test), passes the same guard as every route, serves a bounded number of
streams at once (503 beyond), and holds a bounded amount for a page that does
not read. The view follows a dump file written here; all traffic is loopback."""

import base64
import json
import os
import re
import socket
import time
import unittest

import service
from service import IO_TIMEOUT, SANITIZER_MARKERS, child_env
from test_dumps_view_guard import View, dump, rss_kib

STREAMS_MOST = 16
BATCH = 50


class Stream:
    """A raw GET of /stream whose chunked body is read as it comes."""

    def __init__(self, view, path="/stream", headers=(), host=None, method="GET", rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(IO_TIMEOUT)
        self.sock.connect((view.connect, view.port))
        host = host if host is not None else f"{view.connect}:{view.port}"
        lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"] + [f"{n}: {v}" for n, v in headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.raw, self.body, self.ended, self.closed = b"", b"", False, False
        self.head = b""

    def close(self):
        self.sock.close()

    def _more(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or self.closed:
            return False
        self.sock.settimeout(left)
        try:
            got = self.sock.recv(65536)
        except (socket.timeout, TimeoutError):
            return False
        if not got:
            self.closed = True
            return False
        self.raw += got
        if not self.head and b"\r\n\r\n" in self.raw:
            self.head, self.raw = self.raw.split(b"\r\n\r\n", 1)
            self.head += b"\r\n"
        if self.head and b"Transfer-Encoding: chunked" in self.head:
            while not self.ended and b"\r\n" in self.raw:
                line, rest = self.raw.split(b"\r\n", 1)
                size = int(line, 16)
                if len(rest) < size + 2:
                    break
                self.body += rest[:size]
                self.raw = rest[size + 2:]
                self.ended = size == 0
        elif self.head:
            self.body += self.raw
            self.raw = b""
            length = re.search(rb"\r\nContent-Length: (\d+)\r\n", self.head)
            self.ended = length is not None and len(self.body) >= int(length.group(1))
        return True

    def status(self, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not self.head and self._more(deadline):
            pass
        return int(self.head.split(b" ", 2)[1]) if self.head else None

    def wait(self, predicate, timeout=IO_TIMEOUT):
        """Reads until predicate(self) holds (True) or timeout passes (False)."""
        deadline = time.monotonic() + timeout
        while not predicate(self):
            if not self._more(deadline):
                return predicate(self)
        return True

    def blocks(self):
        """The whole event blocks so far: lists of (field, value), comments as ("", text)."""
        out = []
        for block in self.body.split(b"\n\n")[:-1]:
            fields = []
            for line in block.split(b"\n"):
                if line.startswith(b":"):
                    fields.append(("", line[1:].strip().decode()))
                elif line:
                    name, _, value = line.partition(b":")
                    fields.append((name.decode(), value[1:].decode() if value.startswith(b" ") else value.decode()))
            out.append(fields)
        return out

    def events(self, kind="message"):
        """The data of every event of a kind, parsed as JSON, with its id."""
        out = []
        for fields in self.blocks():
            f = dict(fields)
            if "data" in f and f.get("event", "message") == kind:
                out.append((f.get("id"), json.loads(f["data"])))
        return out

    def seqs(self):
        return [data["seq"] for _, data in self.events()]

    def comments(self):
        return [v for fields in self.blocks() for n, v in fields if n == ""]


def target_of(row):
    return base64.b64decode(row["head"]).split(b" ")[1].decode()


class StreamTest(unittest.TestCase):
    def follow(self, count=2, extra_env=None, host="127.0.0.1"):
        """A view following a log of count GETs (/r1.../rN); the log's path."""
        self.log = service.log_file(self, b"".join(dump("GET", f"/r{i}") for i in range(1, count + 1)))
        env = child_env()
        env.update(extra_env or {})
        self.view = View(self, host, self.log, "--follow", env=env)
        if count:
            self.view.wait_loaded(count, self)
        return self.view

    def append(self, *dumps):
        with open(self.log, "ab") as f:
            f.write(b"".join(dumps))

    def stream(self, path="/stream", headers=(), **kw):
        s = Stream(self.view, path, list(headers) + self.view.auth(), **kw)
        self.addCleanup(s.close)
        return s

    def info(self):
        _, _, body = self.view.request("/info", self.view.auth())
        return json.loads(body)

    def assertClean(self):
        self.view.stop()
        err = self.view.stderr()
        for marker in SANITIZER_MARKERS + (b"ThreadSanitizer",):
            self.assertNotIn(marker, err)

    def test_pushes_each_new_request_as_an_event(self):
        self.follow(2)
        s = self.stream()
        self.assertEqual(s.status(), 200)
        self.assertIn(b"Content-Type: text/event-stream\r\n", s.head)
        self.assertIn(b"Transfer-Encoding: chunked\r\n", s.head)
        self.assertTrue(s.wait(lambda s: len(s.seqs()) == 2), s.body)
        first = s.blocks()[0]
        self.assertIn(("retry", "500"), first)
        self.assertIn(("event", "hello"), first)
        # The rows are those /events gives.
        _, _, polled = self.view.request("/events?after=0")
        self.assertEqual([data for _, data in s.events()], json.loads(polled)["requests"])
        self.assertEqual([i for i, _ in s.events()], ["1", "2"])
        for n in (3, 4, 5):
            self.append(dump("GET", f"/r{n}"))
            self.assertTrue(s.wait(lambda s: n in s.seqs(), 3), s.body)
        self.assertEqual(s.seqs(), [1, 2, 3, 4, 5])
        self.assertFalse(s.closed)
        self.assertClean()

    def test_resumes_after_the_last_event_it_names(self):
        self.follow(4)
        cases = [
            ("nothing named", "/stream", [], [1, 2, 3, 4]),
            ("Last-Event-ID", "/stream", [("Last-Event-ID", "2")], [3, 4]),
            ("after in the address", "/stream?after=3", [], [4]),
            ("Last-Event-ID over the address", "/stream?after=1", [("Last-Event-ID", "3")], [4]),
            ("past the newest", "/stream", [("Last-Event-ID", "4")], []),
        ]
        for name, path, headers, want in cases:
            with self.subTest(name):
                s = self.stream(path, headers)
                self.assertTrue(s.wait(lambda s: s.events("hello")), s.body)
                # What is kept comes at once, in one batch behind the hello.
                s.wait(lambda s: len(s.seqs()) >= len(want), 2)
                self.assertEqual(s.seqs(), want)
                s.close()
        self.assertClean()

    def test_filter_applies_on_the_view(self):
        self.follow(0)
        self.append(dump("GET", "/r1"), dump("POST", "/api?echostr=a", body=b"x"), dump("GET", "/api?echostr=b"))
        self.view.wait_loaded(3, self)
        cases = [("path:/api", [2, 3]), ("method:POST", [2]), ("-path:/api", [1]), ("nothing-matches", [])]
        for q, want in cases:
            with self.subTest(q):
                s = self.stream("/stream?q=" + q.replace(":", "%3A"))
                self.assertTrue(s.wait(lambda s: s.events("hello")))
                s.wait(lambda s: len(s.seqs()) >= len(want), 2)
                self.assertEqual(s.seqs(), want)
                s.close()
        self.assertClean()

    def test_a_flood_is_skipped_to_its_newest_requests(self):
        self.follow(BATCH + 70)
        s = self.stream()
        self.assertTrue(s.wait(lambda s: len(s.seqs()) == BATCH), s.body[-300:])
        self.assertEqual(s.events("skipped"), [(None, {"skipped": 70})])
        self.assertEqual(s.seqs(), list(range(71, BATCH + 71)))
        self.assertClean()

    def test_a_quiet_stream_sends_keep_alive_comments(self):
        self.follow(1, {"HITHERE_DUMPS_KEEPALIVE_MS": "200"})
        s = self.stream("/stream", [("Last-Event-ID", "1")])
        start = time.monotonic()
        self.assertTrue(s.wait(lambda s: s.comments().count("keep-alive") >= 3, 5), s.body)
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        self.assertEqual(s.seqs(), [])
        # A request that comes still shows at once.
        self.append(dump("GET", "/r2"))
        self.assertTrue(s.wait(lambda s: s.seqs() == [2], 3), s.body)
        self.assertClean()

    def test_the_default_keep_alive_waits_15_seconds(self):
        self.follow(1)
        s = self.stream("/stream", [("Last-Event-ID", "1")])
        self.assertFalse(s.wait(lambda s: "keep-alive" in s.comments(), 2), s.body)
        self.assertTrue(s.wait(lambda s: "keep-alive" in s.comments(), 16), s.body)
        self.assertClean()

    def test_the_guard_applies(self):
        self.follow(1)
        cases = [
            ("another site", [("Sec-Fetch-Site", "cross-site")], None, "GET", 403),
            ("another origin", [("Origin", "http://evil.example")], None, "GET", 403),
            ("a foreign host name", [], "evil.example", "GET", 403),
            ("another method", [], None, "POST", 405),
        ]
        for name, headers, host, method, want in cases:
            with self.subTest(name):
                s = self.stream("/stream", headers, host=host, method=method)
                self.assertEqual(s.status(), want)
                s.wait(lambda s: s.ended, 3)
                self.assertNotIn(b"data:", s.body)
                s.close()
        self.assertEqual(self.info()["streams"], 0)
        self.assertClean()

    def test_off_loopback_the_stream_needs_the_token(self):
        self.follow(1, host="0.0.0.0")
        self.assertIsNotNone(self.view.token)
        s = Stream(self.view, "/stream")
        self.addCleanup(s.close)
        self.assertEqual(s.status(), 403)
        s = self.stream()
        self.assertEqual(s.status(), 200)
        self.assertTrue(s.wait(lambda s: s.seqs() == [1]), s.body)
        self.assertClean()

    def test_streams_are_capped_and_a_closed_one_frees_its_place(self):
        self.follow(1)
        open_ = [self.stream() for _ in range(STREAMS_MOST)]
        for s in open_:
            self.assertEqual(s.status(), 200)
            self.assertTrue(s.wait(lambda s: s.seqs() == [1]))
        self.assertEqual(self.info()["streams"], STREAMS_MOST)
        refused = self.stream()
        self.assertEqual(refused.status(), 503)
        self.assertTrue(refused.wait(lambda s: s.ended))
        self.assertIn(b"too many pages", refused.body)
        # The page went away: its handler sees the close and lets go of its place.
        open_[0].close()
        deadline = time.monotonic() + 3
        while self.info()["streams"] == STREAMS_MOST and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.info()["streams"], STREAMS_MOST - 1)
        again = self.stream()
        self.assertEqual(again.status(), 200)
        for s in open_[1:] + [again]:
            s.close()
        deadline = time.monotonic() + 3
        while self.info()["streams"] > 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.info()["streams"], 0)
        self.assertClean()

    def test_a_page_that_does_not_read_holds_a_bounded_amount(self):
        # Freed memory goes back at once under ASan too, so that the view's RSS
        # shows what it holds.
        env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))}
        self.follow(1, env)
        s = self.stream(rcvbuf=4096)
        self.assertEqual(s.status(), 200)
        self.assertTrue(s.wait(lambda s: s.seqs() == [1]))
        rss_before = rss_kib(self.view.pid)
        # 10,000 requests of 4 KiB heads: rows of about 5.6 KiB each, 56 MiB of
        # events in all, which a page that reads nothing leaves unsent; the
        # view keeps the last 2,000 requests (about 18 MiB).
        filler = b"a" * 4000
        for part in range(20):
            self.append(*(dump("GET", f"/f{part}-{i}", [("X-Fill", filler)]) for i in range(500)))
        self.view.wait_loaded(10001, self)
        time.sleep(0.5)
        grown = rss_kib(self.view.pid) - rss_before
        self.assertLess(grown, 40 * 1024, f"the view grew {grown} KiB")
        # Read at last: the page gets the newest, and a note of what it missed.
        self.assertTrue(s.wait(lambda s: 10001 in s.seqs(), 20), s.body[-200:])
        self.assertTrue(s.events("skipped"), "no skipped event")
        self.assertLess(len(s.seqs()), 2000)
        self.assertClean()

if __name__ == "__main__":
    unittest.main()
