"""The service started with standard descriptors closed: they are held by
/dev/null, so no socket or eventfd takes their numbers, dumps go nowhere instead
of into the service's own descriptors, and it goes on serving."""

import os
import socket
import unittest

from service import HOST, IO_TIMEOUT, PORT, SANITIZER_MARKERS, Service

HEAD_END = b"\r\n\r\n"


def echo(value):
    """One request on its own connection; returns the whole answer."""
    request = f"GET /api?echostr={value} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nConnection: close\r\n\r\n"
    with socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT) as s:
        s.sendall(request.encode())
        received = b""
        while chunk := s.recv(65536):
            received += chunk
    return received


class ClosedStandardDescriptorsTest(unittest.TestCase):
    CASES = [
        # (what the shell closes, the descriptors that must be /dev/null)
        (">&-", [1]),
        ("<&- >&- 2>&-", [0, 1, 2]),
    ]

    def test_served_with_descriptors_closed(self):
        for redirections, closed in self.CASES:
            with self.subTest(redirections=redirections):
                svc = Service(wrapper=["sh", "-c", f'exec "$0" {redirections}'])
                self.addCleanup(svc.cleanup)
                svc.start()
                # Several dumps: the first write into a socket would have ended
                # the process (SIGPIPE), one into an eventfd lost it silently.
                for i in range(3):
                    answer = echo(f"v{i}")
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
                    self.assertEqual(answer.partition(HEAD_END)[2], f"v{i}".encode())
                self.assertTrue(svc.running(), f"the service ended with {svc.proc.returncode}")
                for fd in closed:
                    self.assertEqual(os.readlink(f"/proc/{svc.proc.pid}/fd/{fd}"), "/dev/null", f"descriptor {fd}")
                err = svc.stderr()
                if 2 not in closed:
                    self.assertEqual(err, b"", "no log entry is expected")
                for marker in SANITIZER_MARKERS:
                    self.assertNotIn(marker, err)
                svc.stop()


if __name__ == "__main__":
    unittest.main()
