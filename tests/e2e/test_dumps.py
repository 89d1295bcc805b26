"""Request dumps on standard output for requests with bodies, sent by real clients."""

import base64
import http.client
import unittest

from service import HOST, PORT, IO_TIMEOUT, ServiceTestCase, curl_sent_head, expected_dump

BASE = f"http://{HOST}:{PORT}"
HOST_FIELD = ("Host", f"{HOST}:{PORT}")


class DumpTest(ServiceTestCase):
    def send(self, method, target, fields, body=None, chunked=False):
        """Sends one request through http.client with exactly `fields`; returns (status, body)."""
        conn = http.client.HTTPConnection(HOST, PORT, timeout=IO_TIMEOUT)
        self.addCleanup(conn.close)
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for name, value in fields:
            conn.putheader(name, value)
        conn.endheaders(body, encode_chunked=chunked)
        resp = conn.getresponse()
        return resp.status, resp.read()

    def assert_dumped(self, want):
        out = self.svc.wait_stdout(lambda d: len(d) >= len(want))
        self.assertEqual(out, want)
        self.assertEqual(self.svc.stderr_since_mark(), b"")
        return out

    def test_post_with_length(self):
        # Fields in no particular order; the dump sorts them and keeps the body.
        body = b"k=2&note=body+bytes"
        fields = [
            HOST_FIELD,
            ("User-Agent", "e2e-http.client"),
            ("Content-Type", "application/x-www-form-urlencoded"),
            ("Content-Length", str(len(body))),
            ("Accept", "*/*"),
        ]
        status, answer = self.send("POST", "/?k=1", fields, body)
        self.assertEqual(status, 200)
        # The page comes from the query alone; the body's k=2 is not decoded.
        self.assertEqual(answer, b"Hi there, I love !<br>k => [1]1")
        out = self.assert_dumped(expected_dump("POST /?k=1 HTTP/1.1", fields, body))
        self.assertIn(b"\r\nContent-Length: 19\r\n", out)
        self.assertTrue(out.endswith(b"\r\n\r\n" + body + b"\n\n"))

    def test_chunked_post(self):
        cases = [
            # (name, chunks as sent, chunk sizes expected in the dump)
            ("three small chunks become one", [b"hello ", b"chunked ", b"world"], [b"13"]),
            ("40000 bytes become 32768 + 7232", [bytes([65 + i % 26]) * 1000 for i in range(40)], [b"8000", b"1c40"]),
        ]
        for name, chunks, sizes in cases:
            with self.subTest(name):
                self.svc.mark()
                body = b"".join(chunks)
                fields = [HOST_FIELD, ("Transfer-Encoding", "chunked"), ("Content-Type", "text/plain")]
                status, answer = self.send("POST", "/api?echostr=c", fields, iter(chunks), chunked=True)
                self.assertEqual((status, answer), (200, b"c"))
                out = self.assert_dumped(
                    expected_dump("POST /api?echostr=c HTTP/1.1", fields, body, chunked=True)
                )
                self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", out)
                self.assertEqual([line for line in out.split(b"\r\n") if line in sizes], sizes)

    def test_expect_100_continue(self):
        body = b"expected body"
        r = self.curl(
            "-s", "-v", "-H", "Expect: 100-continue", "--expect100-timeout", "30",
            "--data-binary", body, f"{BASE}/api?echostr=e",
        )
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"e")
        self.assertIn(b"< HTTP/1.1 100 Continue", r.stderr, "no interim answer before the body")
        request_line, fields = curl_sent_head(r.stderr)
        self.assertIn(("Expect", "100-continue"), fields)
        self.assert_dumped(expected_dump(request_line, fields, body))

    def test_credentials_redacted(self):
        secrets = [base64.b64encode(b"user:s3cret"), b"t0ken", b"cHJveHk6cHc="]
        r = self.curl(
            "-s", "-v", "-u", "user:s3cret", "-b", "session=t0ken",
            "-H", "Proxy-Authorization: Basic cHJveHk6cHc=", f"{BASE}/api?echostr=r",
        )
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"r")
        request_line, fields = curl_sent_head(r.stderr)
        out = self.assert_dumped(expected_dump(request_line, fields))
        for name in (b"Authorization", b"Proxy-Authorization", b"Cookie"):
            with self.subTest(name):
                self.assertIn(b"\r\n" + name + b": [redacted]\r\n", out)
        for secret in secrets:
            with self.subTest(secret):
                self.assertNotIn(secret, out)


if __name__ == "__main__":
    unittest.main()
