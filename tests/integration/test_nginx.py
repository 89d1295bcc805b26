"""hithere behind Debian's nginx with deploy/nginx/hithere.conf, set up as the
README says on a copy of Debian's own /etc/nginx (its default site enabled), end
to end through the proxy: the default site still answers, answers byte for byte,
uploads streamed, 100-continue, an aborted request, and the forwarding fields in
every dump."""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

import harness
from harness import BIN, PORT, SOURCE_DIR

sys.path.insert(0, os.path.join(harness.HERE, "..", "e2e"))
from service import expected_dump  # noqa: E402

PROXY = ("127.0.0.1", 8080)
README = os.path.join(SOURCE_DIR, "README.md")


def readme_nginx_steps():
    """The commands of the README's first sh block under "## Behind nginx"."""
    with open(README) as f:
        text = f.read()
    section = text[text.index("## Behind nginx"):]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    return [line for line in block.splitlines() if line.strip() and not line.startswith("#")]


def nginx_error_log():
    with open("/var/log/nginx/error.log", "rb") as f:
        return f.read()


def stock_nginx_layout(wd):
    """Debian's /etc/nginx as the package leaves it, with only its default site
    enabled, mounted over /etc/nginx in this test's own mount namespace; nginx's
    logs and state folders get scratch copies too."""
    etc = os.path.join(wd, "etc-nginx")
    shutil.copytree("/etc/nginx", etc, symlinks=True)
    enabled = os.path.join(etc, "sites-enabled")
    for name in os.listdir(enabled):
        os.unlink(os.path.join(enabled, name))
    os.symlink("/etc/nginx/sites-available/default", os.path.join(enabled, "default"))
    with open(os.path.join(etc, "nginx.conf")) as f:
        assert "include /etc/nginx/sites-enabled/*;" in f.read(), "not Debian's nginx.conf"
    harness.run(["mount", "--bind", etc, "/etc/nginx"])
    for d in ("/var/log/nginx", "/var/lib/nginx"):
        scratch = os.path.join(wd, d.strip("/").replace("/", "-"))
        os.makedirs(scratch)
        if os.path.isdir(d):
            harness.run(["mount", "--bind", scratch, d])
FORWARDED = [("X-Forwarded-For", "127.0.0.1"), ("X-Forwarded-Proto", "http"), ("X-Real-Ip", "127.0.0.1")]
ABORT = re.compile(rb"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:(\d+): "
                   rb"runtime error: index out of range$")


