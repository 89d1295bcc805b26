"""hithere-dumps on several sources at once: the output of `kubectl logs -f
--prefix --timestamps` made from the real dumps of three services, their lines
interleaved one by one, read back as each pod's requests; and two followed
files whose requests are merged as they come, each labelled with its file."""

import datetime
import json
import os
import select
import socket
import subprocess
import tempfile
import time
import unittest

import service
from service import BIN, HOST, IO_TIMEOUT, PORT, SANITIZER_MARKERS, child_env

DUMPS = os.environ.get("HITHERE_DUMPS_BIN", os.path.join(os.path.dirname(BIN), "hithere-dumps"))
PODS = 3
# 2027-01-02T10:11:12Z, where the pods' log lines begin.
BASE = int(datetime.datetime(2027, 1, 2, 10, 11, 12, tzinfo=datetime.timezone.utc).timestamp())

BLANK_BODY = b"first\r\n\r\nsecond\n\n\nthird\r\n"
CHUNKS = [b"one\n\n", b"\r\ntwo\r\n\r\n", b"\n"]


def requests_of(pod):
    """(request bytes, target, body) of what each service is sent: a body with
    blank lines, a chunked one with blank lines in its chunks, and two without."""
    host = f"Host: {HOST}:{PORT}\r\n"
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in CHUNKS) + b"0\r\n\r\n"
    out = []
    for name, head, body, wire in [
        ("plain", "GET", b"", b""),
        ("blank", "POST", BLANK_BODY, BLANK_BODY),
        ("chunked", "POST", b"".join(CHUNKS), chunked),
        ("last", "GET", b"", b""),
    ]:
        target = f"/fleet/{pod}/{name}?k={name}"
        fields = host
        if name == "blank":
            fields += f"Content-Length: {len(body)}\r\nContent-Type: text/plain\r\n"
        elif name == "chunked":
            fields += "Transfer-Encoding: chunked\r\n"
        req = f"{head} {target} HTTP/1.1\r\n{fields}Connection: close\r\n\r\n".encode() + wire
        out.append((req, target, body))
    return out


def exchange(data):
    """Sends a request on a connection of its own; the answer, to the close."""
    with socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT) as s:
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def line_time_ns(pod, line):
    """The time kubectl gives line `line` of pod `pod`: the lines of the pods in
    turn, a millisecond apart, with nanoseconds that the microseconds drop."""
    return BASE * 10**9 + (line * PODS + pod) * 10**6 + 987


