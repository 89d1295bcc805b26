"""hithere-dumps on the dumps the real service writes: one line per request, JSON
Lines, raw dumps with filters, faults with their offsets, following a file
across copytruncate and replacement, replay to the service, and the command
line's own answers and exit statuses."""

import base64
import json
import os
import re
import subprocess
import tempfile
import time
import unittest

import service
from service import HOST, IO_TIMEOUT, PORT, ServiceTestCase, child_env, BIN

DUMPS = os.environ.get("HITHERE_DUMPS_BIN", os.path.join(os.path.dirname(BIN), "hithere-dumps"))

# The time of reading a default line ends with (before "cut"), for input from a
# pipe or a followed file.
RECEIVED = r" \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"

BINARY = bytes(range(256)) + b"\n\n\r\n\r\nGET / HTTP/1.1\r\n"


def run_dumps(*args, stdin=None, timeout=60):
    return subprocess.run([DUMPS, *args], input=stdin, capture_output=True, timeout=timeout,
                          env=child_env())


def wait_for(read, predicate, timeout=IO_TIMEOUT):
    return service._wait(read, predicate, timeout)


class DumpsCliTest(ServiceTestCase):
    def traffic(self):
        """Sends a mix of requests; returns the service's dumps of them, as bytes."""
        requests = [
            b"GET /World?k=hi HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t\r\n\r\n",
            b"POST /api?echostr=x HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
            b"Content-Length: 12\r\n\r\n{\"a\": \"\xc3\xa9\"}\n",
            b"PUT /api?echostr=b HTTP/1.1\r\nHost: h\r\nX-Tag: bin\r\nContent-Length: "
            + str(len(BINARY)).encode() + b"\r\n\r\n" + BINARY,
            b"POST /up?k=c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"9c40\r\n" + b"z" * 40000 + b"\r\n0\r\n\r\n",
        ]
        for r in requests:
            self.send(r)
        return self.svc.wait_stdout(lambda d: d.count(b"\n\nP") >= 3 and d.endswith(b"0\r\n\r\n\n\n"))

    def test_lines_json_and_raw_of_the_service_dumps(self):
        dumps = self.traffic()
        path = self.log_file(dumps)

        lines = run_dumps(path)
        self.assertEqual(lines.returncode, 0, lines.stderr)
        self.assertEqual(lines.stdout.decode().splitlines(), [
            "1 GET /World?k=hi HTTP/1.1 example.com 0 - none -",
            '2 POST /api?echostr=x HTTP/1.1 h 12 "application/json" length -',
            f"3 PUT /api?echostr=b HTTP/1.1 h {len(BINARY)} - length -",
            "4 POST /up?k=c HTTP/1.1 h 40000 - chunked -",
        ])

        js = run_dumps("--json", path)
        self.assertEqual(js.returncode, 0, js.stderr)
        objs = [json.loads(line) for line in js.stdout.decode().splitlines()]
        self.assertEqual([o["seq"] for o in objs], [1, 2, 3, 4])
        self.assertEqual(objs[0]["headers"], [["Host", "example.com"], ["User-Agent", "t"]])
        self.assertEqual(objs[0]["offset"], 0)
        self.assertEqual(objs[1]["offset"], dumps.index(b"POST /api?"))
        self.assertEqual((objs[1]["body_encoding"], objs[1]["body"]), ("utf-8", '{"a": "\u00e9"}\n'))
        self.assertEqual(objs[2]["body_encoding"], "base64")
        self.assertEqual(base64.b64decode(objs[2]["body"]), BINARY)
        self.assertEqual(objs[2]["body_length"], len(BINARY))
        self.assertEqual((objs[3]["chunked"], objs[3]["framing"], objs[3]["body"]),
                         (True, "chunked", "z" * 40000))
        self.assertIsNone(json.loads(run_dumps("--json", stdin=b"GET / HTTP/1.0\r\n\r\n\n\n").stdout)["host"])

        # Raw output is the service's own bytes of the selected dumps.
        raw = run_dumps("--raw", "--method", "PUT", "--method", "POST", "--path", "/up", path)
        self.assertEqual(raw.returncode, 0, raw.stderr)
        self.assertEqual(raw.stdout, dumps[dumps.index(b"POST /up"):])
        every = run_dumps("--raw", path, "-")
        self.assertEqual(every.stdout, dumps)

    def test_filters(self):
        path = self.log_file(self.traffic())
        cases = [
            (["--method", "GET"], [1]),
            (["--path", "/api"], [2, 3]),
            (["--header", "x-tag"], [3]),
            (["--header", "X-Tag=bin"], [3]),
            (["--header", "X-Tag=other"], []),
            (["--since", "3"], [3, 4]),
            (["--since", "2", "--method", "POST"], [2, 4]),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                p = run_dumps(*args, path)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual([int(line.split()[0]) for line in p.stdout.decode().splitlines()], want)

    def test_faults_are_reported_with_offsets_and_reading_goes_on(self):
        good = self.traffic()
        first_end = good.index(b"\n\nPOST") + 2
        stream = good[:first_end] + b"garbage line\n" + good[first_end:-20]
        p = run_dumps(stdin=stream)
        self.assertEqual(p.returncode, 1)
        # The dump cut short keeps its number, on a line marked cut.
        lines = p.stdout.decode().splitlines()
        self.assertEqual(len(lines), 4)
        self.assertTrue(lines[3].startswith("4 POST /up?k=c HTTP/1.1 h "), lines[3])
        self.assertRegex(lines[3], RECEIVED + " cut$")
        err = p.stderr.decode()
        self.assertIn(f"standard input: offset {first_end}: no request line where a dump should begin", err)
        self.assertIn("cut dump", err)

    def test_follow_survives_copytruncate_and_replacement(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        path = os.path.join(d.name, "requests.log")
        one = b"GET /one HTTP/1.1\r\nHost: h\r\n\r\n\n\n"
        two = b"GET /two HTTP/1.1\r\nHost: h\r\n\r\n\n\n"
        three = b"GET /three HTTP/1.1\r\nHost: h\r\n\r\n\n\n"
        with open(path, "wb") as f:
            f.write(one)
        # Another file beside it is followed too, read at the same time.
        old = path + ".0"
        with open(old, "wb") as f:
            f.write(b"GET /zero HTTP/1.1\r\nHost: h\r\n\r\n\n\n")
        out = open(os.path.join(d.name, "out"), "w+b")
        self.addCleanup(out.close)
        proc = subprocess.Popen([DUMPS, "-f", old, path], stdout=out, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)

        def shown():
            out.seek(0)
            return out.read().decode()

        self.assertIn("/one", wait_for(shown, lambda s: "/one" in s))
        # Copied away, then truncated in place, then written again.
        with open(path, "r+b") as f:
            f.truncate(0)
        time.sleep(0.3)
        with open(path, "ab") as f:
            f.write(two)
        self.assertIn("3 GET /two", wait_for(shown, lambda s: "/two" in s))
        # Moved away and replaced by a new file.
        os.rename(path, path + ".1")
        with open(path, "wb") as f:
            f.write(three)
        self.assertIn("/three", wait_for(shown, lambda s: "/three" in s))
        with open(old, "ab") as f:
            f.write(b"GET /four HTTP/1.1\r\nHost: h\r\n\r\n\n\n")
        got = wait_for(shown, lambda s: "/four" in s)
        # Each line ends with its source; the two files' first dumps come in
        # either order, numbered as they came.
        lines = [re.sub(RECEIVED + " ", " TIME ", line, count=1) for line in got.splitlines()]
        self.assertEqual([line.split(" ", 1)[0] for line in lines[:2]], ["1", "2"])
        self.assertEqual(sorted(line.split(" ", 1)[1] for line in lines[:2]),
                         [f"GET /one HTTP/1.1 h 0 - none TIME {path}",
                          f"GET /zero HTTP/1.1 h 0 - none TIME {old}"])
        self.assertEqual(lines[2:], [f"3 GET /two HTTP/1.1 h 0 - none TIME {path}",
                                     f"4 GET /three HTTP/1.1 h 0 - none TIME {path}",
                                     f"5 GET /four HTTP/1.1 h 0 - none TIME {old}"])
        self.assertIsNone(proc.poll())

    def test_replay_to_the_service(self):
        captured = (b"POST /api?echostr=again HTTP/1.1\r\nHost: elsewhere.example\r\nContent-Length: 3\r\n"
                    b"\r\nabc\n\n"
                    b"GET /Replayed?k=v HTTP/1.1\r\nHost: elsewhere.example\r\nTransfer-Encoding: chunked\r\n"
                    b"\r\n2\r\nhi\r\n0\r\n\r\n\n\n")
        p = run_dumps("--replay", f"http://{HOST}:{PORT}", stdin=captured)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.decode().splitlines(), ["1 HTTP/1.1 200 OK", "2 HTTP/1.1 200 OK"])
        dumps = self.svc.wait_stdout(lambda d: d.count(b"\n\n") >= 2)
        self.assertIn(b"POST /api?echostr=again HTTP/1.1\r\nHost: 127.0.0.1:65500\r\nContent-Length: 3\r\n\r\nabc\n\n",
                      dumps)
        self.assertIn(b"GET /Replayed?k=v HTTP/1.1\r\nHost: 127.0.0.1:65500\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"2\r\nhi\r\n0\r\n\r\n\n\n", dumps)
        self.svc.mark()
        kept = run_dumps("--replay", f"http://{HOST}:{PORT}/", "--keep-host", "--method", "POST", stdin=captured)
        self.assertEqual(kept.stdout.decode().splitlines(), ["1 HTTP/1.1 200 OK"])
        self.assertIn(b"Host: elsewhere.example\r\n", self.svc.wait_stdout(lambda d: d.endswith(b"abc\n\n")))

        # Nothing listens on the next port: the failure is reported, status 4.
        down = run_dumps("--replay", f"http://{HOST}:{PORT + 7}", stdin=captured)
        self.assertEqual(down.returncode, 4)
        self.assertTrue(down.stdout.decode().startswith("1 error: cannot connect to"), down.stdout)

    def test_live_pipe_from_the_service(self):
        # The service's own standard output, live, through a pipe.
        reader = subprocess.Popen([DUMPS, "--json"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(reader.stdout.close)
        self.addCleanup(reader.kill)
        dumps = self.traffic()
        reader.stdin.write(dumps[:100])
        reader.stdin.flush()
        reader.stdin.write(dumps[100:])
        reader.stdin.close()
        out = reader.stdout.read()
        self.assertEqual(reader.wait(timeout=IO_TIMEOUT), 0)
        self.assertEqual(len(out.splitlines()), 4)

    def test_command_line(self):
        self.assertEqual(run_dumps("--version").stdout.decode().split()[0], "hithere-dumps")
        h = run_dumps("--help")
        self.assertEqual(h.returncode, 0)
        self.assertIn("Usage: hithere-dumps", h.stdout.decode())
        cases = [
            (["--bogus"], 2, "unknown option '--bogus'"),
            (["--replay", "https://example.com/"], 2, "takes an http:// URL"),
            (["--since", "x"], 2, "--since needs a sequence number"),
            (["--json", "--raw"], 2, "exclude each other"),
            (["/nonexistent/requests.log"], 3, "/nonexistent/requests.log: no such file or directory"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                p = run_dumps(*args, stdin=b"")
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertIn(text.lower(), p.stderr.decode().lower())
        # Terminal control bytes in a request never reach the terminal as they are.
        p = run_dumps(stdin=b"GET / HTTP/1.1\r\nHost: h\r\nContent-Type: \x1b[31mred\r\n\r\n\n\n")
        self.assertRegex(p.stdout.decode(), '^1 GET / HTTP/1.1 h 0 "\\\\x1b\\[31mred" none' + RECEIVED + "\n$")


if __name__ == "__main__":
    unittest.main()
