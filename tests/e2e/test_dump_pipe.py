"""Standard output as a pipe: large dumps written at the same time arrive whole.

A write larger than the pipe's atomic size may be cut into the writes of other
workers, and a non-blocking pipe takes only what fits. Here several clients post
bodies of about 100 KB at the same moment while the pipe is drained, and the
output must be exactly the dumps, each whole and each once.
"""

import fcntl
import http.client
import os
import signal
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
    STOP_TIMEOUT,
    child_env,
    port_accepts,
    wait_port_free,
)

CLIENTS = 8
REQUESTS = 4
BODY_SIZE = 100_000
DEADLINE = 120.0
OUTPUT_WAIT = 30.0


def body(client, n):
    """A body that differs in every request, so a misplaced piece cannot match."""
    stamp = f"<c{client}-r{n}>".encode()
    return (stamp * (BODY_SIZE // len(stamp) + 1))[:BODY_SIZE]


def target(client, n):
    return f"/api?echostr=c{client}-r{n}"


def dump(client, n):
    head = (
        f"POST {target(client, n)} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n"
        f"Content-Length: {BODY_SIZE}\r\n\r\n"
    ).encode()
    return head + body(client, n) + b"\n\n"


class PipedService:
    """The binary with its standard output on a pipe that a thread drains."""

    def __init__(self, non_blocking, pipe_size=None):
        self.non_blocking = non_blocking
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
                [BIN], stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE, env=child_env()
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
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=STOP_TIMEOUT)
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        if self._reader is not None:
            self._reader.join(STOP_TIMEOUT)
        return err


def post_all(client, failures, lock, start):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
    try:
        start.wait()
        for n in range(REQUESTS):
            conn.putrequest("POST", target(client, n), skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", f"{HOST}:{PORT}")
            conn.putheader("Content-Length", str(BODY_SIZE))
            conn.endheaders(body(client, n))
            resp = conn.getresponse()
            got = resp.read()
            if resp.status != 200 or got != f"c{client}-r{n}".encode():
                raise AssertionError(f"{target(client, n)}: {resp.status} {got!r}")
    except Exception as e:  # collected and reported by the main thread
        with lock:
            failures.append(f"client {client}: {e!r}")
    finally:
        conn.close()


class DumpsThroughPipe(unittest.TestCase):
    def run_clients(self, svc):
        failures = []
        lock = threading.Lock()
        start = threading.Barrier(CLIENTS, timeout=30)
        threads = [
            threading.Thread(target=post_all, args=(i, failures, lock, start), daemon=True)
            for i in range(CLIENTS)
        ]
        for t in threads:
            t.start()
        deadline = time.monotonic() + DEADLINE
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        self.assertFalse([t for t in threads if t.is_alive()], f"clients still running after {DEADLINE}s")
        self.assertEqual(failures, [])

        wanted = [dump(i, n) for i in range(CLIENTS) for n in range(REQUESTS)]
        total = sum(len(d) for d in wanted)
        out = svc.wait_output(total, OUTPUT_WAIT)
        # Every dump appears whole exactly once, and nothing else is there.
        broken = sum(1 for d in wanted if out.count(d) != 1)
        self.assertEqual(broken, 0, f"{broken} of {len(wanted)} dumps not found whole")
        self.assertEqual(len(out), total)

    def check(self, svc):
        svc.start()
        try:
            self.run_clients(svc)
        finally:
            err = svc.stop()
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err, err.decode(errors="replace"))
        self.assertEqual(err, b"")

    def test_blocking_pipe(self):
        self.check(PipedService(non_blocking=False))

    def test_small_non_blocking_pipe(self):
        # One page of pipe: every dump takes many partial writes and waits.
        self.check(PipedService(non_blocking=True, pipe_size=4096))


if __name__ == "__main__":
    unittest.main()
