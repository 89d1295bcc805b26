"""hithere-dumps on hostile requests: what reaches a terminal is escaped (also
through a real terminal, tmux), --json is lossless and one line per dump for any
line splitter, --replay sends no redacted text and takes --set-header, and the
command line's edges give clear errors with their exit statuses."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unicodedata
import unittest

from service import IO_TIMEOUT, ServiceTestCase, child_env, BIN

DUMPS = os.environ.get("HITHERE_DUMPS_BIN", os.path.join(os.path.dirname(BIN), "hithere-dumps"))

# Code points a terminal acts on, or that turn text around or break a line,
# beyond C0 and DEL.
BIDI = [0x61C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)]
UNSAFE = set(range(0x80, 0xA0)) | set(BIDI) | {0x2028, 0x2029}

# Requests the service accepts and dumps, each with something hostile in it.
HOSTILE = [
    b"GET /x\xc2\x9b2J?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",                 # C1 CSI, as UTF-8
    b"GET /\x9b2J?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",                      # C1 CSI, a lone byte
    b"GET /\xc2\x9d2;pwned\xc2\x9c?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",      # C1 OSC ... ST
    b"GET /\xe2\x80\xaegnp.exe?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",          # right-to-left override
    b"GET /a\xe2\x80\xa8b?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",               # line separator
    b"GET /a\xe2\x80\xa9b?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",               # paragraph separator
    b"GET /\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",  # ALM, LRM, RLM
    b"GET /\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\xaa\xe2\x80\xac?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",
    b"GET /\xc2\x85next?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",                # NEL
    b"GET /\xff\xfe?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",                    # not UTF-8
    b"GET /\xed\xa0\x80\xc0\xaf?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",        # surrogate, overlong
    b"G\xc3\xa9T /?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",                      # a method in UTF-8
    b"G\xe9T /?k=1 HTTP/1.1\r\nHost: h\r\n\r\n",                          # a method not UTF-8
    b"GET /?k=1 HTTP/1.1\r\nHost: h\r\nX-A: a\xc2\x9bb\xe2\x80\xae\r\n\r\n",
    b"GET /?k=1 HTTP/1.1\r\nHost: h\r\nX-A: \xe2\x80\xa8\xe2\x80\xa9\xc2\x85\r\n\r\n",
    b"GET /?k=1 HTTP/1.1\r\nHost: h\r\nX-A: \xff\x80v\r\n\r\n",
    b"GET /?k=1 HTTP/1.1\r\nHost: h\r\nContent-Type: \xc2\x9b31m\xe2\x80\xae\r\n\r\n",
    b"POST /?k=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 15\r\n\r\na\xe2\x80\xa8b\xc2\x85c\xe2\x80\xae\x7f\x1b\x00\n",
]
# Dumps the service would refuse as requests: a field name that is not UTF-8.
CRAFTED = b"GET / HTTP/1.1\r\nX-\xff: v\xfe\r\n\r\n\n\n"


def run_dumps(*args, stdin=None, timeout=60):
    return subprocess.run([DUMPS, *args], input=stdin, capture_output=True, timeout=timeout,
                          env=child_env())


def unsafe_chars(data):
    """What in bytes would act on a terminal or break a line: controls other
    than the final LF of each line, C1, bidirectional controls, separators,
    and bytes that are not UTF-8."""
    found = []
    for line in data.split(b"\n"):
        text = line.decode("utf-8", errors="surrogateescape")
        for ch in text:
            cp = ord(ch)
            if cp < 0x20 or cp == 0x7F or cp in UNSAFE or 0xDC80 <= cp <= 0xDCFF:
                found.append(hex(cp))
    return found


def exact(obj, name):
    """The exact bytes of a member: its *_base64 twin where there is one."""
    if name + "_base64" in obj:
        return base64.b64decode(obj[name + "_base64"])
    return obj[name].encode()


def head_of(obj):
    """The dump head set out again from a --json record's exact bytes."""
    if "headers_base64" in obj:
        fields = [(base64.b64decode(n), base64.b64decode(v)) for n, v in obj["headers_base64"]]
    else:
        fields = [(n.encode(), v.encode()) for n, v in obj["headers"]]
    head = exact(obj, "method") + b" " + exact(obj, "target") + b" " + exact(obj, "version") + b"\r\n"
    for n, v in fields:
        head += n + b": " + v + b"\r\n"
    return head + b"\r\n"


def body_of(obj):
    return base64.b64decode(obj["body"]) if obj["body_encoding"] == "base64" else obj["body"].encode()