class Client:
    """One keep-alive connection to nginx that reads whole answers (Content-Length framed)."""

    def __init__(self):
        self.sock = socket.create_connection(PROXY, timeout=harness.IO_TIMEOUT)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError(f"nginx closed the connection; unread: {self.buf!r}")
        self.buf += chunk

    def answer(self):
        """(status line, head fields dict, body) of the next answer."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        n = int(fields.get("content-length", "0"))
        while len(self.buf) < n:
            self._fill()
        body, self.buf = self.buf[:n], self.buf[n:]
        return lines[0], fields, body


def head(method, target, host, *fields):
    lines = [f"{method} {target} HTTP/1.1", f"Host: {host}", *(f"{n}: {v}" for n, v in fields)]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class BehindNginxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._wd = harness.workdir("nginx")
        cls.addClassCleanup(cls._wd.cleanup)
        cls.procs = harness.Procs(cls._wd.name)
        cls.addClassCleanup(cls.procs.stop_all)
        cls.svc = cls.procs.start("hithere", [BIN])
        harness.wait_listening(cls.svc, "127.0.0.1", PORT)
        stock_nginx_layout(cls._wd.name)
        # Debian's nginx as its service runs it, with the default site only.
        # (Its error log also takes warnings, which the tests read.)
        cls.nginx = cls.procs.start(
            "nginx", [harness.NGINX, "-g", "daemon off; error_log /var/log/nginx/error.log info;"])
        harness.wait_listening(cls.nginx, "127.0.0.1", 80)
        deadline = time.monotonic() + harness.START_TIMEOUT
        while not os.path.exists("/run/nginx.pid") and time.monotonic() < deadline:
            time.sleep(0.05)
        # The README's steps, word for word (as root here, so without sudo).
        cls.steps = []
        for line in readme_nginx_steps():
            cmd = line.removeprefix("sudo ")
            p = subprocess.run(["sh", "-c", cmd], cwd=SOURCE_DIR, capture_output=True, timeout=60)
            cls.steps.append((cmd, p))
            if p.returncode != 0:
                raise AssertionError(f"README step {line!r} failed ({p.returncode}):\n"
                                     + (p.stdout + p.stderr).decode(errors="replace"))
        harness.wait_listening(cls.nginx, *PROXY)

    def setUp(self):
        self.assertTrue(self.svc.running(), "hithere is not running")
        self.assertTrue(self.nginx.running(), "nginx is not running")
        self.out_mark = len(self.svc.stdout())
        self.err_mark = len(self.svc.stderr())
        self.client = Client()
        self.addCleanup(self.client.close)

    def tearDown(self):
        harness.no_sanitizer_report(self, self.svc)

    def dumps(self, want):
        """Waits for `want` bytes of new standard output and returns what came."""
        read = lambda: self.svc.stdout()[self.out_mark:]  # noqa: E731
        return harness.wait_for(read, lambda d: len(d) >= len(want))

    def new_stderr(self):
        return self.svc.stderr()[self.err_mark:]

    def test_readme_steps_work_beside_the_default_site(self):
        for cmd, p in self.steps:
            output = (p.stdout + p.stderr).decode(errors="replace")
            self.assertNotIn("conflicting server name", output, cmd)
            if cmd.startswith("curl"):
                self.assertEqual(p.stdout, b"through nginx")
        self.assertNotIn(b"conflicting server name", nginx_error_log())
        # Debian's default site still answers on port 80.
        status, _, body = harness.get("127.0.0.1", 80, "/")
        self.assertEqual(status, 200)
        self.assertIn(b"Welcome to nginx", body)

    def test_greeting_and_api_with_forwarding_fields(self):
        self.client.send(head("GET", "/World?k=hi", "shop.test"))
        status, fields, body = self.client.answer()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, b"Hi there, I love World!<br>k => [hi]hi")
        self.assertEqual(fields["content-type"], "text/plain; charset=utf-8")

        self.client.send(head("GET", "/api?echostr=through%20nginx", "shop.test", ("Accept", "*/*")))
        status, fields, body = self.client.answer()
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"through nginx"))
        self.assertEqual(fields["x-content-type-options"], "nosniff")

        want = (expected_dump("GET /World?k=hi HTTP/1.1", [("Host", "shop.test"), *FORWARDED])
                + expected_dump("GET /api?echostr=through%20nginx HTTP/1.1",
                                [("Host", "shop.test"), ("Accept", "*/*"), *FORWARDED]))
        self.assertEqual(self.dumps(want), want)

    def test_large_post_streams_through(self):
        body = bytes(range(256)) * (3 * 1024 * 1024 // 256)
        self.client.send(head("POST", "/api?echostr=big", "shop.test", ("Content-Length", len(body)),
                              ("Content-Type", "application/octet-stream")) + body)
        status, _, answer = self.client.answer()
        self.assertEqual((status, answer), ("HTTP/1.1 200 OK", b"big"))
        want = expected_dump("POST /api?echostr=big HTTP/1.1",
                             [("Host", "shop.test"), ("Content-Length", str(len(body))),
                              ("Content-Type", "application/octet-stream"), *FORWARDED], body)
        self.assertEqual(self.dumps(want), want)
        # Buffered, nginx would have written the body to a temporary file and said so.
        self.assertNotIn(b"buffered to a temporary file", nginx_error_log())

    def test_chunked_upload_stays_chunked(self):
        pieces = [b"a" * 10, b"b" * 40000, b"c" * 3, b"d" * 70000]
        wire = head("POST", "/api?echostr=chunked", "shop.test", ("Transfer-Encoding", "chunked"))
        wire += b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in pieces) + b"0\r\n\r\n"
        self.client.send(wire)
        status, _, answer = self.client.answer()
        self.assertEqual((status, answer), ("HTTP/1.1 200 OK", b"chunked"))
        want = expected_dump("POST /api?echostr=chunked HTTP/1.1", [("Host", "shop.test"), *FORWARDED],
                             b"".join(pieces), chunked=True)
        self.assertEqual(self.dumps(want), want)
        self.assertNotIn(b"buffered to a temporary file", nginx_error_log())

    def test_expect_100_continue(self):
        self.client.send(head("POST", "/api?echostr=expect", "shop.test", ("Content-Length", "5"),
                              ("Expect", "100-continue")))
        # The interim answer comes before any body byte is sent.
        while b"\r\n\r\n" not in self.client.buf:
            self.client._fill()
        self.assertTrue(self.client.buf.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), self.client.buf)
        self.client.buf = self.client.buf[len(b"HTTP/1.1 100 Continue\r\n\r\n"):]
        self.client.send(b"hello")
        status, _, answer = self.client.answer()
        self.assertEqual((status, answer), ("HTTP/1.1 200 OK", b"expect"))
        # nginx answers the expectation itself and forwards the body without the field.
        want = expected_dump("POST /api?echostr=expect HTTP/1.1",
                             [("Host", "shop.test"), ("Content-Length", "5"), *FORWARDED], b"hello")
        self.assertEqual(self.dumps(want), want)

    def test_request_without_k_gets_502_and_service_goes_on(self):
        # A first request leaves a kept-alive upstream connection in this client's nginx worker.
        self.client.send(head("GET", "/api?echostr=warm", "shop.test"))
        self.assertEqual(self.client.answer()[2], b"warm")
        self.out_mark = len(self.dumps(expected_dump("GET /api?echostr=warm HTTP/1.1",
                                                     [("Host", "shop.test"), *FORWARDED]))) + self.out_mark

        self.client.send(head("GET", "/", "shop.test"))
        status, fields, body = self.client.answer()
        self.assertEqual(status, "HTTP/1.1 502 Bad Gateway")
        self.assertIn(b"502 Bad Gateway", body)
        # nginx sent it on the kept-alive connection, saw it closed unanswered, and, as it does
        # for a reused connection, tried once more on a new one: two aborts, two log entries.
        err = harness.wait_for(self.new_stderr, lambda e: len(ABORT.findall(e)) >= 2)
        ports = ABORT.findall(err)
        self.assertEqual(len(ports), 2, err)
        self.assertNotEqual(ports[0], ports[1])
        self.assertIn(b"upstream prematurely closed connection", nginx_error_log())

        # The service keeps serving, on the same client connection through nginx.
        self.client.send(head("GET", "/api?echostr=after", "shop.test"))
        self.assertEqual(self.client.answer()[2], b"after")
        want = expected_dump("GET /api?echostr=after HTTP/1.1", [("Host", "shop.test"), *FORWARDED])
        self.assertEqual(self.dumps(want), want, "an aborted request is not dumped")
        self.assertTrue(self.svc.running())


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
