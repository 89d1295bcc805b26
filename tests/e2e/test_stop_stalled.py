"""A stop while standard output takes nothing: its pipe is never read.

Uploads fill the pipe, and their answers wait for their dumps. At SIGTERM the
service waits the 10 s grace for them, then ends within a short margin with
exit status 1 and one log entry that says what it left unwritten (the dump it
was writing cut where the pipe stopped taking it). A second SIGTERM or a SIGINT
ends it at once. With a pipe that is read, the same stop writes every dump and
exits 0 without a log entry.
"""

import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from service import BIN, HOST, PORT, SANITIZER_MARKERS, START_TIMEOUT, TIMESTAMP, child_env, port_accepts, wait_port_free

GRACE = 10.0
# After the grace: the margin for the last dumps, and time for the exit itself
# (a sanitizer build's among them).
MARGIN = 1.0
EXIT_SLACK = 2.0
# A second signal ends the stop well within this.
AT_ONCE = 1.5
UPLOADS = 6
BODY = 100_000
PIPE_SIZE = 65536


def upload(tag):
    data = (f"<{tag}>".encode() + bytes(range(256))) * (BODY // 256 + 1)
    data = data[:BODY]
    head = f"POST /api?echostr={tag} HTTP/1.1\r\nHost: x\r\nContent-Length: {BODY}\r\n\r\n".encode()
    return head + data


class StoppedService:
    """The binary with its standard output on a pipe of PIPE_SIZE bytes, read
    by a thread only when asked; its standard error on a pipe read at the end."""

    def __init__(self, test, read_output):
        self.test = test
        wait_port_free()
        r, w = os.pipe()
        import fcntl

        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
        self.proc = subprocess.Popen(
            [BIN], stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE, env=child_env()
        )
        os.close(w)
        self.read_end = r
        self.out = bytearray()
        self.reader = None
        # The read end stays open until the process has ended, so that no
        # write of its meets a broken pipe.
        test.addCleanup(self.cleanup)
        if read_output:
            self.reader = threading.Thread(target=self._drain, daemon=True)
            self.reader.start()
        deadline = time.monotonic() + START_TIMEOUT
        while not port_accepts():
            test.assertIsNone(self.proc.poll(), "the service ended before listening")
            test.assertLess(time.monotonic(), deadline, "the service did not listen")
            time.sleep(0.05)
        self.sockets = []

    def _drain(self):
        while True:
            chunk = os.read(self.read_end, 65536)
            if not chunk:
                return
            self.out += chunk

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        for s in self.sockets:
            s.close()
        if self.reader is not None:
            self.reader.join(10)
        else:
            os.close(self.read_end)
        self.proc.stderr.close()

    def send_uploads(self):
        for i in range(UPLOADS):
            s = socket.create_connection((HOST, PORT), timeout=15)
            self.sockets.append(s)
            s.sendall(upload(f"u{i}"))
        # Every upload has been read; its dump waits behind the full pipe.
        time.sleep(1.0)

    def signal(self, signo):
        self.proc.send_signal(signo)
        return time.monotonic()

    def wait_exit(self, timeout):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, None
        return self.proc.returncode, time.monotonic()

    def stderr(self):
        err = self.proc.stderr.read()
        for marker in SANITIZER_MARKERS:
            self.test.assertNotIn(marker, err, err.decode(errors="replace"))
        return err

    def unread_output(self):
        os.set_blocking(self.read_end, False)
        out = b""
        while True:
            try:
                chunk = os.read(self.read_end, 65536)
            except BlockingIOError:
                return out
            if not chunk:
                return out
            out += chunk


ENTRY = re.compile(
    TIMESTAMP + rb"stop: (\d+) request dumps? not written \((.*)\)(?:; the first was cut after (\d+) of (\d+) bytes)?\n"
)


class StopWithStalledOutput(unittest.TestCase):
    def one_entry(self, err):
        m = ENTRY.fullmatch(err)
        self.assertIsNotNone(m, f"not one stop entry: {err!r}")
        return int(m.group(7)), m.group(8), m.group(9), m.group(10)

    def check_lost(self, svc, err, reason):
        """The entry counts every upload's dump as not written, the first cut
        where the pipe stopped taking it, which is what the pipe holds."""
        lost, why, cut_after, cut_size = self.one_entry(err)
        self.assertEqual(why, reason)
        self.assertEqual(lost, UPLOADS)
        self.assertIsNotNone(cut_after, err)
        written = svc.unread_output()
        self.assertEqual(int(cut_after), len(written))
        self.assertEqual(len(written), PIPE_SIZE)
        self.assertTrue(written.startswith(b"POST /api?echostr=u"), written[:100])
        self.assertGreater(int(cut_size), int(cut_after))

    def test_sigterm_ends_at_the_grace_with_status_1(self):
        svc = StoppedService(self, read_output=False)
        svc.send_uploads()
        signalled = svc.signal(signal.SIGTERM)
        rc, exited = svc.wait_exit(GRACE + MARGIN + EXIT_SLACK + 5)
        self.assertIsNotNone(rc, "the service was still running past the grace")
        took = exited - signalled
        print(f"\nSIGTERM to exit with standard output stalled: {took:.2f} s, status {rc}")
        self.assertEqual(rc, 1)
        self.assertGreater(took, GRACE - 0.5)
        self.assertLess(took, GRACE + MARGIN + EXIT_SLACK)
        self.check_lost(svc, svc.stderr(), b"standard output took no more within the grace")

    def second_signal_ends_at_once(self, second):
        svc = StoppedService(self, read_output=False)
        svc.send_uploads()
        svc.signal(signal.SIGTERM)
        rc, _ = svc.wait_exit(1.0)
        self.assertIsNone(rc, "the stop did not wait for the answers in progress")
        again = svc.signal(second)
        rc, exited = svc.wait_exit(GRACE)
        self.assertIsNotNone(rc, "the service was still running after the second signal")
        took = exited - again
        print(f"\n{signal.Signals(second).name} after SIGTERM to exit, output stalled: {took:.3f} s")
        self.assertLess(took, AT_ONCE)
        self.assertEqual(rc, 1)
        self.check_lost(svc, svc.stderr(), b"a second signal ended the stop")

    def test_second_sigterm_ends_at_once(self):
        self.second_signal_ends_at_once(signal.SIGTERM)

    def test_sigint_after_sigterm_ends_at_once(self):
        self.second_signal_ends_at_once(signal.SIGINT)

    def test_output_that_is_read_writes_everything_and_exits_0(self):
        svc = StoppedService(self, read_output=True)
        svc.send_uploads()
        signalled = svc.signal(signal.SIGTERM)
        answers = []
        for s in svc.sockets:
            s.settimeout(15)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            answers.append(got)
        rc, exited = svc.wait_exit(GRACE + EXIT_SLACK)
        self.assertEqual(rc, 0)
        self.assertLess(exited - signalled, EXIT_SLACK + 1)
        self.assertEqual(svc.stderr(), b"")
        svc.reader.join(10)
        out = bytes(svc.out)
        for i, got in enumerate(answers):
            self.assertTrue(got.endswith(f"\r\n\r\nu{i}".encode()), got[-200:])
            self.assertIn(upload(f"u{i}") + b"\n\n", out, f"the dump of upload {i} is missing or cut")


if __name__ == "__main__":
    unittest.main()