class HostileDumpsTest(ServiceTestCase):
    def hostile_dumps(self):
        for r in HOSTILE:
            self.assertTrue(self.send(r).startswith(b"HTTP/1.1 200 "), r)
        dumps = self.svc.wait_stdout(lambda d: d.count(b"\n\nG") + d.count(b"\n\nP") >= len(HOSTILE) - 1
                                     and d.endswith(b"\n\n"))
        self.assertEqual(dumps.count(b"\n\nG") + dumps.count(b"\n\nP"), len(HOSTILE) - 1, dumps)
        return dumps

    def scratch(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        return d.name

    def test_lines_and_messages_show_escapes_only(self):
        dumps = self.hostile_dumps()
        p = run_dumps(stdin=dumps)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.split(b"\n")[:-1]
        self.assertEqual(len(lines), len(HOSTILE))
        for n, line in enumerate(lines):
            with self.subTest(request=HOSTILE[n]):
                self.assertEqual(unsafe_chars(line), [])
        self.assertTrue(lines[0].startswith(b"1 GET /x\\u009B2J?k=1 "), lines[0])
        self.assertTrue(lines[1].startswith(b"2 GET /\\x9b2J?k=1 "), lines[1])
        self.assertTrue(lines[3].startswith(b"4 GET /\\u202Egnp.exe?k=1 "), lines[3])
        self.assertTrue(lines[4].startswith(b"5 GET /a\\u2028b?k=1 "), lines[4])
        self.assertIn(b' "\\u009B31m\\u202E" none', lines[16])
        # Every code point of the table, in a target and in a header value.
        stream = b""
        for cp in sorted(UNSAFE):
            c = chr(cp).encode()
            stream += b"GET /t" + c + b" HTTP/1.1\r\nHost: h\r\nContent-Type: v" + c + b"\r\n\r\n\n\n"
        p = run_dumps(stdin=stream)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(unsafe_chars(p.stdout), [])
        for cp, line in zip(sorted(UNSAFE), p.stdout.decode().splitlines()):
            self.assertIn(f'/t\\u{cp:04X} HTTP/1.1 h 0 "v\\u{cp:04X}"', line)
        # Messages on standard error carry names from the command line escaped.
        name = os.path.join(self.scratch(), "x\x1b]2;pwned\x07\u202e\x9b")
        p = run_dumps(name)
        self.assertEqual(p.returncode, 3)
        self.assertEqual(unsafe_chars(p.stderr), [])
        self.assertIn(b"x\\x1b]2;pwned\\x07\\u202E\\u009B: no such file or directory", p.stderr)

    def test_json_is_lossless_and_one_line_per_dump(self):
        dumps = self.hostile_dumps() + CRAFTED
        p = run_dumps("--json", stdin=dumps)
        self.assertEqual(p.returncode, 0, p.stderr)
        text = p.stdout.decode("utf-8")
        records = text.splitlines()
        self.assertEqual(len(records), len(HOSTILE) + 1)
        self.assertEqual(unsafe_chars(p.stdout), [])
        lost = []
        for n, record in enumerate(records):
            obj = json.loads(record)
            at = obj["offset"]
            head_end = dumps.index(b"\r\n\r\n", at) + 4
            body = dumps[head_end:head_end + obj["body_length"]]
            if head_of(obj) != dumps[at:head_end] or body_of(obj) != body:
                lost.append(n + 1)
        self.assertEqual(lost, [], "dumps whose --json did not give back their bytes")
        # Text that is UTF-8 keeps its members as they were: no exact-bytes twins.
        first = json.loads(records[0])
        self.assertEqual(first["target"], "/x\u009b2J?k=1")
        self.assertFalse([k for k in first if k.endswith("_base64")])
        self.assertEqual(json.loads(records[-1])["headers"], [["X-\ufffd", "v\ufffd"]])

    def test_a_real_terminal_acts_on_nothing(self):
        tmux = shutil.which("tmux")
        if not tmux:
            self.skipTest("tmux is not installed (scripts/install-deps test installs it)")
        wd = self.scratch()
        log = os.path.join(wd, "requests.log")
        with open(log, "wb") as f:
            f.write(b"GET /\xc2\x9b2J\xc2\x9b1;1H\xc2\x9d2;pwned\xc2\x9c\xe2\x80\xae HTTP/1.1\r\nHost: h\r\n"
                    b"Content-Type: \x1b[2J\x1b[H\x1b]2;pwned\x07\r\nContent-Length: 14\r\n\r\n"
                    b"\x1b[2J\xc2\x9b2J\x1b]2;p\x07\n\n")
        missing = os.path.join(wd, "gone\x1b]2;pwned\x07\x1b[2J")
        script = os.path.join(wd, "run.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\necho TOP-LINE\n"$1" "$2"\n"$1" --json "$2"\n"$1" "$3"\n'
                    '"$1" --raw "$2"\necho "raw status $?"\n'
                    # An option's value that was meant as the FILE: the input is this terminal.
                    'cd "${2%/*}" && timeout 1 "$1" --method requests.log\necho "method status $?"\n'
                    'echo END-OF-RUN\nexec sleep 120\n')
        os.chmod(script, 0o755)
        sock = f"hithere-dumps-test-{os.getpid()}"
        env = dict(child_env(), TERM="xterm-256color")
        env.pop("TMUX", None)

        def tm(*args):
            return subprocess.run([tmux, "-L", sock, "-f", "/dev/null", *args], capture_output=True,
                                  env=env, timeout=IO_TIMEOUT)

        started = tm("new-session", "-d", "-x", "200", "-y", "50", "-s", "t", script, DUMPS, log, missing)
        self.assertEqual(started.returncode, 0, started.stderr)
        self.addCleanup(tm, "kill-server")
        title = tm("display-message", "-p", "-t", "t", "#{pane_title}").stdout
        deadline = time.monotonic() + IO_TIMEOUT
        screen = ""
        while time.monotonic() < deadline:
            screen = tm("capture-pane", "-p", "-J", "-t", "t").stdout.decode("utf-8", errors="replace")
            if "END-OF-RUN" in screen:
                break
            time.sleep(0.1)
        self.assertIn("END-OF-RUN", screen)
        rows = screen.splitlines()
        # Not cleared, the cursor not moved: the first line is still the first.
        self.assertEqual(rows[0], "TOP-LINE", screen)
        self.assertEqual(tm("display-message", "-p", "-t", "t", "#{pane_title}").stdout, title)
        self.assertNotIn(b"pwned", title)
        self.assertIn("1 GET /\\u009B2J\\u009B1;1H\\u009D2;pwned\\u009C\\u202E HTTP/1.1 h 14 "
                      '"\\x1b[2J\\x1b[H\\x1b]2;pwned\\x07" length', screen)
        self.assertIn('"body":"\\u001b[2J\\u009b2J\\u001b]2;p\\u0007"', screen)
        self.assertIn("gone\\x1b]2;pwned\\x07\\x1b[2J: no such file or directory", screen)
        self.assertIn("--raw writes the dumps byte for byte", screen)
        self.assertIn("raw status 2", screen)
        self.assertIn("hithere-dumps: reading dumps from standard input, a terminal", screen)
        self.assertIn("method status 124", screen)
        self.assertEqual([r for r in rows if r.strip()][-1], "END-OF-RUN", screen)


class Listener:
    """A loopback server that takes whole requests (Content-Length framed) and
    answers each with 204, keeping the bytes it was sent."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(IO_TIMEOUT)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.done = False
        self.thread.start()

    def _serve(self):
        while not self.done:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                c.settimeout(IO_TIMEOUT)
                data = b""
                while b"\r\n\r\n" not in data:
                    got = c.recv(65536)
                    if not got:
                        break
                    data += got
                self.requests.append(data)
                c.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")

    def close(self):
        self.done = True
        self.sock.close()
        self.thread.join(IO_TIMEOUT)


class ReplayAndCommandLineTest(ServiceTestCase):
    def test_replay_sends_no_redacted_text(self):
        self.send(b"GET /a?k=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\nCookie: s=1\r\n"
                  b"Cookie: t=2\r\nX-Keep: [redacted]\r\n\r\n")
        self.send(b"GET /b?k=1 HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic eDp5\r\n\r\n")
        dumps = self.svc.wait_stdout(lambda d: d.count(b"\n\nGET") >= 1 and d.endswith(b"\n\n"))
        self.assertEqual(dumps.count(b": [redacted]\r\n"), 5, dumps)
        cases = [
            ([], [], "Authorization, Proxy-Authorization, Cookie"),
            (["--set-header", "Cookie=s=9", "--set-header=Authorization=Bearer -t"],
             [b"Cookie: s=9\r\n", b"Authorization: Bearer -t\r\n"], "Proxy-Authorization"),
            (["--set-header", "cookie=c", "--set-header", "Authorization=a",
              "--set-header", "Proxy-Authorization=p"], [b"cookie: c\r\n", b"Proxy-Authorization: p\r\n"], None),
        ]
        for args, wanted, named in cases:
            with self.subTest(args=args):
                listener = Listener()
                self.addCleanup(listener.close)
                p = run_dumps("--replay", f"http://127.0.0.1:{listener.port}", *args, stdin=dumps)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout.decode().splitlines(), ["1 HTTP/1.1 204 No Content",
                                                                  "2 HTTP/1.1 204 No Content"])
                sent = b"".join(listener.requests)
                self.assertEqual(len(listener.requests), 2)
                self.assertEqual(sent.count(b"[redacted]"), 1, sent)  # X-Keep's own value
                self.assertIn(b"X-Keep: [redacted]\r\n", sent)
                # Each set field once in each request, in place of those of its name.
                for request in listener.requests:
                    for line in wanted:
                        self.assertEqual(request.count(line), 1, request)
                    self.assertEqual(request.lower().count(b"\r\ncookie:"), 1 if wanted else 0, request)
                err = p.stderr.decode().splitlines()
                if named is None:
                    self.assertEqual(err, [])
                else:
                    self.assertEqual(len(err), 1, err)
                    self.assertIn(f"leaves out the fields the dumps redact ({named})", err[0])
        for value, text in [("X=a\r\nInjected: 1", "holds a CR, LF or NUL"),
                            ("X Y=a", "is not a token"), ("X", "needs NAME=VALUE")]:
            with self.subTest(value=value):
                p = run_dumps("--replay", "http://127.0.0.1:9", "--set-header", value, stdin=dumps)
                self.assertEqual(p.returncode, 2)
                self.assertIn(text, p.stderr.decode())
                self.assertEqual(p.stdout, b"")

    def test_command_line_edges(self):
        stream = (b"GET /one HTTP/1.1\r\nHost: h\r\n\r\n\n\n"
                  b"post /two HTTP/1.1\r\nHost: h\r\n\r\n\n\n"
                  b"POST /three HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n\n\n"
                  b"POST /four HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx\n\n")
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        path = os.path.join(d.name, "requests.log")
        with open(path, "wb") as f:
            f.write(stream)
        # A cut dump keeps its number, on a line marked cut.
        p = run_dumps(path)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout.decode().splitlines(), [
            "1 GET /one HTTP/1.1 h 0 - none -", "2 post /two HTTP/1.1 h 0 - none -",
            "3 POST /three HTTP/1.1 h 2 - chunked - cut", "4 POST /four HTTP/1.1 h 1 - length -"])
        self.assertEqual([json.loads(line)["seq"] for line in run_dumps("--json", path).stdout.splitlines()],
                         [1, 2, 3, 4])
        self.assertTrue(json.loads(run_dumps("--json", path).stdout.splitlines()[2])["cut"])
        self.assertEqual(run_dumps("--raw", "--since", "4", path).stdout, stream[stream.index(b"POST /four"):])
        # A method typed in any case means the method.
        for args, want in [(["--method", "post"], [2, 3, 4]), (["--method=POST"], [2, 3, 4]),
                           (["--method", "get", "--method", "Post"], [1, 2, 3, 4])]:
            with self.subTest(args=args):
                got = run_dumps(*args, path).stdout.decode().splitlines()
                self.assertEqual([int(line.split()[0]) for line in got], want)
        cases = [
            (["--serve", "127.0.0.1:99999", path], 2, "--serve: the port 99999 is out of range (0 to 65535)"),
            (["--serve=[::1]:65536", path], 2, "the port 65536 is out of range"),
            (["--method", "--json", path], 2, "--method needs a value, and '--json' is an option "
                                              "(write --method=--json"),
            (["--path", "-f", path], 2, "--path needs a value, and '-f' is an option"),
            (["--since", "-1", path], 2, "--since needs a value, and '-1' is an option"),
            (["--method", "a b", path], 2, "--method needs a method name, not 'a b'"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                p = run_dumps(*args, stdin=b"", timeout=10)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertIn(text, p.stderr.decode())
                self.assertEqual(p.stdout, b"")
        p = run_dumps(stdin=b"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n\n\n")
        self.assertEqual(p.returncode, 1)
        self.assertIn("standard input: offset 0: Content-Length is too large", p.stderr.decode())
        # An address without a port takes the default one.
        view = subprocess.Popen([DUMPS, "--serve", "127.0.0.1", path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=child_env())
        self.addCleanup(view.stderr.close)
        self.addCleanup(view.wait)
        self.addCleanup(view.kill)
        banner = view.stderr.readline().decode()
        self.assertIn("web view on http://127.0.0.1:8088/", banner)
        with socket.create_connection(("127.0.0.1", 8088), timeout=IO_TIMEOUT):
            pass


if __name__ == "__main__":
    unittest.main()
