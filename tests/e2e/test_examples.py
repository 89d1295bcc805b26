"""The greeting page and the echo endpoint through curl, as the README shows them."""

import unittest

from service import HOST, PORT, ServiceTestCase, curl_sent_head, expected_dump

BASE = f"http://{HOST}:{PORT}"


def split_response(raw):
    """Splits curl -i output into (status line, {lower-case name: [values]}, body)."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return lines[0], headers, body


class ReadmeExampleTest(ServiceTestCase):
    def test_greeting_page(self):
        r = self.curl("-si", "-v", f"{BASE}/World?k=hi")
        self.assertEqual(r.returncode, 0, r.stderr)
        status, headers, body = split_response(r.stdout)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers.get("content-length"), ["38"])
        self.assertEqual(headers.get("content-type"), ["text/plain; charset=utf-8"])
        self.assertEqual(body, b"Hi there, I love World!<br>k => [hi]hi")

        # The dump is the request exactly as curl sent it, in wire form.
        request_line, fields = curl_sent_head(r.stderr)
        self.assertEqual(request_line, "GET /World?k=hi HTTP/1.1")
        want = expected_dump(request_line, fields)
        out = self.svc.wait_stdout(lambda d: len(d) >= len(want))
        self.assertEqual(out, want)
        self.assertTrue(out.endswith(b"\r\n\r\n\n\n"))
        self.assertIn(f"\r\nHost: {HOST}:{PORT}\r\n".encode(), out)
        self.assertEqual(self.svc.stderr_since_mark(), b"")

    def test_echo(self):
        r = self.curl("-s", "-D", "/dev/stderr", f"{BASE}/api?echostr=abc")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"abc")
        status, headers, _ = split_response(r.stderr)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers.get("content-length"), ["3"])
        self.assertEqual(headers.get("content-type"), ["text/plain; charset=utf-8"])
        self.assertEqual(headers.get("x-content-type-options"), ["nosniff"])

        out = self.svc.wait_stdout(lambda d: d.endswith(b"\n\n"))
        self.assertTrue(out.startswith(b"GET /api?echostr=abc HTTP/1.1\r\n"), out)
        self.assertTrue(out.endswith(b"\r\n\r\n\n\n"), out)
        self.assertEqual(out.count(b"GET "), 1, out)


if __name__ == "__main__":
    unittest.main()
