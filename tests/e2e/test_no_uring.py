"""The binary where io_uring is refused: it serves on its epoll loop and says nothing.

A container runtime's default seccomp profile makes io_uring_setup fail with EPERM.
The launcher bench/no_uring.c installs the same kind of filter and execs the
binary; the service must then choose its epoll loop by itself, answer exactly as
it does on io_uring, dump every request and write nothing to standard error.

The launcher comes from HITHERE_NO_URING (tests/CMakeLists.txt builds it); run by
hand without it, the test compiles bench/no_uring.c with cc into a temporary
directory.
"""

import errno
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from service import (
    BIN,
    HOST,
    IO_TIMEOUT,
    PORT,
    SANITIZER_MARKERS,
    START_TIMEOUT,
    Service,
    child_env,
    expected_dump,
    port_accepts,
    proc_line_words,
    wait_port_free,
)

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "no_uring.c")

# Asks the kernel for a ring with a null parameter pointer and prints the errno:
# EFAULT where io_uring_setup is allowed (the pointer is checked), EPERM where a
# filter refuses the call before that. Once on the main thread, once on a new one.
PROBE = r"""
import ctypes, threading
libc = ctypes.CDLL(None, use_errno=True)
nr = 425  # io_uring_setup, the same number on every architecture of the common table
out = []
def probe():
    ctypes.set_errno(0)
    r = libc.syscall(nr, 1, None)
    out.append(str(ctypes.get_errno() if r == -1 else 0))
probe()
t = threading.Thread(target=probe)
t.start()
t.join()
print(" ".join(out))
"""

ECHO = b"GET /api?echostr=hello HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (HOST.encode(), PORT)
POST_BODY = b"a body of the echo endpoint"
POST = (
    b"POST /api?echostr=posted HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: %d\r\n\r\n"
    % (HOST.encode(), PORT, len(POST_BODY))
    + POST_BODY
)
PIPELINED = 8
DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")


def launcher(tmpdir):
    path = os.environ.get("HITHERE_NO_URING")
    if path:
        return path
    cc = shutil.which("cc")
    if cc is None:
        raise unittest.SkipTest("no HITHERE_NO_URING and no cc to build bench/no_uring.c")
    path = os.path.join(tmpdir, "no_uring")
    subprocess.run([cc, "-O2", "-Wall", "-Wextra", "-Werror", "-o", path, SOURCE], check=True, timeout=120)
    return path


def probe_errnos(prefix):
    r = subprocess.run(
        [*prefix, sys.executable, "-c", PROBE], capture_output=True, timeout=60, stdin=subprocess.DEVNULL
    )
    if r.returncode != 0:
        raise AssertionError(f"probe failed with {r.returncode}: {r.stderr.decode(errors='replace')}")
    return [int(x) for x in r.stdout.split()]


def uring_allowed_here():
    """Whether this process may set up a ring at all (no filter above us, not disabled)."""
    return probe_errnos([]) == [errno.EFAULT, errno.EFAULT]


def fd_targets(pid):
    d = f"/proc/{pid}/fd"
    out = []
    for name in os.listdir(d):
        try:
            out.append(os.readlink(os.path.join(d, name)))
        except FileNotFoundError:
            pass  # closed meanwhile
    return out


def seccomp_mode(pid):
    words = proc_line_words(pid, "status", "Seccomp:")
    return int(words[0]) if words else None


class LaunchedService(Service):
    """The binary started through a wrapper command (which execs it: same pid)."""


def read_answers(sock, count):
    """Reads `count` answers with Content-Length framing; returns them as bytes."""
    data = b""
    answers = []
    while len(answers) < count:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", data[: end + 2], re.I)
            if m is None:
                raise AssertionError(f"answer without Content-Length: {data[:end + 4]!r}")
            total = end + 4 + int(m.group(1))
            if len(data) >= total:
                answers.append(data[:total])
                data = data[total:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"closed after {len(answers)} of {count} answers; rest {data!r}")
        data += chunk
    if data:
        raise AssertionError(f"more bytes than {count} answers: {data!r}")
    return answers


def exchange():
    """One connection: one echo, then PIPELINED echoes in one send, then a POST.

    Returns the answers with their Date fields blanked."""
    with socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT) as s:
        s.sendall(ECHO)
        answers = read_answers(s, 1)
        s.sendall(ECHO * PIPELINED)
        answers += read_answers(s, PIPELINED)
        s.sendall(POST)
        answers += read_answers(s, 1)
    return [DATE.sub(b"\r\nDate: -\r\n", a) for a in answers]


