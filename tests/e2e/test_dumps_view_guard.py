"""The guard of `hithere-dumps --serve`, over raw HTTP: every endpoint refuses a
request from another site (Sec-Fetch-Site, Origin) and one that names the view
by a foreign Host, before any work; every answer carries
Cross-Origin-Resource-Policy; off loopback every endpoint wants the access token
that the banner prints (once, in a ready URL), which the page's address turns
into an HttpOnly, SameSite=Strict cookie. /export names each request once, at
most 2,000, and streams its answer: the viewer's memory stays low whatever the
URL asks. The view is fed a dump file written here; all traffic goes to
loopback (a view listening on 0.0.0.0 is reached over 127.0.0.1)."""

import http.client
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

import service
from service import BIN, IO_TIMEOUT, SANITIZER_MARKERS, child_env, proc_line_words

DUMPS = os.environ.get("HITHERE_DUMPS_BIN", os.path.join(os.path.dirname(BIN), "hithere-dumps"))
MIB = 1 << 20
BANNER = re.compile(rb"web view on http://([^/ ]+):(\d+)/(\?token=([0-9a-f]+))? ")
SECRET = b"s3cret-of-a-client"
BODY_KEPT = 256 << 10

# Every endpoint of the view, and one path it does not serve.
ENDPOINTS = ["/", "/app.js", "/app.css", "/info", "/events?after=0", "/export?seq=1,2", "/har?seq=1,2",
             "/curl?seq=1", "/nothing"]


def dump(method, target, fields=(), body=b""):
    """One request as hithere dumps it."""
    head = f"{method} {target} HTTP/1.1\r\nHost: h\r\n".encode()
    for name, value in fields:
        head += name.encode() + b": " + value + b"\r\n"
    if body:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body + b"\n\n"


def free_port(host):
    """A port free on host now (the test has its network namespace to itself)."""
    family = socket.AF_INET6 if host.startswith("[") else socket.AF_INET
    name = host.strip("[]").replace("localhost", "127.0.0.1")
    with socket.socket(family) as s:
        s.bind((name, 0))
        return s.getsockname()[1]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def rss_kib(pid, field="VmRSS:"):
    return int(proc_line_words(pid, "status", field)[0])


def read_after_a_stall(case, view, request):
    """Sends request to the view, reads the first bytes of its 200 answer, then
    nothing for a second, then the rest (within 60 s). Gives the view's RSS
    before and while stalled, its peak (KiB), and the whole answer."""
    before = rss_kib(view.pid)
    with socket.create_connection(("127.0.0.1", view.port), timeout=IO_TIMEOUT) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        s.sendall(request)
        first = s.recv(64 << 10)
        case.assertTrue(first.startswith(b"HTTP/1.1 200 "), first[:100])
        time.sleep(1.0)
        stalled = rss_kib(view.pid)
        received = [first]
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            received.append(chunk)
    answer = b"".join(received)
    peak = rss_kib(view.pid, "VmHWM:")
    print(f"\nRSS {before} KiB before, {stalled} KiB with the reader stalled, peak {peak} KiB "
          f"(answer {len(answer) >> 20} MiB)")
    return before, stalled, peak, answer


class View:
    """hithere-dumps --serve ADDRESS [extra...] LOG, with its banner read."""

    def __init__(self, case, host, log, *extra, port=None, connect="127.0.0.1", env=None):
        self.connect = connect
        port = free_port(host) if port is None else port
        self.err, self.out = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        case.addCleanup(self.err.close)
        case.addCleanup(self.out.close)
        self.proc = subprocess.Popen([DUMPS, "--serve", f"{host}:{port}", *extra, log], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err, env=env or child_env())
        case.addCleanup(self.stop)
        deadline = time.monotonic() + service.START_TIMEOUT
        while b"web view on" not in self.stderr():
            case.assertIsNone(self.proc.poll(), self.stderr())
            case.assertLess(time.monotonic(), deadline, "no banner")
            time.sleep(0.02)
        found = BANNER.search(self.stderr())
        self.banner_host = found.group(1).decode() if found else None
        self.port = int(found.group(2)) if found else port
        self.token = found.group(4).decode() if found and found.group(4) else None
        self.pid = self.proc.pid

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def request(self, path, headers=(), host=None, method="GET"):
        """(status, headers, body) of one request over loopback."""
        c = http.client.HTTPConnection(self.connect, self.port, timeout=IO_TIMEOUT)
        try:
            c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            c.putheader("Host", host if host is not None else f"{self.connect}:{self.port}")
            for name, value in headers:
                c.putheader(name, value)
            c.endheaders()
            r = c.getresponse()
            return r.status, r.headers, r.read()
        finally:
            c.close()

    def wait_loaded(self, seq, case):
        """Waits until the view holds the request seq."""
        deadline = time.monotonic() + IO_TIMEOUT
        while time.monotonic() < deadline:
            status, _, body = self.request(f"/export?seq={seq}", self.auth())
            if status == 200 and body:
                return
            time.sleep(0.05)
        case.fail(f"the view never held request {seq}")

    def auth(self):
        return [("Cookie", f"hithere-dumps-token-{self.port}={self.token}")] if self.token else []


