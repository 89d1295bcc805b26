"""`hithere-dumps --har` over the dumps the real service writes: the document has
every member HAR 1.2 requires, of the type it requires, and a HAR reader written
here against that structure rebuilds each request's method, URL, header lines
and body as they were sent (the redacted values as the dumps hold them). A large
body passes in bounded memory. The live view's /har download of a selection:
its headers, its cap and its streaming to a slow reader."""

import base64
import calendar
import json
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import service
from service import HOST, PORT, REDACTED, ServiceTestCase, canonical, child_env, BIN
from test_dumps_view_guard import BODY_KEPT, View, dump, read_after_a_stall

DUMPS = os.environ.get("HITHERE_DUMPS_BIN", os.path.join(os.path.dirname(BIN), "hithere-dumps"))
MIB = 1 << 20
NO_HOST = "no-host.invalid"

# ISO 8601 date and time, as HAR requires of startedDateTime.
ISO_8601 = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)")

BINARY = bytes(range(256)) * 4 + b"\n\n\r\n\r\nGET / HTTP/1.1\r\n"
CHUNKED_BODY = bytes(97 + i % 26 for i in range(40000))
FORM = b"a=1&b=two+words&c=%E2%9C%93&d"
JSON_BODY = '{"k": "\u00e9\u202e", "n": [1, 2], "s": "a\\nb"}'.encode()


class Sent:
    """One request as sent: its method, target, header lines (name, value bytes), body."""

    def __init__(self, method, target, fields, body=b"", version="HTTP/1.1", chunks=None, dump_adds=(),
                 dump_drops=()):
        self.method, self.target, self.fields, self.body = method, target, fields, body
        self.version, self.chunks = version, chunks
        # What the service's dump of the request holds beside the lines sent, and
        # the names of those it leaves out.
        self.dump_adds, self.dump_drops = list(dump_adds), set(dump_drops)

    def wire(self):
        head = f"{self.method} {self.target} {self.version}\r\n".encode()
        for name, value in self.fields:
            head += name.encode() + b": " + value + b"\r\n"
        if self.chunks is not None:
            head += b"Transfer-Encoding: chunked\r\n\r\n"
            return head + b"".join(b"%x\r\n" % len(c) + c + b"\r\n" for c in self.chunks) + b"0\r\n\r\n"
        if self.body:
            head += b"Content-Length: %d\r\n" % len(self.body)
        return head + b"\r\n" + self.body

    def url(self):
        if "://" in self.target:
            return self.target.encode()
        host = [v for n, v in self.fields if canonical(n) == "Host"]
        return b"http://" + (host[0] if host and host[0] else NO_HOST.encode()) + self.target.encode()

    def header_lines(self):
        """The header lines as the dump holds them, in a canonical order: the names
        canonical, the credentials redacted, the framing fields as sent."""
        lines = [(canonical(n).encode(), b"[redacted]" if canonical(n) in REDACTED else v) for n, v in self.fields
                 if canonical(n) not in self.dump_drops] + self.dump_adds
        if self.chunks is not None:
            lines.append((b"Transfer-Encoding", b"chunked"))
        elif self.body:
            lines.append((b"Content-Length", str(len(self.body)).encode()))
        return sorted(lines)


REQUESTS = [
    Sent("GET", "/World?k=hi&x=a%20b+c", [("Host", b"example.com"), ("User-Agent", b"har-test/1"),
                                           ("Accept", b"*/*")]),
    Sent("POST", "/api?echostr=form", [("Host", b"h"), ("Content-Type", b"application/x-www-form-urlencoded")], FORM),
    Sent("POST", "/api?echostr=json", [("Host", b"h:65500"), ("Content-Type", b"application/json")], JSON_BODY),
    Sent("PUT", "/api?echostr=bin", [("Host", b"h"), ("Content-Type", b"application/octet-stream")], BINARY),
    Sent("POST", "/api?echostr=chunked", [("Host", b"h"), ("Content-Type", b"text/plain")],
         CHUNKED_BODY, chunks=[CHUNKED_BODY[:1000], CHUNKED_BODY[1000:33000], CHUNKED_BODY[33000:]]),
    # The dump of a request that ends its connection says so; that of an
    # absolute-form target has its host in the target alone.
    Sent("GET", "/World?k=old", [("Accept", b"text/html")], version="HTTP/1.0",
         dump_adds=[(b"Connection", b"close")]),
    Sent("GET", "http://proxy.example:8080/World?k=abs", [("Host", b"proxy.example:8080")], dump_drops={"Host"}),
    Sent("GET", "/World?k=bin", [("Host", b"h"), ("X-Bin", b"caf\xe9 \xff\x80"), ("Authorization", b"Bearer s3cret"),
                                 ("Cookie", b"session=s3cret")]),
]