def expected_dumps():
    host = [("Host", f"{HOST}:{PORT}")]
    echo = expected_dump("GET /api?echostr=hello HTTP/1.1", host)
    post = expected_dump(
        "POST /api?echostr=posted HTTP/1.1", host + [("Content-Length", str(len(POST_BODY)))], POST_BODY
    )
    return echo * (1 + PIPELINED) + post


class LauncherTest(unittest.TestCase):
    """The launcher refuses io_uring to the command and every thread of it, nothing else."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="hithere-no-uring-")
        cls.addClassCleanup(cls._tmp.cleanup)
        cls.launcher = launcher(cls._tmp.name)

    def test_io_uring_setup_is_refused_on_every_thread(self):
        if not uring_allowed_here():
            self.skipTest("io_uring is refused to this test already (seccomp or kernel.io_uring_disabled)")
        # The same probe reaches the kernel (EFAULT) without the launcher.
        self.assertEqual(probe_errnos([self.launcher]), [errno.EPERM, errno.EPERM])

    def test_runs_the_command_with_its_arguments_and_status(self):
        r = subprocess.run([self.launcher, "sh", "-c", 'printf "%s" "$1"; exit 7', "sh", "a b"],
                           capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (7, b"a b"))

    def test_a_missing_command_is_reported(self):
        r = subprocess.run([self.launcher, os.path.join(self._tmp.name, "missing")], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 127)
        self.assertIn(b"missing", r.stderr)


class FallbackTest(unittest.TestCase):
    """The binary under the filter serves on epoll, exactly as on io_uring."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="hithere-no-uring-")
        cls.addClassCleanup(cls._tmp.cleanup)
        cls.launcher = launcher(cls._tmp.name)

    def start(self, wrapper):
        svc = LaunchedService(wrapper)
        self.addCleanup(svc.cleanup)
        svc.start()
        return svc

    def assert_quiet(self, svc):
        err = svc.stderr()
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err, err.decode(errors="replace"))
        self.assertEqual(err, b"", "the service wrote to standard error")

    def test_serves_on_epoll_and_logs_nothing(self):
        svc = self.start([self.launcher])
        pid = svc.proc.pid
        self.assertEqual(seccomp_mode(pid), 2, "the service is not running under the filter")
        answers = exchange()
        for a in answers[:-1]:
            self.assertTrue(a.startswith(b"HTTP/1.1 200 OK\r\n"), a)
            self.assertTrue(a.endswith(b"\r\nContent-Length: 5\r\n\r\nhello"), a)
        self.assertTrue(answers[-1].startswith(b"HTTP/1.1 200 OK\r\n"), answers[-1])
        self.assertTrue(answers[-1].endswith(b"\r\n\r\nposted"), answers[-1])

        want = expected_dumps()
        out = svc.wait_stdout(lambda d: len(d) >= len(want))
        self.assertEqual(out, want)

        # Its loops wait in epoll; no ring was set up.
        fds = fd_targets(pid)
        self.assertNotIn("anon_inode:[io_uring]", fds)
        self.assertIn("anon_inode:[eventpoll]", fds)
        self.assertTrue(svc.running())
        self.assert_quiet(svc)
        svc.stop()
        self.assert_quiet(svc)

    def test_same_answers_as_on_io_uring(self):
        if not uring_allowed_here():
            self.skipTest("io_uring is refused to this test already (seccomp or kernel.io_uring_disabled)")
        runs = {}
        for name, wrapper in (("epoll", [self.launcher]), ("uring", [])):
            svc = self.start(wrapper)
            runs[name] = exchange()
            # Looked at only once a request has been answered: the port is open
            # before the loops have set up their rings, and connections are
            # taken only once every loop is ready.
            fds = fd_targets(svc.proc.pid)
            # Without the filter the same binary does hold rings: the check above can tell.
            self.assertEqual("anon_inode:[io_uring]" in fds, name == "uring", fds)
            out = svc.wait_stdout(lambda d: len(d) >= len(expected_dumps()))
            self.assertEqual(out, expected_dumps(), name)
            self.assert_quiet(svc)
            svc.stop()
            self.assert_quiet(svc)
        self.assertEqual(runs["epoll"], runs["uring"])


if __name__ == "__main__":
    unittest.main()
