"""Runs the built hithere binary on port 65500 for the end-to-end tests.

On import, the test process moves into a network namespace of its own with its
loopback up (as root, or as any user where user namespaces are allowed), so that
port 65500 is the tests' alone: a hithere already listening on the host's port
is not touched and does not get in the way. Where no namespace can be had, the
tests use the host's loopback, and are skipped when its port 65500 is taken.

The binary's standard output and standard error go to temporary files so that a
test can read what the process printed while it still runs. Every wait here is
bounded; `stop` always ends the process (SIGTERM first, then SIGKILL).
"""

import calendar
import ctypes
import fcntl
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import skip_log  # noqa: E402

HOST = "127.0.0.1"
PORT = 65500
# The integration tests' sandbox (tests/integration/harness.py): private already,
# and a test there that borrows a helper from here must stay in it.
IN_INTEGRATION_SANDBOX = os.environ.get("HITHERE_ISOLATED") == "1"
# The binary under test, as the build names it (ctest sets it).
BIN = os.environ.get("HITHERE_BIN", "")
if not BIN and not IN_INTEGRATION_SANDBOX:
    sys.exit("HITHERE_BIN is not set: run the end-to-end tests through ctest, or name a built hithere")

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def _enter_private_network():
    """Moves this (still single-threaded) process into a new network namespace
    with loopback up; returns None, or why it could not."""
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.getuid(), os.getgid()
    flags = CLONE_NEWNET if os.geteuid() == 0 else CLONE_NEWUSER | CLONE_NEWNET
    if libc.unshare(flags) != 0:
        return "no private network namespace: " + os.strerror(ctypes.get_errno())
    try:
        if flags & CLONE_NEWUSER:
            # The same user inside; its rights in the new namespaces bring loopback up.
            with open("/proc/self/setgroups", "w") as f:
                f.write("deny")
            with open("/proc/self/uid_map", "w") as f:
                f.write(f"{uid} {uid} 1")
            with open("/proc/self/gid_map", "w") as f:
                f.write(f"{gid} {gid} 1")
        _loopback_up()
    except OSError as e:
        sys.exit(f"entered a new network namespace but could not bring loopback up: {e}")
    return None


ISOLATED_MARK = "HITHERE_E2E_PRIVATE_NETWORK"
if os.environ.get(ISOLATED_MARK) != "1" and not IN_INTEGRATION_SANDBOX:
    NOT_ISOLATED = _enter_private_network()
    if NOT_ISOLATED is None:
        os.environ[ISOLATED_MARK] = "1"
else:
    NOT_ISOLATED = None
skip_log.note_unittest_skips()

# The children run with a fixed POSIX time zone five and a half hours east of
# UTC, so that a log timestamp written in UTC instead of local time shows up.
TZ_RULE = "XYZ-5:30"
TZ_OFFSET = 5 * 3600 + 30 * 60

START_TIMEOUT = 20.0
STOP_TIMEOUT = 5.0
IO_TIMEOUT = 15.0

# The start of every standard-log entry: local date and time, then a space.
TIMESTAMP = rb"(\d{4,})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) "
ENTRY_START = re.compile(rb"^" + TIMESTAMP, re.M)

# Sanitizer reports. The abort entry itself contains "runtime error:", so only
# the report banners count.
SANITIZER_MARKERS = (b"AddressSanitizer", b"SUMMARY: UndefinedBehaviorSanitizer")


def child_env():
    env = dict(os.environ)
    env["TZ"] = TZ_RULE
    return env


def port_accepts(timeout=0.5):
    try:
        with socket.create_connection((HOST, PORT), timeout=timeout):
            return True
    except OSError:
        return False


def wait_port_free(timeout=30.0):
    """Waits until nothing accepts on the port; another instance may still be ending.
    On the host's own loopback, a port taken for good skips the test."""
    deadline = time.monotonic() + timeout
    while port_accepts():
        if time.monotonic() > deadline:
            if NOT_ISOLATED:
                raise unittest.SkipTest(f"port {PORT} is taken on the host's loopback ({NOT_ISOLATED})")
            raise RuntimeError(f"port {PORT} is taken by another process; stop it first")
        time.sleep(0.2)


def proc_line_words(pid, name, prefix):
    """The words after `prefix` on its line of /proc/<pid>/<name>; None without such a line."""
    with open(f"/proc/{pid}/{name}") as f:
        for line in f:
            if line.startswith(prefix):
                return line[len(prefix):].split()
    return None


