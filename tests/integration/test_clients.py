"""The clients people point at such a service, each checked byte for byte, answer and dump:
curl, python3 http.client and urllib.request, and Node.js fetch and http.request."""

import base64
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import urllib.request

import harness
from harness import BIN, PORT, dump_of

BASE = f"http://127.0.0.1:{PORT}"
RELAY_PORT = 65501
DATE = rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n"
GREETING_HEAD = rb"HTTP/1\.1 200 OK\r\n" + DATE + rb"Content-Length: %d\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
ECHO_HEAD = (rb"HTTP/1\.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
             + DATE + rb"Content-Length: %d\r\n\r\n")
CONTINUE = rb"HTTP/1\.1 100 Continue\r\n\r\n"


def whole_answer(head_pattern, body, interim=b""):
    """A regex for a whole answer: optional interim answer, the head (Date masked), the body."""
    return re.compile(interim + (head_pattern % len(body)) + re.escape(body) + rb"\Z")


def curl_head(stderr):
    """What curl -v says it sent, as (request line, [(name, value)])."""
    lines = [line[2:].rstrip("\r") for line in stderr.decode(errors="replace").splitlines()
             if line.startswith("> ")]
    lines = [line for line in lines if line]
    return lines[0], [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:]]


class ClientTestCase(unittest.TestCase):
    """hithere on 127.0.0.1:65500 in this test's sandbox, one per test class."""

    @classmethod
    def setUpClass(cls):
        cls._wd = harness.workdir("clients")
        cls.addClassCleanup(cls._wd.cleanup)
        cls.procs = harness.Procs(cls._wd.name)
        cls.addClassCleanup(cls.procs.stop_all)
        cls.svc = cls.procs.start("hithere", [BIN])
        harness.wait_listening(cls.svc, "127.0.0.1", PORT)

    def setUp(self):
        self.assertTrue(self.svc.running())
        self.mark = len(self.svc.stdout())

    def tearDown(self):
        harness.no_sanitizer_report(self, self.svc)

    def assert_dumps(self, want):
        read = lambda: self.svc.stdout()[self.mark:]  # noqa: E731
        got = harness.wait_for(read, lambda d: len(d) >= len(want))
        self.assertEqual(got, want)
        self.mark += len(got)