def b64(s):
    return base64.b64decode(s, validate=True)


def exact(obj, key):
    """The bytes a HAR string stands for: its exact bytes where the writer gave
    them beside it, else the string's UTF-8."""
    side = ("" if key.startswith("_") else "_") + key + "_base64"
    return b64(obj[side]) if side in obj else obj[key].encode()


def har_problems(doc):
    """Every member HAR 1.2 requires that the document lacks or holds with the
    wrong type (a small validator of the structure)."""
    problems = []

    def need(obj, where, key, types):
        if not isinstance(obj, dict) or key not in obj:
            problems.append(f"{where}.{key} missing")
            return None
        value = obj[key]
        if not isinstance(value, types) or (isinstance(value, bool) and bool not in types):
            problems.append(f"{where}.{key} is {type(value).__name__}")
            return None
        return value

    def need_number(obj, where, key, least=None):
        value = need(obj, where, key, (int, float))
        if value is not None and least is not None and value < least:
            problems.append(f"{where}.{key} = {value} < {least}")

    def name_values(obj, where, key):
        for i, item in enumerate(need(obj, where, key, list) or []):
            need(item, f"{where}.{key}[{i}]", "name", str)
            need(item, f"{where}.{key}[{i}]", "value", str)

    log = need(doc, "", "log", dict)
    if log is None:
        return problems
    if need(log, "log", "version", str) != "1.2":
        problems.append("log.version is not 1.2")
    creator = need(log, "log", "creator", dict)
    need(creator, "log.creator", "name", str)
    need(creator, "log.creator", "version", str)
    for i, page in enumerate(log.get("pages", [])):
        for key, types in [("startedDateTime", str), ("id", str), ("title", str), ("pageTimings", dict)]:
            need(page, f"log.pages[{i}]", key, types)
    for i, entry in enumerate(need(log, "log", "entries", list) or []):
        where = f"entries[{i}]"
        started = need(entry, where, "startedDateTime", str)
        if started is not None and not ISO_8601.fullmatch(started):
            problems.append(f"{where}.startedDateTime {started!r} is not ISO 8601")
        need_number(entry, where, "time", 0)
        need(entry, where, "cache", dict)
        request = need(entry, where, "request", dict)
        for key in ("method", "url", "httpVersion"):
            need(request, f"{where}.request", key, str)
        name_values(request, f"{where}.request", "headers")
        name_values(request, f"{where}.request", "queryString")
        for j, cookie in enumerate(need(request, f"{where}.request", "cookies", list) or []):
            need(cookie, f"{where}.request.cookies[{j}]", "name", str)
            need(cookie, f"{where}.request.cookies[{j}]", "value", str)
        need_number(request, f"{where}.request", "headersSize")
        need_number(request, f"{where}.request", "bodySize")
        if isinstance(request, dict) and "postData" in request:
            post = need(request, f"{where}.request", "postData", dict)
            need(post, f"{where}.request.postData", "mimeType", str)
            need(post, f"{where}.request.postData", "text", str)
            if "params" in (post or {}):
                for j, p in enumerate(need(post, f"{where}.request.postData", "params", list) or []):
                    need(p, f"{where}.request.postData.params[{j}]", "name", str)
        response = need(entry, where, "response", dict)
        need_number(response, f"{where}.response", "status")
        for key in ("statusText", "httpVersion", "redirectURL"):
            need(response, f"{where}.response", key, str)
        for key in ("cookies", "headers"):
            need(response, f"{where}.response", key, list)
        content = need(response, f"{where}.response", "content", dict)
        need_number(content, f"{where}.response.content", "size")
        need(content, f"{where}.response.content", "mimeType", str)
        need_number(response, f"{where}.response", "headersSize")
        need_number(response, f"{where}.response", "bodySize")
        timings = need(entry, where, "timings", dict)
        for key in ("send", "wait", "receive"):
            need_number(timings, f"{where}.timings", key, 0)
    return problems


