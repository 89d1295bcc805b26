"""What the process does when a request fails: standard error, standard output,
exit status, and whether it goes on serving."""

import os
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
HANDLERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "handlers")
# One line of a stack trace: its number, then what the frame is.
FRAME = re.compile(rb"^ ?\d+# \S.*$")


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

    def throw_line(self, source):
        """The line of `source` (under src/handlers) where the handler aborts."""
        with open(os.path.join(HANDLERS, source)) as f:
            lines = [n for n, text in enumerate(f, 1) if "throw http::HandlerAbort(" in text]
        self.assertEqual(len(lines), 1, f"expected one abort in {source}")
        return lines[0]

    def test_trace_names_the_handler_with_file_and_line(self):
        # The greeting page aborts without "k", the echo endpoint without "echostr":
        # each entry's trace names the handler, its source file and the line that
        # threw, and every line of it is one frame.
        for target, function, source in (("/World", b"handler(", "greeting.cpp"),
                                         ("/api?x=1", b"apiV1Main(", "echo.cpp")):
            with self.subTest(target=target):
                self.svc.mark()
                port, answer = self.raw_exchange(get(target))
                self.assertEqual(answer, b"")
                first = f"http: panic serving {HOST}:{port}: runtime error: index out of range\n".encode()
                err = self.svc.wait_stderr(lambda e: first in e and e.endswith(b"\n"))
                self.assertEqual(len(ENTRY_START.findall(err)), 1, err)
                trace = err.partition(first)[2]
                frames = trace.splitlines()
                self.assertGreater(len(frames), 1, err)
                self.assertLessEqual(len(trace), 65536)
                for line in frames:
                    self.assertRegex(line, FRAME)
                located = re.compile(rb"^ ?\d+# " + re.escape(function) + rb".* at (\S+):(\d+)$")
                found = [m for m in map(located.match, frames) if m]
                self.assertTrue(found, f"no frame names {function!r} with file and line:\n{trace.decode()}")
                path, line = found[0].groups()
                self.assertTrue(path.endswith(b"/src/handlers/" + source.encode()), path)
                self.assertEqual(int(line), self.throw_line(source), trace.decode())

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