class CurlTest(ClientTestCase):
    def curl(self, *args, stdin=b""):
        p = subprocess.run(["curl", "-sS", "-v", "-i", "--max-time", "20", *args], input=stdin,
                           capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return p.stdout, curl_head(p.stderr)

    def test_get(self):
        answer, (line, fields) = self.curl(f"{BASE}/Curl?k=one&k=two&x=y")
        body = b"Hi there, I love Curl!<br>k => [one two]<br>x => [y]one"
        self.assertRegex(answer, whole_answer(GREETING_HEAD, body))
        self.assert_dumps(dump_of(line, fields))

    def test_form_post(self):
        answer, (line, fields) = self.curl("-d", "a=1&b=two words", f"{BASE}/api?echostr=posted")
        self.assertRegex(answer, whole_answer(ECHO_HEAD, b"posted"))
        self.assertIn(("Content-Type", "application/x-www-form-urlencoded"), fields)
        self.assert_dumps(dump_of(line, fields, b"a=1&b=two words"))

    def test_chunked_upload_from_stdin(self):
        data = os.urandom(100_000)
        answer, (line, fields) = self.curl("-T", "-", f"{BASE}/api?echostr=uploaded", stdin=data)
        self.assertIn(("Transfer-Encoding", "chunked"), fields)
        self.assertTrue(line.startswith("PUT "), line)
        interim = CONTINUE if ("Expect", "100-continue") in fields else b""
        self.assertRegex(answer, whole_answer(ECHO_HEAD, b"uploaded", interim))
        self.assert_dumps(dump_of(line, fields, data, chunked=True))

    def test_body_over_one_mib_waits_for_100_continue(self):
        data = os.urandom(1_500_000)
        path = os.path.join(self._wd.name, "big.bin")
        with open(path, "wb") as f:
            f.write(data)
        answer, (line, fields) = self.curl("--data-binary", f"@{path}", "-H", "Content-Type: application/octet-stream",
                                           f"{BASE}/api?echostr=big")
        self.assertIn(("Expect", "100-continue"), fields)
        self.assertRegex(answer, whole_answer(ECHO_HEAD, b"big", CONTINUE))
        self.assert_dumps(dump_of(line, fields, data))


class PythonTest(ClientTestCase):
    def test_http_client_keep_alive(self):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=harness.IO_TIMEOUT)
        self.addCleanup(conn.close)
        conn.request("GET", "/Py?k=%E2%9C%93", headers={"Cookie": "session=secret", "X-Trace": "1"})
        r = conn.getresponse()
        body = "Hi there, I love Py!<br>k => [✓]✓".encode()
        self.assertEqual((r.status, r.read()), (200, body))
        self.assertEqual(r.getheader("Content-Type"), "text/plain; charset=utf-8")
        self.assertFalse(r.will_close)

        # The same connection: a chunked body from an iterable.
        pieces = [b"alpha,", b"b" * 40000, b",gamma"]
        conn.request("POST", "/api?echostr=chunks", body=iter(pieces), encode_chunked=True,
                     headers={"Transfer-Encoding": "chunked"})
        r = conn.getresponse()
        self.assertEqual((r.status, r.read()), (200, b"chunks"))
        self.assertEqual(r.getheader("X-Content-Type-Options"), "nosniff")

        host = ("Host", f"127.0.0.1:{PORT}")
        identity = ("Accept-Encoding", "identity")
        self.assert_dumps(
            dump_of("GET /Py?k=%E2%9C%93 HTTP/1.1", [host, identity, ("Cookie", "session=secret"), ("X-Trace", "1")])
            + dump_of("POST /api?echostr=chunks HTTP/1.1", [host, identity], b"".join(pieces), chunked=True))
        self.assertNotIn(b"secret", self.svc.stdout(), "the cookie value reached the dump")

    def test_urllib_request(self):
        agent = f"Python-urllib/{sys.version_info[0]}.{sys.version_info[1]}"
        req = urllib.request.Request(f"{BASE}/api?echostr=url%20lib", data=b'{"a": 1}',
                                     headers={"Authorization": "Bearer t0ken", "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=harness.IO_TIMEOUT) as r:
            self.assertEqual((r.status, r.read()), (200, b"url lib"))
        with urllib.request.urlopen(f"{BASE}/Lib?k=v", timeout=harness.IO_TIMEOUT) as r:
            self.assertEqual(r.read(), b"Hi there, I love Lib!<br>k => [v]v")
        common = [("Host", f"127.0.0.1:{PORT}"), ("Accept-Encoding", "identity"), ("User-Agent", agent),
                  ("Connection", "close")]
        self.assert_dumps(
            dump_of("POST /api?echostr=url%20lib HTTP/1.1",
                    [*common, ("Authorization", "Bearer t0ken"), ("Content-Type", "application/json"),
                     ("Content-Length", "8")], b'{"a": 1}')
            + dump_of("GET /Lib?k=v HTTP/1.1", common))
        self.assertNotIn(b"t0ken", self.svc.stdout(), "the credential reached the dump")


class NodeTest(ClientTestCase):
    """Node.js's own request heads vary by version: the relay records what it sent."""

    def setUp(self):
        super().setUp()
        self.relay = harness.Recorder(RELAY_PORT)
        self.addCleanup(self.relay.close)

    def node(self, case):
        self.assertIsNotNone(shutil.which("node"), "Node.js is missing: scripts/install-deps installs it")
        p = subprocess.run(["node", os.path.join(harness.HERE, "node_client.mjs"), case,
                            f"http://127.0.0.1:{RELAY_PORT}"], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return [json.loads(line) for line in p.stdout.decode().splitlines()]

    def assert_recorded_dumps(self, count):
        reqs = self.relay.requests()
        self.assertEqual(len(reqs), count, reqs)
        self.assert_dumps(b"".join(dump_of(*r) for r in reqs))
        return reqs

    def test_fetch(self):
        got = self.node("fetch")
        self.assertEqual([(g["status"], base64.b64decode(g["body"])) for g in got],
                         [(200, b"Hi there, I love Node!<br>k => [fetch]fetch"), (200, b"fetched")])
        self.assertEqual(got[1]["headers"]["x-content-type-options"], "nosniff")
        reqs = self.assert_recorded_dumps(2)
        self.assertEqual(reqs[0][0], "GET /Node?k=fetch HTTP/1.1")
        self.assertIn(("x-client", "fetch"), [(n.lower(), v) for n, v in reqs[0][1]])
        self.assertEqual(reqs[1][2], b'{"hello":"world"}')

    def test_http_request_sends_chunked(self):
        got = self.node("http.request")
        self.assertEqual([(g["status"], base64.b64decode(g["body"])) for g in got], [(200, b"streamed")])
        [req] = self.assert_recorded_dumps(1)
        self.assertTrue(req[3], "http.request did not send its body chunked")
        self.assertEqual(req[2], b"first piece," + b"x" * 70000 + b"last piece")


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
