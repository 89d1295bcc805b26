"""What the process does when a request fails: standard error, standard output,
exit status, and whether it goes on serving."""

import re
import subprocess
import unittest

from service import (
    BIN,
    HOST,
    PORT,
    TIMESTAMP,
    ENTRY_START,
    ServiceTestCase,
    child_env,
    timestamp_age,
)

HEAD_END = b"\r\n\r\n"


def get(target):
    return f"GET {target} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nConnection: close\r\n\r\n".encode()


class FailureTest(ServiceTestCase):
    def assert_serves_next(self, target, body):
        """A fresh connection is answered with `body`, and the request is dumped."""
        _, answer = self.raw_exchange(get(target))
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertEqual(answer.partition(HEAD_END)[2], body)
        # "Connection: close" twice: once for the close flag, once as the field itself.
        want = (
            f"GET {target} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n"
            "Connection: close\r\nConnection: close\r\n\r\n\n\n"
        ).encode()
        out = self.svc.wait_stdout(lambda d: len(d) >= len(want))
        self.assertEqual(out, want)

    def test_aborted_request(self):
        # A greeting request without "k" is aborted: no answer bytes, connection closed.
        port, answer = self.raw_exchange(get("/"))
        self.assertEqual(answer, b"")

        first_line = re.compile(
            TIMESTAMP
            + re.escape(f"http: panic serving {HOST}:{port}: runtime error: index out of range\n".encode())
        )
        err = self.svc.wait_stderr(lambda e: first_line.match(e) and e.endswith(b"\n"))
        m = first_line.match(err)
        self.assertIsNotNone(m, err)
        self.assertLess(abs(timestamp_age(m)), 120, err)
        trace = err[m.end() :]
        self.assertTrue(trace.strip(), f"no stack trace after the first line: {err!r}")
        self.assertEqual(len(ENTRY_START.findall(err)), 1, err)
        self.assertEqual(self.svc.stdout_since_mark(), b"", "an aborted request is not dumped")

        # The process goes on serving; what stdout holds now is only the next request's dump.
        self.assertTrue(self.svc.running())
        self.assert_serves_next("/?k=again", b"Hi there, I love !<br>k => [again]again")

    def test_truncated_body(self):
        # Content-Length announces 10 bytes; 5 arrive and the client ends its side.
        head = f"POST /api?echostr=x HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nContent-Length: 10\r\n\r\n"
        self.raw_exchange(head.encode() + b"12345", shut_write=True)
        err = self.svc.wait_stderr(lambda e: e.endswith(b"\n\n"))
        self.assert_one_entry(err, b"unexpected EOF\n\n")
        self.assertEqual(self.svc.stdout_since_mark(), b"", "a failed dump prints nothing")

        self.assertTrue(self.svc.running(), "the process stopped after a failed dump")
        self.assert_serves_next("/api?echostr=next", b"next")
        self.assertTrue(self.svc.running())

    def test_second_instance(self):
        second = subprocess.run(
            [BIN], stdin=subprocess.DEVNULL, capture_output=True, env=child_env(), timeout=10
        )
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertEqual(second.stdout, b"")
        self.assert_one_entry(second.stderr, f"listen tcp :{PORT}: bind: address already in use\n".encode())

        # The first instance is untouched.
        self.assertTrue(self.svc.running())
        self.assert_serves_next("/api?echostr=still", b"still")


if __name__ == "__main__":
    unittest.main()