def timestamp_age(match):
    """Seconds between a log timestamp (in the children's zone) and now."""
    year, month, day, hour, minute, second = (int(g) for g in match.groups())
    as_utc = calendar.timegm((year, month, day, hour, minute, second)) - TZ_OFFSET
    return time.time() - as_utc


def terminate(proc):
    """Ends proc with SIGTERM, or SIGKILL when it does not end within STOP_TIMEOUT."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=STOP_TIMEOUT)


def run_threads(threads, deadline_seconds):
    """Starts the threads and waits for them all, deadline_seconds in all; returns those still running."""
    for t in threads:
        t.start()
    deadline = time.monotonic() + deadline_seconds
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    return [t for t in threads if t.is_alive()]


class Service:
    """The binary, started through an optional wrapper command that execs it."""

    def __init__(self, wrapper=()):
        self.wrapper = list(wrapper)
        self._dir = tempfile.TemporaryDirectory(prefix="hithere-e2e-")
        self.stdout_path = os.path.join(self._dir.name, "stdout")
        self.stderr_path = os.path.join(self._dir.name, "stderr")
        self.proc = None
        self._out_mark = 0
        self._err_mark = 0

    def start(self):
        wait_port_free()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [*self.wrapper, BIN], stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=child_env()
            )
        deadline = time.monotonic() + START_TIMEOUT
        while not port_accepts():
            if self.proc.poll() is not None:
                raise RuntimeError(
                    f"{BIN} {'under ' + str(self.wrapper) + ' ' if self.wrapper else ''}"
                    f"exited with {self.proc.returncode} before listening:\n"
                    + self.stderr().decode(errors="replace")
                )
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{BIN} did not listen on {PORT} within {START_TIMEOUT}s")
            time.sleep(0.05)
        # The probe connections above carry no request and leave no output.
        self.mark()
        return self

    def stop(self):
        """Ends the process; returns its exit status (None if it was never started)."""
        if self.proc is None:
            return None
        terminate(self.proc)
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        self._dir.cleanup()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def mark(self):
        """Remembers the current end of both outputs; `*_since_mark` read from there."""
        self._out_mark = len(self.stdout())
        self._err_mark = len(self.stderr())

    def stdout_since_mark(self):
        return self.stdout()[self._out_mark :]

    def stderr_since_mark(self):
        return self.stderr()[self._err_mark :]

    def wait_stdout(self, predicate, timeout=IO_TIMEOUT):
        return _wait(self.stdout_since_mark, predicate, timeout)

    def wait_stderr(self, predicate, timeout=IO_TIMEOUT):
        return _wait(self.stderr_since_mark, predicate, timeout)


class PipedService:
    """The binary (through an optional wrapper command that execs it) with its
    standard output on a pipe that a thread drains; standard error is read at stop."""

    def __init__(self, non_blocking=False, pipe_size=None, wrapper=()):
        self.non_blocking = non_blocking
        self.wrapper = list(wrapper)
        self.pipe_size = pipe_size
        self.proc = None
        self.out = bytearray()
        self._lock = threading.Lock()
        self._reader = None

    def start(self):
        wait_port_free()
        r, w = os.pipe()
        if self.pipe_size:
            fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, self.pipe_size)
        # The flag belongs to the open pipe end, so the child's standard output has it too.
        os.set_blocking(w, not self.non_blocking)
        try:
            self.proc = subprocess.Popen(
                [*self.wrapper, BIN], stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE, env=child_env()
            )
        finally:
            os.close(w)
        self._reader = threading.Thread(target=self._drain, args=(r,), daemon=True)
        self._reader.start()
        deadline = time.monotonic() + START_TIMEOUT
        while not port_accepts():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{BIN} did not listen on {PORT}")
            time.sleep(0.05)

    def _drain(self, fd):
        with os.fdopen(fd, "rb", buffering=0) as f:
            while True:
                chunk = f.read(65536)
                if not chunk:
                    return
                with self._lock:
                    self.out += chunk

    def output(self):
        with self._lock:
            return bytes(self.out)

    def wait_output(self, size, timeout):
        deadline = time.monotonic() + timeout
        while len(self.output()) < size and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.output()

    def stop(self):
        """Ends the process; returns its standard error."""
        if self.proc is None:
            return b""
        terminate(self.proc)
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        if self._reader is not None:
            self._reader.join(STOP_TIMEOUT)
        return err


def log_file(case, data):
    """Writes `data` to a requests.log in a temporary folder removed when `case` ends; its path."""
    d = tempfile.TemporaryDirectory()
    case.addCleanup(d.cleanup)
    path = os.path.join(d.name, "requests.log")
    with open(path, "wb") as f:
        f.write(data)
    return path


def _wait(read, predicate, timeout):
    """Polls `read` until `predicate` holds or the time is up; returns the last read."""
    deadline = time.monotonic() + timeout
    while True:
        data = read()
        if predicate(data) or time.monotonic() > deadline:
            return data
        time.sleep(0.05)


class ServiceTestCase(unittest.TestCase):
    """One running binary per test class, always stopped when the class ends."""

    svc = None

    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.addClassCleanup(cls.svc.cleanup)
        cls.svc.start()

    def setUp(self):
        self.assertTrue(self.svc.running(), "the service is not running")
        self.svc.mark()

    def tearDown(self):
        err = self.svc.stderr()
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err, "sanitizer report on standard error:\n" + err.decode(errors="replace"))

    # Helpers shared by the test files.

    def raw_exchange(self, data, shut_write=False, timeout=IO_TIMEOUT):
        """Sends `data` on a new connection and reads until the server closes it.

        Returns (client port, bytes received)."""
        with socket.create_connection((HOST, PORT), timeout=timeout) as s:
            port = s.getsockname()[1]
            s.sendall(data)
            if shut_write:
                s.shutdown(socket.SHUT_WR)
            received = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return port, received
                received += chunk

    def send(self, data):
        """Sends `data` on a new connection, shuts the writing side and reads to the end; the answer."""
        return self.raw_exchange(data, shut_write=True)[1]

    def log_file(self, data):
        return log_file(self, data)

    def curl(self, *args, timeout=IO_TIMEOUT):
        """Runs curl with the given arguments; returns the completed process."""
        return subprocess.run(
            ["curl", "--max-time", str(int(timeout)), *args],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout + 5,
        )

    def assert_one_entry(self, err, message):
        """`err` is exactly one standard-log entry: a current timestamp, then `message`."""
        m = re.fullmatch(TIMESTAMP + re.escape(message), err, re.S)
        self.assertIsNotNone(m, f"expected one entry ending in {message!r}, got {err!r}")
        self.assertLess(abs(timestamp_age(m)), 120, f"timestamp is not the local time now: {err!r}")


def curl_sent_head(verbose_stderr):
    """The request head curl reports under -v, as (request line, [(name, value)])."""
    lines = [
        line[2:].rstrip("\r")
        for line in verbose_stderr.decode(errors="replace").splitlines()
        if line.startswith("> ")
    ]
    lines = [line for line in lines if line]
    fields = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return lines[0], fields


def canonical(name):
    return "-".join(part[:1].upper() + part[1:].lower() for part in name.split("-"))


REDACTED = {"Authorization", "Proxy-Authorization", "Cookie"}


def expected_dump(request_line, fields, body=b"", chunked=False):
    """The dump of a request with a Host field and the given other fields.

    The Host line follows the request line; a chunked request gets its own
    Transfer-Encoding line; the other fields come sorted by canonical name in
    byte order, with credential fields redacted; then an empty line and the
    body (re-chunked in 32,768-byte blocks when chunked); then two LFs."""
    host = [v for n, v in fields if canonical(n) == "Host"]
    rest = [(canonical(n), v) for n, v in fields if canonical(n) not in ("Host", "Transfer-Encoding")]
    rest.sort(key=lambda f: f[0].encode())  # stable: repeated names keep arrival order
    out = request_line + "\r\n"
    if host:
        out += f"Host: {host[0]}\r\n"
    if chunked:
        out += "Transfer-Encoding: chunked\r\n"
    for n, v in rest:
        out += f"{n}: {'[redacted]' if n in REDACTED else v}\r\n"
    out = out.encode() + b"\r\n"
    if chunked:
        for i in range(0, len(body), 32768):
            block = body[i : i + 32768]
            out += b"%x\r\n" % len(block) + block + b"\r\n"
        out += b"0\r\n\r\n"
    else:
        out += body
    return out + b"\n\n"