def read_har(doc):
    """The requests of a HAR document, as a reader of HAR 1.2 rebuilds them:
    (method, url, version, sorted header lines, body bytes, query pairs)."""
    out = []
    for entry in doc["log"]["entries"]:
        r = entry["request"]
        lines = sorted((exact(h, "name"), exact(h, "value")) for h in r["headers"])
        body = b""
        if "postData" in r:
            text = r["postData"]["text"]
            body = b64(text) if r["postData"].get("encoding") == "base64" else text.encode()
        query = [(exact(q, "name"), exact(q, "value")) for q in r["queryString"]]
        out.append((exact(r, "method"), exact(r, "url"), exact(r, "httpVersion"), lines, body, query))
    return out


def dechunk(data):
    """The body of a chunked HTTP/1.1 answer (its head and framing taken off)."""
    rest = data[data.index(b"\r\n\r\n") + 4:]
    body = []
    for _ in range(len(rest)):
        line, rest = rest.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return b"".join(body)
        body.append(rest[:size])
        rest = rest[size + 2:]
    raise AssertionError("no last chunk")


def run_dumps(*args, stdin=None, timeout=120):
    return subprocess.run([DUMPS, *args], input=stdin, capture_output=True, timeout=timeout, env=child_env())


class HarOfServiceDumps(ServiceTestCase):
    def dumps(self):
        """Sends every request of REQUESTS; the service's dumps of them."""
        for r in REQUESTS:
            self.send(r.wire())
        return self.svc.wait_stdout(lambda d: d.count(b"\n\n") >= len(REQUESTS) and b"k=bin " in d
                                    and d.endswith(b"\n\n"))

    def test_every_request_survives_a_round_trip(self):
        data = self.dumps()
        path = self.log_file(data)
        # A file read after the fact, and the same dumps from a pipe (read now).
        for name, p, since in [("file", run_dumps("--har", path), None),
                               ("pipe", run_dumps("--har", stdin=data), time.time() - 600)]:
            with self.subTest(input=name):
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stderr, b"")
                doc = json.loads(p.stdout)
                self.assertEqual(har_problems(doc), [])
                self.assertEqual(doc["log"]["creator"]["name"], "hithere-dumps")
                got = read_har(doc)
                self.assertEqual(len(got), len(REQUESTS))
                for sent, (method, url, version, lines, body, _) in zip(REQUESTS, got):
                    with self.subTest(target=sent.target):
                        self.assertEqual(method, sent.method.encode())
                        self.assertEqual(url, sent.url())
                        self.assertEqual(version, sent.version.encode())
                        self.assertEqual(lines, sent.header_lines())
                        self.assertEqual(body, sent.body)
                entries = doc["log"]["entries"]
                for e in entries:
                    if since is None:
                        self.assertEqual(e["startedDateTime"], "1970-01-01T00:00:00.000000Z")
                        self.assertIsNone(e["_received"])
                    else:
                        started = e["startedDateTime"]
                        self.assertEqual(started, e["_received"])
                        when = calendar.timegm(time.strptime(started[:19], "%Y-%m-%dT%H:%M:%S"))
                        self.assertGreater(when, since)
                self.assertEqual([e["_seq"] for e in entries], list(range(1, len(REQUESTS) + 1)))
        # The header lines are the dump's, every byte: as --json has them.
        lines_json = [sorted((b64(n), b64(v)) for n, v in o["headers_base64"]) if "headers_base64" in o
                      else sorted((n.encode(), v.encode()) for n, v in o["headers"])
                      for o in map(json.loads, run_dumps("--json", path).stdout.splitlines())]
        self.assertEqual([r[3] for r in read_har(json.loads(run_dumps("--har", path).stdout))], lines_json)
        # What the entries say of the query and the form beside the URL and the text.
        doc = json.loads(run_dumps("--har", path).stdout)
        first, form, binary = (doc["log"]["entries"][i]["request"] for i in (0, 1, 3))
        self.assertEqual(read_har(doc)[0][5], [(b"k", b"hi"), (b"x", b"a b c")])
        self.assertEqual(form["postData"]["params"],
                         [{"name": "a", "value": "1"}, {"name": "b", "value": "two words"},
                          {"name": "c", "value": "\u2713"}, {"name": "d", "value": ""}])
        self.assertEqual(form["postData"]["mimeType"], "application/x-www-form-urlencoded")
        self.assertEqual((binary["postData"]["encoding"], binary["bodySize"]), ("base64", len(BINARY)))
        self.assertNotIn("postData", first)
        self.assertNotIn(b"s3cret", run_dumps("--har", path).stdout)

    def test_filters_choose_the_entries(self):
        path = self.log_file(self.dumps())
        for args, want in [(["--method", "PUT"], [4]), (["--path", "/api", "--not-method", "PUT"], [2, 3, 5]),
                           (["--since", "99"], [])]:
            with self.subTest(args=args):
                p = run_dumps("--har", *args, path)
                self.assertEqual(p.returncode, 0, p.stderr)
                doc = json.loads(p.stdout)
                self.assertEqual(har_problems(doc), [])
                self.assertEqual([e["_seq"] for e in doc["log"]["entries"]], want)

    def test_a_cut_dump_is_an_entry_and_the_document_ends(self):
        data = self.dumps()
        cut = data[:data.index(b"PUT /api?echostr=bin") + 200]
        p = run_dumps("--har", stdin=cut)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"cut dump", p.stderr)
        doc = json.loads(p.stdout)
        self.assertEqual(har_problems(doc), [])
        entries = doc["log"]["entries"]
        self.assertEqual(len(entries), 4)
        self.assertTrue(entries[3]["_cut"])
        body = read_har(doc)[3][4]
        self.assertEqual(entries[3]["request"]["bodySize"], len(body))
        self.assertTrue(BINARY.startswith(body) and 0 < len(body) < len(BINARY), len(body))

    def test_a_large_body_passes_in_bounded_memory(self):
        """A 256 MiB body: the peak of --har is that of --json, not the body's size."""
        size = 256 * MIB
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        path = os.path.join(d.name, "big.log")
        with open(path, "wb") as f:
            f.write(b"POST /api?echostr=big HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % size)
            block = bytes(range(256)) * 4096
            for _ in range(size // len(block)):
                f.write(block)
            f.write(b"\n\n")
        peaks = {}
        for mode in ("--json", "--har"):
            # The peak of the child alone: measured by a fresh interpreter around it.
            probe = ("import resource, subprocess, sys\n"
                     "p = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, timeout=600)\n"
                     "print(p.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
            p = subprocess.run([sys.executable, "-c", probe, DUMPS, mode, path], capture_output=True,
                               timeout=660, env=child_env())
            status, peak = p.stdout.split()
            self.assertEqual(status, b"0", p.stderr)
            peaks[mode] = int(peak)
        print(f"\npeak RSS over a 256 MiB body: --json {peaks['--json'] // 1024} MiB, "
              f"--har {peaks['--har'] // 1024} MiB")
        self.assertLess(peaks["--har"], 128 * 1024)
        self.assertLess(peaks["--har"], peaks["--json"] + 16 * 1024)


class HarOfTheView(unittest.TestCase):
    def log(self, data):
        return service.log_file(self, data)

    def test_the_download_is_a_har_document_of_the_selection(self):
        body = b"\xff\xfe" + b"b" * (BODY_KEPT + 10)
        view = View(self, "127.0.0.1", self.log(
            dump("GET", "/World?k=hi", [("X-Tag", b"one")])
            + dump("POST", "/api?echostr=x", [("Content-Type", b"application/x-www-form-urlencoded")], b"a=1&b=2")
            + dump("PUT", "/big", [], body)))
        view.wait_loaded(3, self)
        status, fields, answer = view.request("/har?seq=3,1,1,x,99,2")
        self.assertEqual(status, 200, answer[:200])
        self.assertEqual(fields["Content-Type"], "application/json")
        self.assertEqual(fields["Content-Disposition"], 'attachment; filename="requests.har"')
        self.assertEqual(fields["X-Content-Type-Options"], "nosniff")
        doc = json.loads(answer)
        self.assertEqual(har_problems(doc), [])
        entries = doc["log"]["entries"]
        self.assertEqual([e["_seq"] for e in entries], [3, 1, 2])
        got = read_har(doc)
        self.assertEqual(got[1][:2], (b"GET", b"http://h/World?k=hi"))
        self.assertIn((b"X-Tag", b"one"), got[1][3])
        self.assertEqual(got[2][4], b"a=1&b=2")
        self.assertEqual(entries[2]["request"]["postData"]["params"],
                         [{"name": "a", "value": "1"}, {"name": "b", "value": "2"}])
        # The view keeps the first 256 KiB of a body: the entry says so.
        big = entries[0]["request"]
        self.assertEqual(big["bodySize"], len(body))
        self.assertTrue(big["postData"]["_truncated"])
        self.assertEqual(got[0][4], body[:BODY_KEPT])
        # HEAD: the headers alone; none named: an empty log.
        status, fields, answer = view.request("/har?seq=1", method="HEAD")
        self.assertEqual((status, answer, fields["Content-Disposition"]),
                         (200, b"", 'attachment; filename="requests.har"'))
        status, _, answer = view.request("/har")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(answer)["log"]["entries"], [])
        view.stop()

    def test_the_cap_counts_requests_named(self):
        view = View(self, "127.0.0.1", self.log(dump("GET", "/a") + dump("GET", "/b")))
        view.wait_loaded(2, self)
        for listed, want in [(range(1, 2001), 200), (list(range(1, 2001)) + [1, 2] * 500, 200),
                             (range(1, 2002), 400)]:
            with self.subTest(named=len(listed)):
                status, fields, body = view.request("/har?seq=" + ",".join(map(str, listed)))
                self.assertEqual(status, want, body[:200])
                self.assertEqual(fields["Cross-Origin-Resource-Policy"], "same-origin")
                if want == 400:
                    self.assertEqual(body, b"400 Bad Request: an export names at most 2000 requests\n")
                else:
                    self.assertEqual(len(json.loads(body)["log"]["entries"]), 2)
        view.stop()

    def test_the_download_is_streamed_to_a_slow_reader(self):
        count = 160
        data = b"".join(dump("POST", f"/up/{n}", [], bytes([65 + n % 26]) * BODY_KEPT) for n in range(count))
        # A small sanitizer quarantine, so that the process's memory is the view's
        # own (see test_dumps_view_guard).
        env = child_env()
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        view = View(self, "127.0.0.1", self.log(data), env=env)
        view.wait_loaded(count, self)
        request = (f"GET /har?seq={','.join(map(str, range(1, count + 1)))} HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{view.port}\r\nConnection: close\r\n\r\n").encode()
        before, stalled, peak, answer = read_after_a_stall(self, view, request)
        self.assertTrue(answer.endswith(b"0\r\n\r\n"), answer[-100:])
        doc = json.loads(dechunk(answer))
        self.assertEqual(har_problems(doc), [])
        self.assertEqual([e["_seq"] for e in doc["log"]["entries"]], list(range(1, count + 1)))
        self.assertLess(stalled - before, 16 * 1024)
        self.assertLess(peak, 128 * 1024)
        view.stop()
        for marker in service.SANITIZER_MARKERS:
            self.assertNotIn(marker, view.stderr())


if __name__ == "__main__":
    unittest.main()
