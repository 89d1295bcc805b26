"""Many keep-alive clients at once: every answer right, every dump whole and printed once."""

import http.client
import threading
import unittest

from service import HOST, PORT, ServiceTestCase, run_threads

CLIENTS = 50
REQUESTS = 20
DEADLINE = 120.0


def target(client, n):
    return f"/api?echostr=c{client}-r{n}"


def dump(client, n):
    return f"GET {target(client, n)} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n\r\n\n\n".encode()


class ConcurrencyTest(ServiceTestCase):
    def test_parallel_keep_alive_clients(self):
        failures = []
        lock = threading.Lock()
        start = threading.Barrier(CLIENTS, timeout=30)

        def client(i):
            conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
            try:
                start.wait()
                for n in range(REQUESTS):
                    conn.putrequest("GET", target(i, n), skip_host=True, skip_accept_encoding=True)
                    conn.putheader("Host", f"{HOST}:{PORT}")
                    conn.endheaders()
                    resp = conn.getresponse()
                    body = resp.read()
                    want = f"c{i}-r{n}".encode()
                    # One connection for all requests: the answer must not ask to close it.
                    if resp.status != 200 or body != want or resp.will_close:
                        raise AssertionError(f"{target(i, n)}: {resp.status} {body!r} close={resp.will_close}")
            except Exception as e:  # collected and reported by the main thread
                with lock:
                    failures.append(f"client {i}: {e!r}")
            finally:
                conn.close()

        threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(CLIENTS)]
        self.assertFalse(run_threads(threads, DEADLINE), f"clients still running after {DEADLINE}s")
        self.assertEqual(failures, [])

        # Standard output is exactly the 1,000 dumps, each whole and each once, in any order.
        wanted = [dump(i, n) for i in range(CLIENTS) for n in range(REQUESTS)]
        total = sum(len(d) for d in wanted)
        out = self.svc.wait_stdout(lambda d: len(d) >= total)
        missing_or_repeated = [d for d in wanted if out.count(d) != 1]
        self.assertEqual(missing_or_repeated, [])
        self.assertEqual(len(out), total)
        self.assertEqual(self.svc.stderr_since_mark(), b"")


if __name__ == "__main__":
    unittest.main()
