"""hithere-dumps on the dumps the real service writes: the time each dump was
read (from a pipe, from a followed file, none from a file read after the fact),
the filters that leave requests out, and the JSON members path, query, file,
source and received."""

import datetime
import json
import os
import re
import select
import subprocess
import time
import unittest

from service import IO_TIMEOUT, ServiceTestCase, child_env, BIN
import service

DUMPS = os.environ.get("HITHERE_DUMPS_BIN", os.path.join(os.path.dirname(BIN), "hithere-dumps"))
RECEIVED = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")


def run_dumps(*args, stdin=None, timeout=60):
    return subprocess.run([DUMPS, *args], input=stdin, capture_output=True, timeout=timeout,
                          env=child_env())


def when(text):
    """A received member as seconds since the epoch."""
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class DumpsFieldsTest(ServiceTestCase):
    def dumps_of(self, requests):
        """Sends each request on a connection of its own; the service's dumps of them."""
        for r in requests:
            self.send(r)
        n = len(requests)
        return self.svc.wait_stdout(lambda d: d.count(b"\n\n") >= n and d.endswith(b"\n\n"))

    def test_time_of_reading_from_a_pipe_is_the_read_that_completed_the_head(self):
        first, second = self.dumps_of([b"GET /one?k=1 HTTP/1.1\r\nHost: h\r\n\r\n"]), None
        self.svc.mark()
        second = self.dumps_of([b"GET /two?x=1&k=2 HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\n\r\n"])
        proc = subprocess.Popen([DUMPS, "--json"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=child_env())
        try:
            before = time.time()
            proc.stdin.write(first)
            proc.stdin.flush()
            line1 = proc.stdout.readline()
            # The second head arrives in two writes, a pause apart: its time is
            # that of the read that completed it.
            half = second.index(b"User-Agent")
            proc.stdin.write(second[:half])
            proc.stdin.flush()
            time.sleep(0.4)
            completed = time.time()
            proc.stdin.write(second[half:])
            proc.stdin.close()
            line2 = proc.stdout.readline()
            after = time.time()
            self.assertEqual(proc.wait(timeout=IO_TIMEOUT), 0, proc.stderr.read())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        one, two = json.loads(line1), json.loads(line2)
        for o in (one, two):
            self.assertRegex(o["received"], RECEIVED)
            self.assertIsNone(o["file"])
            self.assertEqual(o["source"], "standard input")
        self.assertLessEqual(before - 0.001, when(one["received"]))
        self.assertLessEqual(when(one["received"]), completed)
        self.assertLessEqual(completed - 0.001, when(two["received"]))
        self.assertLessEqual(when(two["received"]), after + 0.001)
        self.assertGreaterEqual(when(two["received"]) - when(one["received"]), 0.35)

        # The default line: the time after FRAMING, before "cut".
        self.svc.mark()
        post = self.dumps_of([b"POST /api?echostr=c HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"])
        p = run_dumps(stdin=first + post[:-4])
        lines = p.stdout.decode().splitlines()
        self.assertEqual(len(lines), 2, p)
        self.assertRegex(lines[0], r"^1 GET /one\?k=1 HTTP/1.1 h 0 - none \S+Z$")
        self.assertRegex(lines[1], r"^2 POST /api\?echostr=c HTTP/1.1 h 3 - length \S+Z cut$")
        self.assertRegex(lines[0].split(" ")[8], RECEIVED)

    def test_a_file_read_after_the_fact_has_no_time(self):
        data = self.dumps_of([b"GET /file?k=f HTTP/1.1\r\nHost: h\r\n\r\n"])
        path = self.log_file(data)
        named = json.loads(run_dumps("--json", path).stdout)
        self.assertIsNone(named["received"])
        self.assertEqual(named["file"], path)
        self.assertEqual(named["source"], path)
        with open(path, "rb") as f:
            redirected = subprocess.run([DUMPS, "--json"], stdin=f, capture_output=True,
                                        timeout=60, env=child_env())
        o = json.loads(redirected.stdout)
        self.assertIsNone(o["received"])
        self.assertIsNone(o["file"])
        self.assertEqual(o["source"], "standard input")
        self.assertEqual(run_dumps(path).stdout, b"1 GET /file?k=f HTTP/1.1 h 0 - none -\n")

    def test_a_followed_file_stamps_each_dump_as_it_is_read(self):
        # The service's own output file, followed while the service writes it.
        proc = subprocess.Popen([DUMPS, "--json", "-f", self.svc.stdout_path],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
        try:
            time.sleep(0.3)  # what the file holds already is read at the start
            before = time.time()
            self.send(b"GET /followed?k=1 HTTP/1.1\r\nHost: h\r\n\r\n")
            got = bytearray()
            deadline = time.monotonic() + IO_TIMEOUT
            while b'"target":"/followed?k=1"' not in got and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], 0.1)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    got += chunk
            after = time.time()
            o = None
            for line in bytes(got).splitlines():
                if b'"target":"/followed?k=1"' in line:
                    o = json.loads(line)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        self.assertIsNotNone(o)
        self.assertEqual(o["target"], "/followed?k=1")
        self.assertEqual(o["file"], self.svc.stdout_path)
        self.assertRegex(o["received"], RECEIVED)
        self.assertLessEqual(before - 0.001, when(o["received"]))
        self.assertLessEqual(when(o["received"]), after + 0.001)

    def test_filters_that_leave_out(self):
        data = self.dumps_of([
            b"GET /healthz?k=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: kube-probe/1.29\r\n\r\n",
            b"GET /readyz?k=2 HTTP/1.1\r\nHost: h\r\nUser-Agent: kube-probe/1.30\r\n\r\n",
            b"GET /api?echostr=v HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.0\r\n\r\n",
            b"POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nUser-Agent: kube-probe-like\r\n"
            b"Content-Length: 2\r\n\r\nab",
            b"OPTIONS /healthz/deep?k=3 HTTP/1.1\r\nHost: h\r\n\r\n",
        ])
        path = self.log_file(data)

        def targets(*args):
            p = run_dumps("--json", *args, path)
            self.assertEqual(p.returncode, 0, p.stderr)
            return [json.loads(line)["target"] for line in p.stdout.splitlines()]

        cases = [
            (["--not-header", "User-Agent=kube-probe/*"], ["/api?echostr=v", "/api?echostr=x", "/healthz/deep?k=3"]),
            (["--not-header=user-agent=kube-probe/1.29"], ["/readyz?k=2", "/api?echostr=v", "/api?echostr=x",
                                                           "/healthz/deep?k=3"]),
            (["--not-header", "User-Agent"], ["/healthz/deep?k=3"]),
            (["--header", "User-Agent=kube-probe*"], ["/healthz?k=1", "/readyz?k=2", "/api?echostr=x"]),
            (["--not-method", "get"], ["/api?echostr=x", "/healthz/deep?k=3"]),
            (["--not-method", "Get", "--not-method", "options"], ["/api?echostr=x"]),
            (["--not-path", "/healthz"], ["/readyz?k=2", "/api?echostr=v", "/api?echostr=x"]),
            (["--not-path", "/healthz", "--not-path", "/readyz"], ["/api?echostr=v", "/api?echostr=x"]),
            (["--path", "/api", "--not-method", "POST"], ["/api?echostr=v"]),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(targets(*args), want)
        # An option's value never begins with '-' unless given after '='.
        p = run_dumps("--not-path", "-x", path)
        self.assertEqual(p.returncode, 2)
        self.assertIn("--not-path needs a value, and '-x' is an option", p.stderr.decode())
        self.assertEqual(len(targets("--not-path=-x")), 5)

    def test_path_and_query_beside_the_target(self):
        data = self.dumps_of([
            b"GET /a/b?k=d?e HTTP/1.1\r\nHost: h\r\n\r\n",
            b"GET http://h.example/abs/p?k=1 HTTP/1.1\r\nHost: h.example\r\n\r\n",
        ])
        objs = [json.loads(line) for line in run_dumps("--json", self.log_file(data)).stdout.splitlines()]
        self.assertEqual([(o["target"], o["path"], o["query"]) for o in objs], [
            ("/a/b?k=d?e", "/a/b", "k=d?e"),
            ("http://h.example/abs/p?k=1", "/abs/p", "k=1"),
        ])
        # The members in their order: where from and when beside the offset.
        self.assertEqual(list(objs[0])[:9], ["seq", "offset", "file", "source", "received", "method",
                                             "target", "path", "query"])


if __name__ == "__main__":
    unittest.main()
