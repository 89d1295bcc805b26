"""Bodies past the 4 MiB that a capture keeps in memory: the service moves them to
an anonymous temporary file and writes their dumps from there.

The dumps are the same bytes as ever (plain and re-chunked), also when several
arrive at once through a small non-blocking pipe. Under a file-size limit (prlimit
--fsize; standard output a pipe, which the limit does not touch) the file cannot
be written: the request gets one standard-log entry naming the failed write and
no dump, its answer still comes, and the next request is served and dumped.
"""

import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest

from service import (
    ENTRY_START,
    HOST,
    IO_TIMEOUT,
    PORT,
    SANITIZER_MARKERS,
    TIMESTAMP,
    PipedService,
    ServiceTestCase,
    expected_dump,
    proc_line_words,
    run_threads,
)

THRESHOLD = 4 << 20
# Past the threshold and off every 32,768-byte block edge.
SIZE = THRESHOLD + 3 * 32768 + 1
CLIENT_CHUNK = 100_000
DEADLINE = 120.0


def body(tag):
    """SIZE bytes that differ for every tag, every byte value among them."""
    unit = f"<{tag}>".encode() + bytes(range(256))
    return (unit * (SIZE // len(unit) + 1))[:SIZE]


def request(target, data, chunked):
    """The request's bytes on the wire, and its fields as the dump shows them."""
    if chunked:
        fields = [("Host", f"{HOST}:{PORT}")]
        head = f"POST {target} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nTransfer-Encoding: chunked\r\n\r\n"
        wire = b"".join(
            b"%x\r\n" % len(data[i : i + CLIENT_CHUNK]) + data[i : i + CLIENT_CHUNK] + b"\r\n"
            for i in range(0, len(data), CLIENT_CHUNK)
        )
        wire += b"0\r\n\r\n"
    else:
        fields = [("Host", f"{HOST}:{PORT}"), ("Content-Length", str(len(data)))]
        head = f"POST {target} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nContent-Length: {len(data)}\r\n\r\n"
        wire = data
    return head.encode() + wire, fields


def read_answer(s, deadline):
    """One Content-Length-framed answer: (status, body)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        if time.monotonic() > deadline:
            raise AssertionError(f"no answer head in time: {buf[:200]!r}")
        got = s.recv(65536)
        if not got:
            raise AssertionError(f"closed before the answer: {buf[:200]!r}")
        buf += got
    head, _, rest = buf.partition(b"\r\n\r\n")
    m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head + b"\r\n")
    if m is None:
        raise AssertionError(f"answer without a length: {head!r}")
    length = int(m.group(1))
    while len(rest) < length:
        got = s.recv(65536)
        if not got:
            break
        rest += got
    return int(head.split(b" ", 2)[1]), rest[:length]


def post(target, data, chunked):
    wire, _ = request(target, data, chunked)
    with socket.create_connection((HOST, PORT), timeout=60) as s:
        s.sendall(wire)
        return read_answer(s, time.monotonic() + 60)


class SpilledDumps(ServiceTestCase):
    def test_dump_written_from_the_file(self):
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                self.svc.mark()
                data = body(f"one-{chunked}")
                status, answer = post("/api?echostr=spilled", data, chunked)
                self.assertEqual((status, answer), (200, b"spilled"))
                _, fields = request("/api?echostr=spilled", data, chunked)
                want = expected_dump("POST /api?echostr=spilled HTTP/1.1", fields, data, chunked)
                out = self.svc.wait_stdout(lambda d: len(d) >= len(want))
                self.assertEqual(len(out), len(want))
                self.assertTrue(out == want, "the dump differs from the request")
                self.assertEqual(self.svc.stderr_since_mark(), b"")


CLIENTS = 4
REQUESTS = 2


class SpilledDumpsThroughPipe(unittest.TestCase):
    def test_concurrent_dumps_whole_through_a_small_non_blocking_pipe(self):
        svc = PipedService(non_blocking=True, pipe_size=4096)
        svc.start()
        failures = []
        lock = threading.Lock()
        start = threading.Barrier(CLIENTS, timeout=30)
        wanted = []

        def client(i):
            try:
                start.wait()
                for n in range(REQUESTS):
                    chunked = (i + n) % 2 == 1
                    status, answer = post(f"/api?echostr=c{i}r{n}", body(f"c{i}-r{n}"), chunked)
                    if (status, answer) != (200, f"c{i}r{n}".encode()):
                        raise AssertionError(f"c{i}r{n}: {status} {answer!r}")
            except Exception as e:  # collected and reported by the main thread
                with lock:
                    failures.append(f"client {i}: {e!r}")

        try:
            for i in range(CLIENTS):
                for n in range(REQUESTS):
                    chunked = (i + n) % 2 == 1
                    data = body(f"c{i}-r{n}")
                    _, fields = request(f"/api?echostr=c{i}r{n}", data, chunked)
                    wanted.append(expected_dump(f"POST /api?echostr=c{i}r{n} HTTP/1.1", fields, data, chunked))
            threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(CLIENTS)]
            self.assertFalse(run_threads(threads, DEADLINE), f"clients still running after {DEADLINE}s")
            self.assertEqual(failures, [])
            total = sum(len(d) for d in wanted)
            out = svc.wait_output(total, 60)
            broken = sum(1 for d in wanted if out.count(d) != 1)
            self.assertEqual(broken, 0, f"{broken} of {len(wanted)} dumps not found whole")
            self.assertEqual(len(out), total)
        finally:
            err = svc.stop()
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err, err.decode(errors="replace"))
        self.assertEqual(err, b"")


# Far below what the capture moves to its file.
FILE_SIZE_LIMIT = 1 << 20
TOO_LARGE = b"write request body to temporary file: file too large\n\n"


class TemporaryFileCannotBeWritten(unittest.TestCase):
    def test_entry_instead_of_the_dump_and_the_service_goes_on(self):
        svc = PipedService(wrapper=["prlimit", f"--fsize={FILE_SIZE_LIMIT}"])
        svc.start()
        try:
            for chunked in (False, True):
                status, answer = post("/api?echostr=full", body(f"full-{chunked}"), chunked)
                self.assertEqual((status, answer), (200, b"full"), f"chunked={chunked}")
            # A following request is served and dumped as ever.
            with socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT) as s:
                s.sendall(f"GET /api?echostr=next HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n\r\n".encode())
                self.assertEqual(read_answer(s, time.monotonic() + IO_TIMEOUT), (200, b"next"))
            want = f"GET /api?echostr=next HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n\r\n\n\n".encode()
            self.assertEqual(svc.wait_output(len(want), IO_TIMEOUT), want)
            self.assertIsNone(svc.proc.poll(), "the service ended")
        finally:
            err = svc.stop()
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err, err.decode(errors="replace"))
        # Exactly one entry per failed request: a timestamp and the error, two LFs.
        self.assertEqual(len(ENTRY_START.findall(err)), 2, err)
        self.assertIsNotNone(re.fullmatch((TIMESTAMP + re.escape(TOO_LARGE)) * 2, err), err)


# The service's cgroup (seen through a private mount namespace) allows 256 MiB, so
# its memory budget is 64 MiB.
CGROUP_MEMORY_MAX = 256 << 20
BUDGET = CGROUP_MEMORY_MAX // 4
NO_ROOM = b"create temporary file for request body: no space left on device\n\n"


def memory_file_bytes(pid):
    """The bytes in the service's memory files for bodies, as far as it holds them open."""
    total = 0
    fd_dir = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return 0
    for name in names:
        try:
            if os.readlink(f"{fd_dir}/{name}").startswith("/memfd:hithere-body"):
                total += os.stat(f"{fd_dir}/{name}").st_size
        except OSError:
            pass  # closed meanwhile
    return total


def rss_kib(pid):
    words = proc_line_words(pid, "status", "VmRSS:")
    return int(words[0]) if words else 0


# The service sees a cgroup file system of the test's making through a private
# mount namespace. Without root, a user namespace of its own, where the user is
# root, gives the right to make it and to mount there.
MOUNT_NAMESPACES = (["unshare", "-m"], ["unshare", "--user", "--map-root-user", "-m"])


def mount_namespace_wrapper():
    """The command that starts a process in a new mount namespace, or why there is none."""
    if shutil.which("unshare") is None:
        return None, "util-linux unshare is missing"
    why = ""
    for wrapper in MOUNT_NAMESPACES:
        r = subprocess.run([*wrapper, "sh", "-c", "mount -t tmpfs probe /mnt"], capture_output=True)
        if r.returncode == 0:
            return wrapper, ""
        why = r.stderr.decode(errors="replace").strip()
    return None, "no mount namespace for this user: " + why


class NoTemporaryFolder(unittest.TestCase):
    def test_memory_files_bounded_by_the_budget(self):
        unshare, why = mount_namespace_wrapper()
        if unshare is None:
            self.skipTest(why)
        svc = PipedService(
            wrapper=[
                *unshare, "sh", "-c",
                "mount -t tmpfs cgroup /sys/fs/cgroup && "
                f"echo {CGROUP_MEMORY_MAX} > /sys/fs/cgroup/memory.max && "
                'TMPDIR=/nonexistent/hithere-tmp exec "$0"',
            ]
        )
        svc.start()
        peak = {"files": 0, "rss": 0}
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak["files"] = max(peak["files"], memory_file_bytes(svc.proc.pid))
                peak["rss"] = max(peak["rss"], rss_kib(svc.proc.pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        try:
            base_rss = rss_kib(svc.proc.pid)
            sampler.start()
            # Past the whole budget: the upload fails without a dump; the answer
            # still comes, and the service closes the connection instead of
            # reading the rest of the body (the sending may stop short).
            big = BUDGET + (16 << 20)
            head = f"POST /api?echostr=big HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nContent-Length: {big}\r\n\r\n"
            with socket.create_connection((HOST, PORT), timeout=60) as s:
                s.sendall(head.encode())
                block = bytes(range(256)) * 4096
                try:
                    for _ in range(big // len(block)):
                        s.sendall(block)
                except (ConnectionResetError, BrokenPipeError):
                    pass
                self.assertEqual(read_answer(s, time.monotonic() + 60), (200, b"big"))
            sampling.set()
            sampler.join(10)
            self.assertLessEqual(peak["files"], BUDGET, "the memory files passed the budget")
            self.assertLess((peak["rss"] - base_rss) * 1024, BUDGET, "the service's memory grew past the budget")
            self.assertEqual(memory_file_bytes(svc.proc.pid), 0, "a memory file outlived its request")

            # Smaller bodies go on: past the 4 MiB kept in memory, and within it.
            wanted = b""
            for tag, size in (("file", SIZE), ("memory", 1000)):
                target = f"/api?echostr={tag}"
                data = body(tag)[:size]
                self.assertEqual(post(target, data, False), (200, tag.encode()))
                _, fields = request(target, data, False)
                wanted += expected_dump(f"POST {target} HTTP/1.1", fields, data)
            out = svc.wait_output(len(wanted), 60)
            self.assertEqual(len(out), len(wanted))
            self.assertTrue(out == wanted, "the dumps differ")
            self.assertIsNone(svc.proc.poll(), "the service ended")
        finally:
            sampling.set()
            err = svc.stop()
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, err, err.decode(errors="replace"))
        # Nothing at start; one entry for the failed upload.
        self.assertIsNotNone(re.fullmatch(TIMESTAMP + re.escape(NO_ROOM), err), err)


if __name__ == "__main__":
    unittest.main()
