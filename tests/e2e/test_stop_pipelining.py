"""SIGTERM while a client pipelines requests without pause, on both event loops.

The client sends 20 requests every 10 ms (2,000 at most) with an 8 KiB receive
buffer, reads more slowly than the answers come, and stops sending once it has
the answer that closes the connection. It must get every answer the service
wrote (one per dump on standard output), the last of them with "Connection:
close", and then the end of the stream, not a reset. The epoll loop runs under
the launcher that refuses io_uring (HITHERE_NO_URING; the case is skipped
without it).
"""

import errno
import os
import re
import socket
import threading
import time
import unittest

from service import HOST, PORT, SANITIZER_MARKERS, Service

REQUESTS = 2000
PER_WRITE = 20
WRITE_EVERY = 0.010
RECEIVE_BUFFER = 8192
READ_STEP = 2048
READ_EVERY = 0.010
STOP_AFTER = 0.5
NO_URING = os.environ.get("HITHERE_NO_URING", "")


def request(i):
    return f"GET /api?echostr={i} HTTP/1.1\r\nHost: x\r\n\r\n".encode()


def answers_in(data):
    """The whole answers at the start of data as (body, closes), and whether data ends with them."""
    out = []
    at = 0
    while at < len(data):
        end = data.find(b"\r\n\r\n", at)
        if end < 0:
            return out, False
        head = data[at : end + 4]
        m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
        if not head.startswith(b"HTTP/1.1 200 OK\r\n") or m is None:
            return out, False
        n = int(m.group(1))
        if len(data) < end + 4 + n:
            return out, False
        out.append((data[end + 4 : end + 4 + n], b"\r\nConnection: close\r\n" in head))
        at = end + 4 + n
    return out, True


class StopWhilePipelining(unittest.TestCase):
    def run_case(self, wrapper):
        svc = Service(wrapper=wrapper)
        self.addCleanup(svc.cleanup)
        svc.start()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        s.connect((HOST, PORT))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.settimeout(0.05)
        enough = threading.Event()
        send_error = []

        def send():
            give_up = time.monotonic() + 30
            i = 0
            while i < REQUESTS and not enough.is_set() and time.monotonic() < give_up:
                batch = b"".join(request(k) for k in range(i, min(i + PER_WRITE, REQUESTS)))
                i += PER_WRITE
                while batch and not enough.is_set() and time.monotonic() < give_up:
                    try:
                        batch = batch[s.send(batch) :]
                    except socket.timeout:
                        continue
                    except OSError as e:
                        send_error.append(e)
                        return
                time.sleep(WRITE_EVERY)

        sender = threading.Thread(target=send)
        sender.start()
        got = bytearray()
        read_error = None
        ended = False
        start = time.monotonic()
        stopped = False
        while time.monotonic() < start + 40:
            if not stopped and time.monotonic() - start >= STOP_AFTER:
                svc.proc.send_signal(15)
                stopped = True
            try:
                chunk = s.recv(READ_STEP)
            except socket.timeout:
                continue
            except OSError as e:
                read_error = e
                break
            if not chunk:
                ended = True
                break
            got += chunk
            if b"\r\nConnection: close\r\n" in got:
                enough.set()
            time.sleep(READ_EVERY)
        enough.set()
        sender.join(35)
        svc.proc.wait(15)
        self.assertEqual(svc.proc.returncode, 0)
        err = svc.stderr()
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err, err.decode(errors="replace"))
        self.assertEqual(err, b"")
        answers, whole = answers_in(bytes(got))
        dumped = svc.stdout().count(b"GET /api?echostr=")
        print(f"\n{'epoll' if wrapper else 'io_uring'}: {len(answers)} answers received of {dumped} dumped")
        self.assertIsNone(read_error, f"the connection ended in {read_error!r}")
        self.assertTrue(ended, "no end of stream")
        self.assertTrue(whole, "an answer was cut")
        self.assertEqual(len(answers), dumped, "answers received against dumps written")
        self.assertGreater(len(answers), 0)
        self.assertEqual([a[0] for a in answers], [str(i).encode() for i in range(len(answers))])
        self.assertEqual([a[1] for a in answers], [False] * (len(answers) - 1) + [True])
        self.assertEqual(send_error, [], "a send failed (a reset)")
        self.assertNotEqual(getattr(read_error, "errno", None), errno.ECONNRESET)

    def test_on_io_uring(self):
        self.run_case(())

    @unittest.skipUnless(NO_URING, "HITHERE_NO_URING (the launcher that refuses io_uring) is not set")
    def test_on_epoll(self):
        self.run_case((NO_URING,))


if __name__ == "__main__":
    unittest.main()
