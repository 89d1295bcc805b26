"""Slow clients and the descriptor limit.

At start the binary raises its soft descriptor limit to the hard limit. Under a
lowered hard limit (prlimit), connections that sit idle or send a head byte by
byte fill the descriptor table; the service then closes idle connections first
and partial heads after five seconds, so that new clients are still answered. A
request whose head is complete stays, however slowly its body comes. On both
event loops (io_uring, and epoll under the launcher that refuses io_uring).
"""

import os
import re
import resource
import select
import socket
import threading
import time
import unittest

from service import HOST, PORT, SANITIZER_MARKERS, Service, expected_dump, proc_line_words

# Most systems start services with this soft limit. The process's own
# descriptors (standard streams, the listener, each worker's ring or epoll
# descriptor and wake-up descriptor) take a few dozen of it, and closing starts
# within 5 % of it.
LIMIT = 1024
CLOSING_STARTS = LIMIT - LIMIT // 20
IDLE = 100
NEW_HEADS = 300  # past where closing starts
IDLE_GRACE = 1.0
HEAD_GRACE = 5.0
PROBES = 20
PROBE_TIMEOUT = 3.0
POST_BODY = b"a body that comes one byte at a time"
POST_HEAD = b"POST /api?echostr=posted HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % len(POST_BODY)
PARTIAL_HEAD = b"GET /?k=slow HTTP/1.1\r\nHost: h\r\n"
# Allowed, should the table fill faster than connections can be closed.
ACCEPT_ERROR = re.compile(
    rb"\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \S+: accept4: too many open files; "
    rb"retrying in \d+m?s\n"
)
# One per relief pass that closed connections, at most one a second.
RELIEF_ENTRY = re.compile(rb"(\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d) closed [^\n]* (?:in use\)|since the last entry)[^\n]*\n")


def raise_own_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def soft_limit_of(pid):
    words = proc_line_words(pid, "limits", "Max open files")
    return int(words[0]) if words else None


def read_answer(sock):
    """One answer framed by Content-Length; b"" when the peer closed first."""
    data = b""
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", data[: end + 2])
            if m is not None and len(data) >= end + 4 + int(m.group(1)):
                return data
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def closed_ones(socks, settle=0.5):
    """The indexes of the sockets the server has closed, each without sending a
    byte more; after a short wait for closes still under way."""
    poller = select.poll()
    by_fd = {s.fileno(): i for i, s in enumerate(socks)}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    time.sleep(settle)
    closed, talked = set(), set()
    for fd, _ in poller.poll(0):
        i = by_fd[fd]
        try:
            data = socks[i].recv(65536, socket.MSG_DONTWAIT)
        except ConnectionResetError:
            data = b""
        except BlockingIOError:
            continue
        (talked if data else closed).add(i)
    if talked:
        raise AssertionError(f"bytes on connections {sorted(talked)[:10]} that expect none")
    return closed


def connect():
    return socket.create_connection((HOST, PORT), timeout=10)


class Dribbler(threading.Thread):
    """Sends one more header line to every partial head each second, and one
    more byte of the POST body every quarter second, until stopped."""

    def __init__(self, heads, post):
        super().__init__(daemon=True)
        self.heads = heads
        self.post = post
        self.sent = 0  # body bytes sent
        self.stopping = threading.Event()
        self.lock = threading.Lock()

    def run(self):
        tick = 0
        while not self.stopping.wait(0.25):
            with self.lock:
                if self.sent < len(POST_BODY) - 1:
                    self.post.sendall(POST_BODY[self.sent : self.sent + 1])
                    self.sent += 1
            tick += 1
            if tick % 4 == 0:
                with self.lock:
                    heads = list(self.heads)
                for s in heads:
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass  # closed by the server

    def stop(self):
        self.stopping.set()
        self.join(timeout=10)


class RaisedLimit(unittest.TestCase):
    """The soft limit is raised to the hard limit at start, silently."""

    def test_soft_limit_becomes_the_hard_limit(self):
        for limits, soft in (("1024:4096", 4096), ("512:512", 512)):
            with self.subTest(limits=limits):
                svc = Service(wrapper=["prlimit", f"--nofile={limits}"])
                self.addCleanup(svc.cleanup)
                svc.start()
                got = soft_limit_of(svc.proc.pid)
                svc.stop()
                self.assertEqual(got, soft)
                self.assertEqual(svc.stderr(), b"")


