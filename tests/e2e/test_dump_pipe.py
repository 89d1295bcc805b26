"""Standard output as a pipe: large dumps written at the same time arrive whole.

A write larger than the pipe's atomic size may be cut into the writes of other
workers, and a non-blocking pipe takes only what fits. Here several clients post
bodies of about 100 KB at the same moment while the pipe is drained, and the
output must be exactly the dumps, each whole and each once.
"""

import http.client
import threading
import unittest

from service import HOST, PORT, SANITIZER_MARKERS, PipedService, run_threads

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
        self.assertFalse(run_threads(threads, DEADLINE), f"clients still running after {DEADLINE}s")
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
