"""A clean stop on SIGTERM or SIGINT, with the service as the first process of a
PID namespace of its own (as in a container), where a signal left to its default
action would be dropped.

At the signal the listening socket closes, idle keep-alive connections close,
every request in progress (small and spilled uploads, a slow 100-continue) is
answered with "Connection: close" and dumped whole, and the process exits with
status 0 soon after the last answer, adding nothing to standard error. A request
that stalls is closed at the 10 s grace; a second signal ends the wait at once;
a stop while standard output is a slow pipe loses no dump.
"""

import fcntl
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from service import (
    BIN,
    HOST,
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

GRACE = 10.0
# Time allowed between the last answer (or the signal, with nothing in flight)
# and the exit.
EXIT_SLACK = 3.0
PID_NAMESPACE = ["unshare", "--pid", "--fork", "--kill-child"]
# Without root, a user namespace of its own gives the right to make the PID namespace.
WRAPPERS = (PID_NAMESPACE, ["unshare", "--user", "--map-root-user", *PID_NAMESPACE[1:]])


def pid_namespace_wrapper():
    """The command that starts the service as PID 1 of a new PID namespace, or why there is none."""
    if shutil.which("unshare") is None:
        return None, "util-linux unshare is missing"
    why = ""
    for wrapper in WRAPPERS:
        r = subprocess.run([*wrapper, "true"], capture_output=True)
        if r.returncode == 0:
            return wrapper, ""
        why = r.stderr.decode(errors="replace").strip()
    return None, "no PID namespace for this user: " + why


WRAPPER, PID_NS_WHY = pid_namespace_wrapper()
PID_NS = WRAPPER is not None


def service_pid(wrapper_proc, timeout=START_TIMEOUT):
    """The pid (in this namespace) of the service that unshare forked."""
    deadline = time.monotonic() + timeout
    path = f"/proc/{wrapper_proc.pid}/task/{wrapper_proc.pid}/children"
    while time.monotonic() < deadline:
        with open(path) as f:
            kids = f.read().split()
        if kids:
            return int(kids[0])
        time.sleep(0.05)
    raise RuntimeError("unshare started no child")


def wait_exit(proc, timeout):
    """The exit status and the time of the exit, or (None, None) if still running."""
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, None
    return proc.returncode, time.monotonic()


def connect():
    s = socket.create_connection((HOST, PORT), timeout=15)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_to_close(s, timeout=15.0):
    """Everything until the peer closes; raises when it does not close in time."""
    s.settimeout(timeout)
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return out
        out += chunk


def upload_head(tag, length, expect_continue=False):
    fields = [("Host", "x"), ("Content-Length", str(length))]
    if expect_continue:
        fields.append(("Expect", "100-continue"))
    line = f"POST /api?echostr={tag} HTTP/1.1"
    head = (line + "\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields) + "\r\n").encode()
    return line, fields, head


def body(tag, size):
    unit = f"<{tag}>".encode() + bytes(range(256))
    return (unit * (size // len(unit) + 1))[:size]


@unittest.skipUnless(PID_NS, PID_NS_WHY)
class CleanStopAsPidOne(unittest.TestCase):
    def setUp(self):
        self.svc = Service(wrapper=WRAPPER)
        self.addCleanup(self.svc.cleanup)
        self.svc.start()
        self.pid = service_pid(self.svc.proc)
        self.assertEqual(proc_line_words(self.pid, "status", "NSpid:")[-1], "1")
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        err = self.svc.stderr()
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err, err.decode(errors="replace"))

    def open(self):
        s = connect()
        self.sockets.append(s)
        return s

    def stop_with_work_in_flight(self, signo):
        idle = []
        for i in range(2):
            s = self.open()
            s.sendall(f"GET /api?echostr=idle{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            s.settimeout(15)
            self.assertTrue(s.recv(65536).endswith(f"idle{i}".encode()))
            idle.append(s)

        uploads = []
        for tag, size in (("small", 1024), ("spilled", 5 << 20)):
            line, fields, head = upload_head(tag, size)
            data = body(tag, size)
            s = self.open()
            s.sendall(head + data[: size // 2])
            uploads.append((tag, s, data[size // 2 :], expected_dump(line, fields, data)))
        line, fields, head = upload_head("slow", 10, expect_continue=True)
        slow = self.open()
        slow.sendall(head)
        slow.settimeout(15)
        self.assertEqual(slow.recv(65536), b"HTTP/1.1 100 Continue\r\n\r\n")
        slow_dump = expected_dump(line, fields, b"0123456789")
        self.svc.mark()
        # The spilled upload's first half has reached the service.
        time.sleep(0.5)

        os.kill(self.pid, signo)
        signalled = time.monotonic()
        for s in idle:
            self.assertEqual(read_to_close(s, timeout=3), b"", "an idle connection got bytes")
        deadline = time.monotonic() + 3
        while port_accepts() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(port_accepts(), "a new connection was accepted after the signal")

        answers = {}

        def finish(tag, s, rest):
            s.sendall(rest)
            answers[tag] = read_to_close(s)

        threads = [threading.Thread(target=finish, args=u[:3]) for u in uploads]
        for t in threads:
            t.start()
        for b in b"0123456789":
            slow.sendall(bytes([b]))
            time.sleep(0.1)
        answers["slow"] = read_to_close(slow)
        for t in threads:
            t.join(30)
        last_answer = time.monotonic()

        rc, exited = wait_exit(self.svc.proc, GRACE + EXIT_SLACK)
        self.assertEqual(rc, 0)
        self.assertLess(exited - last_answer, EXIT_SLACK)
        for tag in ("small", "spilled", "slow"):
            a = answers.get(tag, b"")
            self.assertTrue(a.startswith(b"HTTP/1.1 200 OK\r\n"), f"{tag}: {a[:200]!r}")
            self.assertIn(b"\r\nConnection: close\r\n", a)
            self.assertTrue(a.endswith(b"\r\n\r\n" + tag.encode()), f"{tag}: {a[-200:]!r}")
        out = self.svc.stdout_since_mark()
        for tag, _, _, dump in uploads:
            self.assertIn(dump, out, f"the {tag} upload's dump is missing or cut")
        self.assertIn(slow_dump, out)
        self.assertEqual(self.svc.stderr_since_mark(), b"")
        return exited - signalled, exited - last_answer

    def test_sigterm_with_work_in_flight(self):
        took, after_last = self.stop_with_work_in_flight(signal.SIGTERM)
        print(f"\nSIGTERM to exit as PID 1, with uploads in flight: {took:.2f} s "
              f"({after_last:.3f} s after the last answer)")

    def test_sigint_with_work_in_flight(self):
        self.stop_with_work_in_flight(signal.SIGINT)

    def test_sigterm_idle(self):
        s = self.open()
        s.sendall(b"GET /api?echostr=a HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(15)
        self.assertTrue(s.recv(65536).endswith(b"a"))
        self.svc.mark()
        signalled = time.monotonic()
        os.kill(self.pid, signal.SIGTERM)
        rc, exited = wait_exit(self.svc.proc, EXIT_SLACK)
        self.assertEqual(rc, 0)
        self.assertEqual(read_to_close(s, timeout=1), b"")
        self.assertEqual(self.svc.stderr_since_mark(), b"")
        print(f"\nSIGTERM to exit as PID 1, idle: {exited - signalled:.3f} s")

    def test_stalled_request_is_closed_at_the_grace(self):
        s = self.open()
        s.sendall(b"POST /api?echostr=a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01")
        time.sleep(0.2)
        self.svc.mark()
        signalled = time.monotonic()
        os.kill(self.pid, signal.SIGTERM)
        rc, exited = wait_exit(self.svc.proc, GRACE + EXIT_SLACK)
        self.assertEqual(rc, 0)
        self.assertGreater(exited - signalled, GRACE - 0.5)
        self.assertEqual(read_to_close(s, timeout=1), b"")
        self.assertEqual(self.svc.stdout_since_mark(), b"")
        self.assertEqual(self.svc.stderr_since_mark(), b"")

    def test_second_signal_ends_the_wait(self):
        s = self.open()
        s.sendall(b"GET /api?echostr=a HTTP/1.1\r\nHo")
        time.sleep(0.2)
        os.kill(self.pid, signal.SIGTERM)
        rc, _ = wait_exit(self.svc.proc, 0.5)
        self.assertIsNone(rc, "the stop did not wait for the request in progress")
        second = time.monotonic()
        os.kill(self.pid, signal.SIGINT)
        rc, exited = wait_exit(self.svc.proc, EXIT_SLACK)
        self.assertEqual(rc, 0)
        self.assertLess(exited - second, 1.5)
        self.assertEqual(read_to_close(s, timeout=1), b"")


@unittest.skipUnless(PID_NS, PID_NS_WHY)
class CleanStopSlowPipe(unittest.TestCase):
    """Standard output is a small pipe read slowly: dumps back up behind it."""

    def test_every_answered_request_is_dumped_whole(self):
        wait_port_free()
        r, w = os.pipe()
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        proc = subprocess.Popen(
            [*WRAPPER, BIN], stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE, env=child_env()
        )
        os.close(w)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        out = bytearray()
        reading = threading.Event()

        def drain():
            with os.fdopen(r, "rb", buffering=0) as f:
                while True:
                    if not reading.is_set():
                        reading.wait(30)
                    else:
                        time.sleep(0.01)
                    chunk = f.read(16384)
                    if not chunk:
                        return
                    out.extend(chunk)

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        reading.set()
        deadline = time.monotonic() + START_TIMEOUT
        while not port_accepts():
            self.assertIsNone(proc.poll(), "the service ended before listening")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        pid = service_pid(proc)
        reading.clear()  # from now on the dumps wait in the pipe

        size = 200_000
        results = {}
        expected = {}

        def post(i):
            line, fields, head = upload_head(f"p{i}", size)
            data = body(f"p{i}", size)
            expected[i] = expected_dump(line, fields, data)
            with connect() as s:
                s.sendall(head + data)
                results[i] = read_to_close(s, timeout=60)

        threads = [threading.Thread(target=post, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        time.sleep(1.0)  # every request has arrived; their dumps are backed up
        os.kill(pid, signal.SIGTERM)
        reading.set()
        for t in threads:
            t.join(60)
        rc, _ = wait_exit(proc, 60)
        reader.join(10)
        err = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual(rc, 0)
        self.assertEqual(err, b"")
        for i in range(8):
            self.assertTrue(results.get(i, b"").endswith(f"\r\n\r\np{i}".encode()), f"request {i}")
            self.assertIn(expected[i], bytes(out), f"the dump of request {i} is missing or cut")


if __name__ == "__main__":
    unittest.main()