class SlowClients(unittest.TestCase):
    """Slow connections fill the descriptor table; new clients are still answered."""

    launcher = ()

    def test_slow_connections_do_not_starve_new_clients(self):
        raise_own_limit()
        svc = Service(wrapper=["prlimit", f"--nofile={LIMIT}:{LIMIT}", *self.launcher])
        self.addCleanup(svc.cleanup)
        svc.start()
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        # Old heads, with the idle connections, fill the table up to a little
        # short of where closing starts (the service keeps a few spare).
        time.sleep(0.2)
        own = len(os.listdir(f"/proc/{svc.proc.pid}/fd"))
        old_heads = CLOSING_STARTS - own - IDLE - 1 - 30
        if old_heads < 100:
            self.skipTest(f"the service holds {own} descriptors of its own: too many for this limit")

        def partial_head():
            s = connect()
            socks.append(s)
            s.sendall(PARTIAL_HEAD)
            return s

        # A request in progress, keep-alive connections gone idle, and partial
        # heads that grow by a line a second, until all are past their grace.
        post = connect()
        socks.append(post)
        post.sendall(POST_HEAD)
        idle = []
        for i in range(IDLE):
            s = connect()
            socks.append(s)
            s.sendall(b"GET /?k=idle HTTP/1.1\r\nHost: h\r\n\r\n")
            self.assertTrue(read_answer(s).startswith(b"HTTP/1.1 200 OK\r\n"), f"idle connection {i}")
            idle.append(s)
        time.sleep(IDLE_GRACE + 0.2)
        old = [partial_head() for _ in range(old_heads)]
        dribbler = Dribbler(old, post)
        dribbler.start()
        self.addCleanup(dribbler.stop)
        time.sleep(HEAD_GRACE + 0.5)
        self.assertEqual(closed_ones(idle + old, settle=0), set(), "closed before the process neared its limit")

        # More partial heads, at the pace of an attack, take the process past
        # where closing starts; new clients in between are answered at once.
        young, young_since, answered = [], [], []
        for i in range(NEW_HEADS):
            young.append(partial_head())
            young_since.append(time.monotonic())
            with dribbler.lock:
                dribbler.heads.append(young[-1])
            time.sleep(0.001)
            n, rest = divmod(i, NEW_HEADS // PROBES)
            if rest == 0:
                try:
                    with socket.create_connection((HOST, PORT), timeout=PROBE_TIMEOUT) as s:
                        s.sendall(b"GET /?k=probe%d HTTP/1.1\r\nHost: h\r\n\r\n" % n)
                        if b"k => [probe%d]" % n in read_answer(s):
                            answered.append(n)
                except OSError:
                    pass  # timed out
        self.assertEqual(answered, list(range(PROBES)), "new clients answered")

        # Idle connections went first, with a plain close, then the oldest
        # partial heads, with no answer; the young heads are there (but for
        # any that a slow machine kept waiting past their grace).
        self.assertEqual(closed_ones(idle), set(range(IDLE)), "idle connections closed")
        # The new heads took the room of the idle connections, then of old heads
        # (short of the few descriptors that were still free).
        dropped = closed_ones(old)
        self.assertGreater(len(dropped), NEW_HEADS - IDLE - 60)
        # Each worker closes its own oldest: oldest first across the process,
        # give or take a few per worker.
        first_kept = min(set(range(old_heads)) - dropped)
        self.assertLess(max(dropped) - first_kept, 4 * len(os.sched_getaffinity(0)), "closed out of age order")
        closed_young = closed_ones(young)
        within = {i for i, t in enumerate(young_since) if time.monotonic() - t < HEAD_GRACE - 0.5}
        self.assertEqual(closed_young & within, set(), "partial heads within their grace closed")

        # The request in progress kept its connection and is answered whole.
        dribbler.stop()
        post.sendall(POST_BODY[dribbler.sent :])
        answer = read_answer(post)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertTrue(answer.endswith(b"\r\n\r\nposted"), answer)

        svc.stop()
        err = svc.stderr()
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err, err.decode(errors="replace"))
        # The connections closed to make room are logged, at most once a second.
        stamps = RELIEF_ENTRY.findall(err)
        self.assertTrue(stamps, "no entry of the connections closed to make room")
        self.assertEqual(len(set(stamps)), len(stamps), "two relief entries in one second")
        self.assertIn(b" idle connection", err)
        self.assertIn(b" stalled partial head", err)
        self.assertEqual(
            ACCEPT_ERROR.sub(b"", RELIEF_ENTRY.sub(b"", err)), b"", "only accept errors and relief on standard error"
        )
        out = svc.stdout()
        for i in range(PROBES):
            self.assertIn(expected_dump(f"GET /?k=probe{i} HTTP/1.1", [("Host", "h")]), out)
        self.assertEqual(out.count(b"GET /?k=idle HTTP/1.1\r\n"), IDLE)
        self.assertNotIn(b"GET /?k=slow", out)
        want = expected_dump(
            "POST /api?echostr=posted HTTP/1.1", [("Host", "h"), ("Content-Length", str(len(POST_BODY)))], POST_BODY
        )
        self.assertIn(want, out)


class SlowClientsOnEpoll(SlowClients):
    """The same on the epoll loop: io_uring refused by the launcher."""

    @classmethod
    def setUpClass(cls):
        path = os.environ.get("HITHERE_NO_URING")
        if not path:
            raise unittest.SkipTest("HITHERE_NO_URING names no launcher")
        cls.launcher = (path,)


if __name__ == "__main__":
    unittest.main()