def rfc3339_nanos(ns):
    secs, frac = divmod(ns, 10**9)
    return datetime.datetime.fromtimestamp(secs, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S") + f".{frac:09d}Z"


def rfc3339_micros(ns):
    secs, frac = divmod(ns, 10**9)
    return datetime.datetime.fromtimestamp(secs, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%S") + f".{frac // 1000:06d}Z"


def pod_name(pod):
    return f"pod/web-{pod}/hithere"


def kubectl_stream(outputs, stray_after=None):
    """The services' standard outputs as kubectl logs --prefix --timestamps
    shows them: every line of each with its pod's prefix and its time, the pods'
    lines in turn; a line without prefix after line `stray_after` when given."""
    lines = [out.split(b"\n")[:-1] for out in outputs]  # each output ends with a LF
    stream = b""
    written = 0
    for j in range(max(len(x) for x in lines)):
        for pod, pod_lines in enumerate(lines):
            if j < len(pod_lines):
                stream += (f"[{pod_name(pod)}] {rfc3339_nanos(line_time_ns(pod, j))} ".encode()
                           + pod_lines[j] + b"\n")
                written += 1
                if written == stray_after:
                    stream += b"a line kubectl did not write\n"
    return stream


def run_dumps(*args, stdin=None):
    return subprocess.run([DUMPS, *args], input=stdin, capture_output=True, timeout=60,
                          env=child_env())


class FromKubectl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Three services one after the other, each on the test port: what each
        # wrote on its standard output, and what each was sent.
        cls.outputs, cls.sent = [], []
        for pod in range(PODS):
            svc = service.Service()
            cls.addClassCleanup(svc.cleanup)
            svc.start()
            reqs = requests_of(pod)
            for req, _, _ in reqs:
                exchange(req)
            targets = [t.encode() for _, t, _ in reqs]
            out = svc.wait_stdout(lambda d: all(t in d for t in targets) and d.endswith(b"\n\n"))
            svc.stop()
            err = svc.stderr()
            for marker in SANITIZER_MARKERS:
                assert marker not in err, err.decode(errors="replace")
            cls.outputs.append(out)
            cls.sent.append(reqs)

    def expected(self):
        """Every request once: (source, target) -> (body, received)."""
        want = {}
        for pod, reqs in enumerate(self.sent):
            out = self.outputs[pod]
            for _, target, body in reqs:
                at = out.index(b" " + target.encode() + b" ")
                first = out.rfind(b"\n", 0, at) + 1  # the dump's first line
                want[(pod_name(pod), target)] = (body, rfc3339_micros(
                    line_time_ns(pod, out[:first].count(b"\n"))))
        return want

    def got(self, stdout):
        got = {}
        for line in stdout.decode().splitlines():
            d = json.loads(line)
            key = (d["source"], d["target"])
            self.assertNotIn(key, got, "shown twice")
            self.assertIsNone(d["file"])
            self.assertEqual(d["body_encoding"], "utf-8")
            got[key] = (d["body"].encode(), d["received"])
        return got

    def test_every_request_once_with_its_pod_its_time_and_its_body(self):
        stream = kubectl_stream(self.outputs)
        # The pods' lines really interleave, and their dumps hold blank lines.
        self.assertIn(f"[{pod_name(0)}]".encode(), stream.split(b"\n")[0])
        self.assertIn(f"[{pod_name(1)}]".encode(), stream.split(b"\n")[1])
        self.assertIn(b"Z \n", stream)
        r = run_dumps("--from-kubectl", "--json", stdin=stream)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.got(r.stdout), self.expected())

    def test_a_line_without_prefix_is_reported_and_the_rest_read(self):
        stream = kubectl_stream(self.outputs, stray_after=7)
        r = run_dumps("--from-kubectl", "--json", stdin=stream)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"hithere-dumps: standard input: line 8: no "
                                   b"[pod/NAME/CONTAINER] prefix\n")
        self.assertEqual(self.got(r.stdout), self.expected())

    def test_source_filters_name_pods(self):
        stream = kubectl_stream(self.outputs)
        cases = [
            (["--source", pod_name(1)], {1}),
            (["--source", "pod/web-2*", "--source", "pod/web-0/*"], {0, 2}),
            (["--not-source", "pod/web-1*"], {0, 2}),
            (["--source", "web-1"], set()),
        ]
        for args, pods in cases:
            with self.subTest(args=args):
                r = run_dumps("--from-kubectl", *args, stdin=stream)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.decode().splitlines()
                self.assertEqual(len(lines), 4 * len(pods))
                # The source is the line's last column.
                self.assertEqual({line.rsplit(" ", 1)[1] for line in lines},
                                 {pod_name(p) for p in pods})

    def test_raw_gives_each_pods_output_back(self):
        stream = kubectl_stream(self.outputs)
        for pod in range(PODS):
            with self.subTest(pod=pod):
                r = run_dumps("--from-kubectl", "--raw", "--source", pod_name(pod), stdin=stream)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, self.outputs[pod])
        # All of them: every dump whole (each pod's output cut at the offsets of
        # its dumps), the pods' dumps in the order they ended.
        r = run_dumps("--from-kubectl", "--raw", stdin=stream)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [json.loads(line) for line in
                run_dumps("--from-kubectl", "--json", stdin=stream).stdout.decode().splitlines()]
        at = 0
        for row in rows:
            out = self.outputs[int(row["source"].split("/")[1].split("-")[1])]
            starts = sorted(x["offset"] for x in rows if x["source"] == row["source"])
            following = [o for o in starts if o > row["offset"]]
            dump = out[row["offset"]:following[0] if following else len(out)]
            self.assertEqual(r.stdout[at:at + len(dump)], dump, row["target"])
            at += len(dump)
        self.assertEqual(at, len(r.stdout))

    def test_from_a_file_the_times_are_still_kubectls(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "pods.log")
            with open(path, "wb") as f:
                f.write(kubectl_stream(self.outputs))
            r = run_dumps("--from-kubectl", "--json", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [json.loads(line) for line in r.stdout.decode().splitlines()]
        self.assertEqual({row["file"] for row in rows}, {path})
        self.assertEqual({(row["source"], row["target"]): (row["body"].encode(), row["received"])
                          for row in rows}, self.expected())


def read_line(proc, timeout):
    """The next line of the process's standard output, or None after `timeout`."""
    deadline = time.monotonic() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        buf += chunk
    return buf


class FollowedFiles(unittest.TestCase):
    def test_two_followed_files_merged_as_they_grow(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        a, b = os.path.join(d.name, "a.log"), os.path.join(d.name, "b.log")
        for path in (a, b):
            open(path, "wb").close()
        proc = subprocess.Popen([DUMPS, "-f", "--json", a, b], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=child_env())
        for pipe in (proc.stdout, proc.stderr):
            self.addCleanup(pipe.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        # Both files are open before they grow: what each gets later is followed.
        time.sleep(0.5)
        # Written to in turn, each dump once its file's last was shown.
        for n, path in enumerate([a, b, b, a, b, a]):
            with open(path, "ab") as f:
                f.write(f"GET /m{n}?k=1 HTTP/1.1\r\nHost: h\r\n\r\n\n\n".encode())
            line = read_line(proc, IO_TIMEOUT)
            self.assertIsNotNone(line, f"/m{n} written to {path} was not shown")
            row = json.loads(line)
            self.assertEqual((row["seq"], row["target"], row["source"], row["file"]),
                             (n + 1, f"/m{n}?k=1", path, path))
            self.assertIsNotNone(row["received"])
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
