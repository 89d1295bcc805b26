"""hithere-dumps -f on the service's own log while it is rotated by copytruncate
under load: it shows every dump that `tail -F` shows on the same file in the same
run, each once, numbered on across the rotations.

The service's standard output is appended to the log (O_APPEND, as the package's
unit sets it up). Each rotation is done as logrotate's copytruncate does it: the
older copies shift up (requests.log.1 becomes .2, and so on), the log is copied
to requests.log.1 and then truncated to zero in place. Every request carries its
own number in its target, so that both a lost dump and one shown twice show up."""

import collections
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import service
from service import BIN, HOST, IO_TIMEOUT, PORT, SANITIZER_MARKERS, child_env

DUMPS = os.environ.get("HITHERE_DUMPS_BIN", os.path.join(os.path.dirname(BIN), "hithere-dumps"))

RATE = 1000  # requests per second
BATCH = 10  # pipelined together, every BATCH / RATE seconds
ROTATIONS = 10
ROTATION_EVERY = 0.5  # seconds of traffic between two rotations
KEPT_COPIES = ROTATIONS  # no copy is dropped: the copies and the log hold every dump they kept
CATCH_UP = 15.0  # seconds the readers have to show the last dumps once the traffic ends

# The number in each target; in the tool's lines, in the raw bytes tail shows and
# in the log files, where only a dump that is complete counts.
LINE = re.compile(r"^(\d+) GET /f\?k=(\d+) HTTP/1\.1 ", re.M)
SHOWN = re.compile(rb"GET /f\?k=(\d+) HTTP/1\.1\r\n")
WHOLE = re.compile(rb"GET /f\?k=(\d+) HTTP/1\.1\r\n(?:[^\r\n]+\r\n)*\r\n\n\n")


def request(n):
    return f"GET /f?k={n} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nUser-Agent: follow-test\r\n\r\n".encode()


def copytruncate(path, keep):
    """Rotates path as logrotate's copytruncate does, keeping `keep` copies."""
    for i in range(keep - 1, 0, -1):
        if os.path.exists(f"{path}.{i}"):
            os.rename(f"{path}.{i}", f"{path}.{i + 1}")
    with open(path, "r+b") as log, open(path + ".1", "wb") as copy:
        shutil.copyfileobj(log, copy, 1 << 20)
        copy.flush()
        os.ftruncate(log.fileno(), 0)


class Traffic:
    """RATE requests a second on one keep-alive connection, paced in batches,
    with their answers read by a thread of their own; numbered from 1."""

    def __init__(self):
        self.sock = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
        self.sent = 0
        self.answers = bytearray()
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        try:
            while True:
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    return
                self.answers += chunk
        except OSError:
            return

    def send_for(self, seconds):
        """Sends for `seconds` at RATE, in batches due at fixed times."""
        start = time.monotonic()
        batches = int(seconds * RATE / BATCH)
        for b in range(batches):
            due = start + b * BATCH / RATE
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            self.sock.sendall(b"".join(request(self.sent + 1 + i) for i in range(BATCH)))
            self.sent += BATCH

    def finish(self):
        """Ends the connection once every answer came (the dumps are written before their
        answers); returns how many answers came."""
        self.sock.shutdown(socket.SHUT_WR)
        self._reader.join(IO_TIMEOUT)
        self.sock.close()
        return bytes(self.answers).count(b"HTTP/1.1 200 OK\r\n")


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


class FollowAcrossCopytruncateTest(unittest.TestCase):
    def setUp(self):
        d = tempfile.TemporaryDirectory(prefix="hithere-follow-")
        self.addCleanup(d.cleanup)
        self.dir = d.name
        self.log = os.path.join(self.dir, "requests.log")
        self.procs = []

    def start(self, args, name, stdout=None):
        out = open(os.path.join(self.dir, name + ".out"), "wb") if stdout is None else stdout
        err = open(os.path.join(self.dir, name + ".err"), "wb")
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=child_env())
        out.close()
        err.close()
        self.procs.append(proc)
        self.addCleanup(service.terminate, proc)
        return proc

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_follow_shows_every_dump_tail_shows_across_copytruncate(self):
        service.wait_port_free()
        # The service appends to the log, as systemd's StandardOutput=append: opens it.
        svc = self.start([BIN], "service", stdout=open(self.log, "ab"))
        self.assertTrue(wait_until(lambda: service.port_accepts() or svc.poll() is not None, service.START_TIMEOUT))
        self.assertIsNone(svc.poll(), self.read("service.err").decode(errors="replace"))
        follow = self.start([DUMPS, "-f", self.log], "follow")
        self.start(["tail", "-F", "-n", "+1", self.log], "tail")

        traffic = Traffic()
        # Both readers show the first dump before the load starts.
        traffic.send_for(BATCH / RATE)
        self.assertTrue(wait_until(lambda: b"k=1 " in self.read("follow.out") and b"k=1 " in self.read("tail.out"),
                                   IO_TIMEOUT), "the readers did not start")
        for _ in range(ROTATIONS):
            traffic.send_for(ROTATION_EVERY)
            copytruncate(self.log, KEPT_COPIES)
        traffic.send_for(ROTATION_EVERY)
        answered = traffic.finish()
        sent = traffic.sent
        self.assertEqual(answered, sent, "not every request was answered")

        # What the files kept: every complete dump in the copies and in the log.
        kept = set()
        for name in ["requests.log"] + [f"requests.log.{i}" for i in range(1, KEPT_COPIES + 1)]:
            kept.update(int(n) for n in WHOLE.findall(self.read(name)))
        last = max(kept)

        def tail_shown():
            return [int(n) for n in SHOWN.findall(self.read("tail.out"))]

        def follow_lines():
            return [(int(s), int(n)) for s, n in LINE.findall(self.read("follow.out").decode(errors="replace"))]

        wait_until(lambda: last in tail_shown() and last in (n for _, n in follow_lines()), CATCH_UP)
        # A moment for anything still on its way, then both readers stop.
        time.sleep(0.3)
        service.terminate(follow)
        for p in self.procs:
            service.terminate(p)

        by_tail = set(tail_shown())
        lines = follow_lines()
        shown = [n for _, n in lines]
        by_follow = set(shown)
        figures = (f"sent {sent}, kept in the files {len(kept)}, tail -F showed {len(by_tail)}, "
                   f"hithere-dumps -f showed {len(by_follow)} ({len(shown)} lines)")
        print("\n" + figures, flush=True)

        twice = sorted(n for n, c in collections.Counter(shown).items() if c > 1)
        self.assertEqual(twice, [], "shown more than once; " + figures)
        missed = sorted(by_tail - by_follow)
        self.assertEqual(missed, [], "shown by tail -F, not by -f; " + figures)
        self.assertEqual(sorted(kept - by_follow), [], "kept in the files, not shown by -f; " + figures)
        # Numbered from 1 without a gap, on across the rotations.
        self.assertEqual([s for s, _ in lines], list(range(1, len(lines) + 1)))
        err = self.read("follow.err")
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err, err.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