class ViewGuardTest(unittest.TestCase):
    def small_log(self):
        return service.log_file(self, dump("GET", "/World?k=hi", [("X-Secret", SECRET)])
                                + dump("POST", "/api?echostr=x", [("Content-Type", b"application/octet-stream")],
                                       b"\xff\xfe" + SECRET))

    def assertClean(self, view):
        view.stop()
        err = view.stderr()
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err)

    def test_other_sites_are_refused_on_every_endpoint_before_any_work(self):
        view = View(self, "127.0.0.1", self.small_log())
        view.wait_loaded(2, self)
        own = f"http://127.0.0.1:{view.port}"
        refused = [
            [("Sec-Fetch-Site", "cross-site")],
            [("Sec-Fetch-Site", "same-site")],
            [("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Site", "cross-site")],
            [("Origin", "http://127.0.0.1:1")],
            [("Origin", "http://evil.example")],
            [("Origin", "null")],
            [("Origin", own), ("Sec-Fetch-Site", "cross-site")],
            # A cross-site frame or fetch of the page itself.
            [("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Mode", "navigate"), ("Sec-Fetch-Dest", "iframe")],
            [("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Mode", "no-cors"), ("Sec-Fetch-Dest", "image")],
        ]
        for path in ENDPOINTS:
            for headers in refused:
                with self.subTest(path=path, headers=headers):
                    status, fields, body = view.request(path, headers)
                    self.assertEqual(status, 403, body)
                    self.assertEqual(fields["Cross-Origin-Resource-Policy"], "same-origin")
                    self.assertIn(b"another site", body)
                    self.assertNotIn(SECRET, body)
        # The view's own pages, a typed address, and clients that are no browser.
        allowed = [[], [("Sec-Fetch-Site", "same-origin")], [("Sec-Fetch-Site", "none")], [("Origin", own)],
                   [("Origin", own.upper())]]
        for path in ENDPOINTS:
            for headers in allowed:
                with self.subTest(path=path, headers=headers):
                    status, fields, _ = view.request(path, headers)
                    self.assertEqual(status, 404 if path == "/nothing" else 200)
                    self.assertEqual(fields["Cross-Origin-Resource-Policy"], "same-origin")
        # A link from another site may open the page (it holds no request), nothing else.
        navigation = [("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Mode", "navigate"), ("Sec-Fetch-Dest", "document")]
        for path in ENDPOINTS:
            with self.subTest(path=path, navigation=True):
                status, _, body = view.request(path, navigation)
                self.assertEqual(status, 200 if path == "/" else 403)
                self.assertNotIn(SECRET, body)
        self.assertClean(view)

    def test_every_answer_carries_cross_origin_resource_policy(self):
        view = View(self, "127.0.0.1", self.small_log())
        view.wait_loaded(2, self)
        cases = [("GET", "/", {}, 200), ("HEAD", "/export?seq=1", {}, 200), ("GET", "/nothing", {}, 404),
                 ("POST", "/events", {}, 405), ("GET", "/", {"host": "evil.example"}, 403),
                 ("GET", "/export?seq=" + ",".join(map(str, range(1, 2002))), {}, 400)]
        for method, path, extra, want in cases:
            with self.subTest(method=method, path=path[:30]):
                status, fields, _ = view.request(path, method=method, **extra)
                self.assertEqual(status, want)
                self.assertEqual(fields["Cross-Origin-Resource-Policy"], "same-origin")
        self.assertClean(view)

    def test_export_names_each_request_once_and_at_most_2000(self):
        view = View(self, "127.0.0.1", self.small_log())
        view.wait_loaded(2, self)
        status, _, body = view.request("/export?seq=2,1,1,2,x,,1,99,2")
        self.assertEqual(status, 200)
        self.assertEqual([line.split(b",", 1)[0] for line in body.splitlines()], [b'{"seq":2', b'{"seq":1'])
        # The cap counts requests named, not repeats; past it, a 400 that says why.
        for listed, want in [(range(1, 2001), 200), (list(range(1, 2001)) + [1, 2] * 500, 200),
                             (range(1, 2002), 400)]:
            with self.subTest(named=len(listed)):
                status, _, body = view.request("/export?seq=" + ",".join(map(str, listed)))
                self.assertEqual(status, want, body[:200])
                if want == 400:
                    self.assertEqual(body, b"400 Bad Request: an export names at most 2000 requests\n")
                else:
                    self.assertEqual(len(body.splitlines()), 2)
        self.assertClean(view)

    def test_repeated_numbers_cost_one_entry(self):
        """The reported URL: 400 repeats of one 256 KiB request (811 bytes of URL)."""
        view = View(self, "127.0.0.1", service.log_file(self, dump("POST", "/big", [], b"a" * BODY_KEPT)))
        view.wait_loaded(1, self)
        before = rss_kib(view.pid)
        url = "/export?seq=" + ",".join(["1"] * 400)
        self.assertEqual(len(url), 811)
        for _ in range(3):
            status, _, body = view.request(url)
            self.assertEqual(status, 200)
            self.assertEqual(body.count(b"\n"), 1)
            self.assertLess(len(body), BODY_KEPT + 4096)
        peak = rss_kib(view.pid, "VmHWM:")
        print(f"\nRSS before {before} KiB, peak after 3 exports of the 811-byte URL {peak} KiB")
        self.assertLess(peak, 128 * 1024)
        self.assertClean(view)

    def test_export_is_streamed_to_a_slow_reader(self):
        count = 160
        data = b"".join(dump("POST", f"/up/{n}", [], bytes([65 + n % 26]) * BODY_KEPT) for n in range(count))
        # The sanitizer build holds freed blocks back (its quarantine, 256 MiB by
        # default) and they count in the process's memory: 40 MiB sent through the
        # server layer's buffers would show as up to that much more. A small
        # quarantine shows the viewer's own memory.
        env = child_env()
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        view = View(self, "127.0.0.1", service.log_file(self, data), env=env)
        view.wait_loaded(count, self)
        request = (f"GET /export?seq={','.join(map(str, range(1, count + 1)))} HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{view.port}\r\nConnection: close\r\n\r\n").encode()
        # The client reads nothing for a while: the view waits with one request's
        # line in hand, not the whole answer.
        before, stalled, peak, answer = read_after_a_stall(self, view, request)
        self.assertTrue(answer.endswith(b"0\r\n\r\n"), answer[-100:])
        self.assertEqual(answer.count(b'{"seq":'), count)
        self.assertLess(stalled - before, 16 * 1024)
        self.assertLess(peak, 128 * 1024)
        self.assertClean(view)

    def test_foreign_host_names_are_refused_on_and_off_loopback(self):
        log = self.small_log()
        for address, extra in [("127.0.0.1", []), ("0.0.0.0", []), ("127.0.0.2", ["--allow-host", "View.Test"]),
                               ("0.0.0.0", ["--allow-host", "view.test"])]:
            view = View(self, address, log, *extra, connect="127.0.0.2" if address == "127.0.0.2" else "127.0.0.1")
            view.wait_loaded(2, self)
            port = view.port
            hosts = {f"127.0.0.1:{port}": 200, f"localhost:{port}": 200, "LOCALHOST": 200, f"[::1]:{port}": 200,
                     f"10.1.2.3:{port}": 200, f"evil.example:{port}": 403, "evil.example": 403,
                     f"localhost.evil.example:{port}": 403, f"127.0.0.1.evil.example:{port}": 403,
                     f"view.test:{port}": 200 if extra else 403, f"other.test:{port}": 403}
            for path in ENDPOINTS:
                for host, want in hosts.items():
                    with self.subTest(address=address, extra=extra, path=path, host=host):
                        status, fields, body = view.request(path, view.auth(), host=host)
                        self.assertEqual(status, 404 if want == 200 and path == "/nothing" else want, body[:200])
                        self.assertEqual(fields["Cross-Origin-Resource-Policy"], "same-origin")
                        if want == 403:
                            self.assertIn(b"--allow-host", body)
                            self.assertNotIn(SECRET, body)
            self.assertClean(view)

    def test_off_loopback_every_endpoint_needs_the_token(self):
        view = View(self, "0.0.0.0", self.small_log())
        err = view.stderr()
        self.assertIsNotNone(view.token, err)
        self.assertGreaterEqual(len(view.token), 32)
        self.assertEqual(view.banner_host, "127.0.0.1")
        self.assertIn(b"NOT loopback", err)
        self.assertIn(b"secrets included", err)
        self.assertIn(f"listening on 0.0.0.0:{view.port}".encode(), err)
        token, cookie = view.token, f"hithere-dumps-token-{view.port}"
        wrong = ("0" if token[0] != "0" else "1") + token[1:]
        refused = [[], [("Cookie", f"{cookie}={wrong}")], [("Cookie", f"{cookie}={token[:-1]}")],
                   [("Cookie", f"other={token}")], [("Cookie", f"hithere-dumps-token-{view.port + 1}={token}")]]
        for path in ENDPOINTS:
            for headers in refused:
                with self.subTest(path=path, headers=headers):
                    status, fields, body = view.request(path, headers)
                    self.assertEqual(status, 403)
                    self.assertIn(b"access token", body)
                    self.assertNotIn(SECRET, body)
                    self.assertNotIn(token.encode(), body)
                    self.assertEqual(fields["Cross-Origin-Resource-Policy"], "same-origin")
            with self.subTest(path=path, query="wrong"):
                sep = "&" if "?" in path else "?"
                self.assertEqual(view.request(f"{path}{sep}token={wrong}")[0], 403)

        # The ready URL: the page takes the token, sets the cookie and drops it from the address.
        status, fields, _ = view.request(f"/?token={token}", [("Sec-Fetch-Site", "none")])
        self.assertEqual(status, 303)
        self.assertEqual(fields["Location"], "/")
        parts = [p.strip() for p in fields["Set-Cookie"].split(";")]
        self.assertEqual(parts[0], f"{cookie}={token}")
        self.assertIn("HttpOnly", parts)
        self.assertIn("SameSite=Strict", parts)
        self.assertIn("Path=/", parts)
        for path in ENDPOINTS:
            for headers in [[("Cookie", f"a=b; {cookie}={token}; c=d")], [("Cookie", f"{cookie}={token}")]]:
                with self.subTest(path=path, cookie=True):
                    status, _, body = view.request(path, headers)
                    self.assertEqual(status, 404 if path == "/nothing" else 200)
            # The token in the query serves a script as well.
            sep = "&" if "?" in path else "?"
            if path != "/":
                self.assertEqual(view.request(f"{path}{sep}token={token}")[0], 404 if path == "/nothing" else 200)
        status, _, body = view.request("/export?seq=1", [("Cookie", f"{cookie}={token}")])
        self.assertIn(SECRET, body)
        # The token is shown once, in the banner, and nowhere else.
        self.assertClean(view)
        self.assertEqual(view.stderr().count(token.encode()), 1)
        self.assertNotIn(token.encode(), view.stdout())

    def test_loopback_needs_no_token(self):
        for address in ["127.0.0.1", "localhost", "127.0.0.2", "[::1]"]:
            with self.subTest(address=address):
                if address == "[::1]" and not ipv6_loopback():
                    continue
                view = View(self, address, self.small_log())
                self.assertIsNone(view.token)
                self.assertIn(b"loopback only", view.stderr())
                self.assertIn(b"secrets included", view.stderr())
                self.assertNotIn(b"token", view.stderr())
                view.stop()

    def test_localhost_listens_and_the_banner_names_the_real_port(self):
        view = View(self, "localhost", self.small_log(), port=0)
        self.assertEqual(view.banner_host, "localhost")
        self.assertNotEqual(view.port, 0)
        status, _, body = view.request("/info", host=f"localhost:{view.port}")
        self.assertEqual(status, 200)
        self.assertIn(f'"address":"localhost:{view.port}","loopback":true'.encode(), body)
        self.assertClean(view)

    def test_a_port_out_of_range_is_refused(self):
        for address in ["127.0.0.1:99999", "127.0.0.1:65536", "[::1]:100000"]:
            with self.subTest(address=address):
                p = subprocess.run([DUMPS, "--serve", address, "/dev/null"], capture_output=True, timeout=10,
                                   stdin=subprocess.DEVNULL, env=child_env())
                self.assertIn(p.returncode, (2, 5), p.stderr)
                self.assertIn(b"port", p.stderr)


if __name__ == "__main__":
    unittest.main()
