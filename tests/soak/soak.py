#!/usr/bin/env python3
"""A bounded mixed soak of the built binary on port 65500.

Several client processes keep many connections busy for a fixed time with a mix of
what clients do: keep-alive GETs and POSTs (length-delimited, chunked, with
"100-continue"), pipelined requests, slow senders, half-closed sockets, requests the
handlers abort, every kind of refusal, connections reset in the middle of a head, of a
body and of an answer, and large uploads reset at a random point of their body. Every
answer is compared byte for byte (the Date value masked). Afterwards standard output
is parsed back into dumps: every handled request must have left exactly one whole
dump with exactly the expected bytes, and nothing else may be there; standard error
must hold exactly the expected entries; the descriptors must be back to their start,
and the stop (SIGTERM) must find no connection left to wait for. Standard output is
a file or a pipe (--stdout). Python standard library only.

With --rounds the traffic comes in rounds on the one process, the RSS read after each
round once every connection has closed, and each round's dumps checked (and their
bytes freed from the output file) before the next.

Run it where nothing else uses port 65500, for instance in a private network
namespace: unshare -n sh -c 'ip link set lo up; tests/soak/soak.py --bin ...'.
"""

import argparse
import asyncio
import collections
import ctypes
import hashlib
import mmap
import multiprocessing
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
PORT = 65500
IO_TIMEOUT = 30.0
HEAD_LIMIT = 1_048_576 + 4_096
DATE_LINE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")
ENTRY_START = re.compile(rb"^\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)
TOKEN = re.compile(rb"T\d+n\d+z")
SANITIZER_MARKERS = (b"AddressSanitizer", b"LeakSanitizer", b"SUMMARY: UndefinedBehaviorSanitizer")

TEXT = "text/plain; charset=utf-8"


def echo_answer(value, close=False, version="1.1"):
    v = value.encode() if isinstance(value, str) else value
    head = (
        f"HTTP/{version} 200 OK\r\nContent-Type: {TEXT}\r\nX-Content-Type-Options: nosniff\r\n"
        f"Date: <date>\r\nContent-Length: {len(v)}\r\n"
    )
    if close:
        head += "Connection: close\r\n"
    return head.encode() + b"\r\n" + v


def greeting_answer(name, k):
    body = f"Hi there, I love {name}!<br>k => [{k}]{k}".encode()
    head = f"HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: {len(body)}\r\nContent-Type: {TEXT}\r\n\r\n"
    return head.encode() + body


def bad_request(reason=""):
    s = "400 Bad Request" + (": " + reason if reason else "")
    return f"HTTP/1.1 {s}\r\nContent-Type: {TEXT}\r\nConnection: close\r\n\r\n{s}".encode()


TOO_LARGE = (
    f"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: {TEXT}\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large"
).encode()
EXPECTATION_FAILED = (
    f"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n"
    f"Content-Type: {TEXT}\r\n\r\n"
).encode()
STAR_REFUSED = (
    f"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n"
    f"Content-Type: {TEXT}\r\n\r\n"
).encode()


def refusals(tok):
    """(request, answer) for each refusal; the token sits in the target or a field."""
    h = f"GET /r{tok}?k=1 HTTP/1.1\r\nHost: soak\r\n"
    return [
        (f"GET /r{tok}?k=1 HTTP/1.1\r\n\r\n", bad_request("missing required Host header")),
        (f"GET /r{tok}?k=1 HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad_request("too many Host headers")),
        (f"GET /r{tok}?k=1 HTTP/1.1\r\nHost: a/b\r\n\r\n", bad_request("malformed Host header")),
        (h + "Bad Name: v\r\n\r\n", bad_request("invalid header name")),
        (h + "X-A: a\x01b\r\n\r\n", bad_request("invalid header value")),
        (h + "Transfer-Encoding: \x0bchunked\r\n\r\n", bad_request("invalid header value")),
        (h + "Trailer: \x01x\r\n\r\n", bad_request("invalid header value")),
        (f"GET /r{tok}?k=1 HTTP/2.0\r\nHost: soak\r\n\r\n", bad_request("unsupported protocol version")),
        (f"GET /r{tok}%zz HTTP/1.1\r\nHost: soak\r\n\r\n", bad_request()),
        (f"GARBAGE{tok}\r\nHost: soak\r\n\r\n", bad_request()),
        (h + "Transfer-Encoding: gzip\r\n\r\n", bad_request()),
        (h + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", bad_request()),
        (h + "Content-Length: -1\r\n\r\n", bad_request()),
        (h + "NoColon\r\n\r\n", bad_request()),
        (h + "Expect: something\r\n\r\n", EXPECTATION_FAILED),
        ("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", STAR_REFUSED),
    ]


def chunked(body, rng):
    out = bytearray()
    i = 0
    while i < len(body):
        n = rng.choice((1, 7, 100, 1000, 4000, 20000, 70000))
        out += b"%x\r\n" % min(n, len(body) - i) + body[i : i + n] + b"\r\n"
        i += n
    out += rng.choice((b"0\r\n\r\n", b"0\r\nX-Trailer: t\r\n\r\n"))
    return bytes(out)


def rechunked(body):
    out = bytearray()
    for i in range(0, len(body), 32768):
        block = body[i : i + 32768]
        out += b"%x\r\n" % len(block) + block + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


def body_for(tok, rng):
    r = rng.random()
    if r < 0.3:
        n = 0
    elif r < 0.8:
        n = rng.randint(1, 2048)
    elif r < 0.97:
        n = rng.randint(2049, 64 * 1024)
    elif r < 0.9998:
        n = rng.randint(64 * 1024, 600 * 1024)
    else:
        # Past the 4 MiB a capture keeps in memory: the body goes to a temporary file.
        n = rng.randint(4 * 1024 * 1024 + 1, 5 * 1024 * 1024)
    stamp = tok.encode() + b"."
    return (stamp * (n // len(stamp) + 1))[:n]


class Failure(Exception):
    pass


class Client:
    """One client process: its connections, counters and the dumps it expects."""

    def __init__(self, index, deadline, connections, seed):
        self.index = index
        self.deadline = deadline
        self.connections = connections
        self.rng = random.Random(seed)
        self.counter = 0
        self.counts = collections.Counter()
        self.failures = []
        # token -> (sha256, length) of the expected dump, or None when none may appear
        self.expected = {}
        # Entries the requests must leave on standard error.
        self.entries = collections.Counter()
        # Entries they may leave (a reset races the server's read).
        self.maybe_entries = collections.Counter()

    def token(self):
        self.counter += 1
        return f"T{self.index}n{self.counter}z"

    def expect_dump(self, tok, dump):
        self.expected[tok] = (hashlib.sha256(dump).digest(), len(dump))

    def expect_none(self, tok):
        self.expected[tok] = None

    def fail(self, what):
        if len(self.failures) < 50:
            self.failures.append(what)
        self.counts["failures"] += 1

    # Connection helpers.

    async def open(self):
        return await asyncio.wait_for(asyncio.open_connection(HOST, PORT), IO_TIMEOUT)

    async def send(self, w, data, slow=False):
        if not slow:
            w.write(data)
            await w.drain()
            return
        # A slow sender: the bytes in a few uneven pieces with pauses between them.
        cuts = sorted(self.rng.sample(range(1, len(data)), min(len(data) - 1, self.rng.randint(1, 12))))
        last = 0
        for c in cuts + [len(data)]:
            w.write(data[last:c])
            await w.drain()
            last = c
            await asyncio.sleep(self.rng.choice((0, 0.001, 0.005, 0.02)))

    async def read_answer(self, r):
        head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), IO_TIMEOUT)
        m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
        n = int(m.group(1)) if m else 0
        body = await asyncio.wait_for(r.readexactly(n), IO_TIMEOUT) if n else b""
        return head + body

    async def read_to_eof(self, r):
        return await asyncio.wait_for(r.read(), IO_TIMEOUT)

    def check(self, what, got, want):
        masked, n = DATE_LINE.subn(b"\r\nDate: <date>\r\n", got, count=1)
        if b"Date: <date>" in want and n != 1:
            self.fail(f"{what}: no Date line in {got[:200]!r}")
        elif masked != want:
            self.fail(f"{what}: got {masked[:300]!r}, want {want[:300]!r}")

    def reset(self, w):
        sock = w.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        w.transport.abort()

    # Scenarios. Each runs on a connection of its own.

    async def keep_alive(self):
        """One to six requests of every kind on one connection, some pipelined."""
        r, w = await self.open()
        try:
            n = self.rng.randint(1, 6)
            for i in range(n):
                last = i == n - 1
                close = last and self.rng.random() < 0.3
                slow = self.rng.random() < 0.1
                kind = self.rng.choice(("greet", "echo", "post", "chunked", "continue", "pipelined"))
                tok = self.token()
                conn = "Connection: close\r\n" if close else ""
                conn_dump = "Connection: close\r\n" if close else ""
                if kind == "greet" and not close:
                    req = f"GET /g{tok}?k={tok} HTTP/1.1\r\nHost: soak\r\n\r\n".encode()
                    self.expect_dump(tok, req + b"\n\n")
                    await self.send(w, req, slow)
                    self.check(kind, await self.read_answer(r), greeting_answer(f"g{tok}", tok))
                elif kind in ("greet", "echo"):
                    req = f"GET /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\n{conn}\r\n".encode()
                    self.expect_dump(
                        tok, f"GET /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\n{conn_dump}{conn}\r\n\n\n".encode()
                    )
                    await self.send(w, req, slow)
                    self.check(kind, await self.read_answer(r), echo_answer(tok, close))
                elif kind == "post":
                    body = body_for(tok, self.rng)
                    head = f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\n{conn}Content-Length: {len(body)}\r\n\r\n"
                    dump = (
                        f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\n{conn_dump}{conn}"
                        f"Content-Length: {len(body)}\r\n\r\n"
                    ).encode() + body + b"\n\n"
                    self.expect_dump(tok, dump)
                    await self.send(w, head.encode() + body, slow and len(body) < 10000)
                    self.check(kind, await self.read_answer(r), echo_answer(tok, close))
                elif kind == "chunked":
                    body = body_for(tok, self.rng)
                    head = f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\n{conn}Transfer-Encoding: chunked\r\n\r\n"
                    dump = (
                        f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: chunked\r\n"
                        f"{conn_dump}{conn}\r\n"
                    ).encode() + rechunked(body) + b"\n\n"
                    self.expect_dump(tok, dump)
                    await self.send(w, head.encode() + chunked(body, self.rng), slow and len(body) < 10000)
                    self.check(kind, await self.read_answer(r), echo_answer(tok, close))
                elif kind == "continue":
                    body = body_for(tok, self.rng) or b"x"
                    head = (
                        f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\n{conn}Content-Length: {len(body)}\r\n"
                        "Expect: 100-continue\r\n\r\n"
                    )
                    dump = (
                        f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\n{conn_dump}{conn}"
                        f"Content-Length: {len(body)}\r\nExpect: 100-continue\r\n\r\n"
                    ).encode() + body + b"\n\n"
                    self.expect_dump(tok, dump)
                    await self.send(w, head.encode(), slow)
                    interim = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), IO_TIMEOUT)
                    self.check("100-continue interim", interim, b"HTTP/1.1 100 Continue\r\n\r\n")
                    await self.send(w, body)
                    self.check(kind, await self.read_answer(r), echo_answer(tok, close))
                else:
                    tok2 = self.token()
                    reqs = b""
                    for t in (tok, tok2):
                        reqs += f"GET /g{t}?k={t} HTTP/1.1\r\nHost: soak\r\n\r\n".encode()
                        self.expect_dump(t, f"GET /g{t}?k={t} HTTP/1.1\r\nHost: soak\r\n\r\n\n\n".encode())
                    if close:
                        tok3 = self.token()
                        req = f"GET /api?echostr={tok3} HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n"
                        reqs += req.encode()
                        self.expect_dump(
                            tok3,
                            f"GET /api?echostr={tok3} HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n"
                            "Connection: close\r\n\r\n\n\n".encode(),
                        )
                    await self.send(w, reqs, slow)
                    for t in (tok, tok2):
                        self.check("pipelined", await self.read_answer(r), greeting_answer(f"g{t}", t))
                    if close:
                        self.check("pipelined close", await self.read_answer(r), echo_answer(tok3, True))
                    self.counts["requests"] += 1 + close
                self.counts["requests"] += 1
                self.counts[kind] += 1
                if close:
                    rest = await self.read_to_eof(r)
                    if rest:
                        self.fail(f"{kind}: bytes after a closing answer: {rest[:100]!r}")
                    return
        finally:
            w.close()

    async def half_closed(self):
        """A request, then the client's sending side shut: answered, then closed."""
        r, w = await self.open()
        try:
            tok = self.token()
            req = f"GET /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\n\r\n".encode()
            self.expect_dump(tok, req + b"\n\n")
            w.write(req)
            w.write_eof()
            self.check("half-closed", await self.read_to_eof(r), echo_answer(tok))
            self.counts["requests"] += 1
        finally:
            w.close()

    async def aborted(self):
        """The greeting without "k" and the echo without "echostr": no answer, closed.
        The echo has dumped its request before it aborts."""
        r, w = await self.open()
        try:
            tok = self.token()
            if self.rng.random() < 0.5:
                req = f"GET /g{tok} HTTP/1.1\r\nHost: soak\r\n\r\n".encode()
                self.expect_none(tok)
            else:
                req = f"GET /api?x={tok} HTTP/1.1\r\nHost: soak\r\n\r\n".encode()
                self.expect_dump(tok, req + b"\n\n")
            w.write(req)
            got = await self.read_to_eof(r)
            if got:
                self.fail(f"aborted: got {got[:200]!r}")
            self.entries["panic"] += 1
            self.counts["requests"] += 1
        finally:
            w.close()

    async def refused(self):
        r, w = await self.open()
        try:
            tok = self.token()
            if self.rng.random() < 0.01:
                filler = "a" * (HEAD_LIMIT + 1 - len(f"GET /r{tok}?k=1 HTTP/1.1\r\nHost: x\r\nX-Big: ") - 4)
                req, want = f"GET /r{tok}?k=1 HTTP/1.1\r\nHost: x\r\nX-Big: {filler}\r\n\r\n", TOO_LARGE
            else:
                req, want = self.rng.choice(refusals(tok))
            self.expect_none(tok)
            w.write(req.encode("latin-1"))
            try:
                got = await self.read_to_eof(r)
            except ConnectionResetError:
                got = b"<reset>"
            self.check("refused", got, want)
            self.counts["refusals"] += 1
        finally:
            w.close()

    async def reset_mid_head(self):
        r, w = await self.open()
        tok = self.token()
        req = f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\nContent-Length: 5\r\n\r\n".encode()
        self.expect_none(tok)
        w.write(req[: self.rng.randint(1, len(req) - 1)])
        await w.drain()
        await asyncio.sleep(self.rng.choice((0, 0.002, 0.01)))
        self.reset(w)
        self.counts["reset mid-head"] += 1

    async def mid_body(self):
        """A body cut short: by a reset, or by the client ending its side (the dump
        fails with its error; the answer says the connection closes)."""
        r, w = await self.open()
        tok = self.token()
        body = body_for(tok, self.rng) + b"tail"
        use_chunked = self.rng.random() < 0.5
        if use_chunked:
            head = f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: chunked\r\n\r\n"
            wire = b"%x\r\n" % len(body) + body
        else:
            head = f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\nContent-Length: {len(body)}\r\n\r\n"
            wire = body
        self.expect_none(tok)
        cut = self.rng.randint(1, len(wire) - 1)
        w.write(head.encode() + wire[:cut])
        await w.drain()
        if self.rng.random() < 0.5:
            await asyncio.sleep(self.rng.choice((0, 0.002, 0.01)))
            self.reset(w)
            self.maybe_entries["read: connection reset by peer"] += 1
            self.counts["reset mid-body"] += 1
            return
        try:
            w.write_eof()
            got = await self.read_to_eof(r)
            self.check("truncated body", got, echo_answer(tok, close=True))
            if use_chunked and cut < len(b"%x\r\n" % len(body)):
                self.entries["unexpected EOF"] += 1
            elif use_chunked:
                self.entries["http: unexpected EOF reading trailer"] += 1
            else:
                self.entries["unexpected EOF"] += 1
            self.counts["requests"] += 1
            self.counts["truncated body"] += 1
        finally:
            w.close()

    async def reset_large_upload(self):
        """A large upload (Content-Length or chunked, kept in memory or past it in a
        temporary file) reset at a random point of its body: the connection, and the
        body's file, must go (the descriptors are counted at the end)."""
        r, w = await self.open()
        tok = self.token()
        n = self.rng.randint(512 * 1024, 6 * 1024 * 1024)
        if self.rng.random() < 0.5:
            head = f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: chunked\r\n\r\n"
            head += "%x\r\n" % n
        else:
            head = f"POST /api?echostr={tok} HTTP/1.1\r\nHost: soak\r\nContent-Length: {n}\r\n\r\n"
        self.expect_none(tok)
        w.write(head.encode())
        cut = self.rng.randint(1, n - 1)
        block = b"u" * 65536
        while cut > 0:
            w.write(block[: min(cut, len(block))])
            cut -= min(cut, len(block))
            await w.drain()
        await asyncio.sleep(self.rng.choice((0, 0, 0.002, 0.02)))
        self.reset(w)
        self.maybe_entries["read: connection reset by peer"] += 1
        self.counts["reset large upload"] += 1

    async def reset_mid_answer(self):
        """A long echo value: the answer is cut by a reset after its first bytes. The
        echo dumps before it answers, so the dump is whole."""
        r, w = await self.open()
        tok = self.token()
        value = tok + "a" * self.rng.randint(100_000, 900_000)
        req = f"GET /api?echostr={value} HTTP/1.1\r\nHost: soak\r\n\r\n".encode()
        self.expect_dump(tok, req + b"\n\n")
        w.write(req)
        await w.drain()
        got = await asyncio.wait_for(r.read(4096), IO_TIMEOUT)
        if not got.startswith(b"HTTP/1.1 200 OK\r\n"):
            self.fail(f"reset mid-answer: got {got[:200]!r}")
        self.reset(w)
        self.counts["requests"] += 1
        self.counts["reset mid-answer"] += 1

    SCENARIOS = (
        ("keep_alive", 60),
        ("half_closed", 6),
        ("aborted", 6),
        ("refused", 12),
        ("reset_mid_head", 6),
        ("mid_body", 6),
        ("reset_mid_answer", 2),
        ("reset_large_upload", 2),
    )

    async def worker(self):
        names = [n for n, _ in self.SCENARIOS]
        weights = [w for _, w in self.SCENARIOS]
        while time.time() < self.deadline:
            name = self.rng.choices(names, weights)[0]
            try:
                await getattr(self, name)()
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as e:
                self.fail(f"{name}: {type(e).__name__}: {e}")
            self.counts["connections"] += 1

    async def run(self):
        await asyncio.gather(*(self.worker() for _ in range(self.connections)))


def client_main(args):
    index, deadline, connections, seed = args
    c = Client(index, deadline, connections, seed)
    asyncio.run(c.run())
    return c.counts, c.failures, c.expected, c.entries, c.maybe_entries


# Standard output and standard error, read back.


REQUEST_LINE = re.compile(rb"(?:GET|POST) /\S* HTTP/1\.[01]\r\n")


def dump_end(data, pos):
    """The end of the dump that starts at pos (its two LFs included), or None."""
    he = data.find(b"\r\n\r\n", pos)
    if he < 0 or not REQUEST_LINE.match(data, pos):
        return None
    head = data[pos : he + 4]
    end = he + 4
    if b"\r\nTransfer-Encoding: chunked\r\n" in head:
        while True:
            le = data.find(b"\r\n", end, end + 20)
            if le < 0:
                return None
            try:
                n = int(data[end:le], 16)
            except ValueError:
                return None
            if data[le + 2 + n : le + 4 + n] != b"\r\n":
                return None
            end = le + 4 + n
            if n == 0:
                break
    else:
        m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
        end += int(m.group(1)) if m else 0
    if data[end : end + 2] != b"\n\n":
        return None
    return end + 2


def parse_dumps(data, pos=0):
    """Splits standard output from pos on into whole dumps: (their spans, offsets of
    the breaks). After a break the next request line is looked for, so that the
    dumps after it still count."""
    dumps, breaks = [], []
    size = len(data)
    while pos < size:
        end = dump_end(data, pos)
        if end is None:
            breaks.append(pos)
            m = REQUEST_LINE.search(data, pos + 1)
            if m is None:
                break
            pos = m.start()
            continue
        dumps.append((pos, end))
        pos = end
    return dumps, breaks


def stderr_entries(err):
    starts = [m.start() for m in ENTRY_START.finditer(err)]
    entries = collections.Counter()
    if err and (not starts or starts[0] != 0):
        entries["<text outside an entry>"] += 1
    for i, s in enumerate(starts):
        e = err[s : starts[i + 1] if i + 1 < len(starts) else len(err)]
        text = ENTRY_START.sub(b"", e, count=1)
        if text.startswith(b"http: panic serving "):
            entries["panic"] += 1
        elif text.endswith(b"\n\n"):
            entries[text[:-2].decode(errors="replace")] += 1
        else:
            entries[text.decode(errors="replace")] += 1
    return entries


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_descriptors(pid):
    """The descriptor count once the service has set up its loops (the port opens
    first): the same for half a second, or after 10 s whatever it is."""
    last, same, started = descriptors(pid), 0, time.monotonic()
    while same < 5 and time.monotonic() - started < 10:
        time.sleep(0.1)
        now = descriptors(pid)
        same = same + 1 if now == last else 0
        last = now
    return last


_libc = ctypes.CDLL(None, use_errno=True)
_libc.fallocate.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long)
FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 0x01, 0x02


def punch_hole(fd, length):
    """Frees the blocks of the first length bytes of the file, which has been read:
    rounds of dumps would otherwise fill the disk. Where the file system cannot, the
    file keeps them."""
    _libc.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, length)


class DumpCheck:
    """Reads standard output back round by round: each round's new bytes are parsed
    into dumps and checked against the dumps that round's requests expect."""

    def __init__(self, path):
        self.file = open(path, "rb")
        self.holes = os.open(path, os.O_WRONLY)
        self.done = 0  # bytes parsed so far
        self.dumps = self.breaks = self.wrong = self.missing = self.repeated = self.unknown = 0
        self.expected = 0
        self.problems = []

    def note(self, text):
        if len(self.problems) < 20:
            self.problems.append(text)

    def size(self):
        return os.fstat(self.file.fileno()).st_size

    def check(self, expected):
        """Checks the bytes written since the last call against expected."""
        self.expected += sum(1 for w in expected.values() if w is not None)
        size = self.size()
        if size == self.done:
            data, base, start = b"", self.done, 0
        else:
            base = self.done - self.done % mmap.ALLOCATIONGRANULARITY
            data = mmap.mmap(self.file.fileno(), size - base, access=mmap.ACCESS_READ, offset=base)
            start = self.done - base
        dumps, breaks = parse_dumps(data, start)
        if breaks:
            at = breaks[0]
            self.note(
                f"standard output breaks {len(breaks)} times, first at byte {base + at}: "
                f"{bytes(data[at:at + 120])!r}"
            )
        self.dumps += len(dumps)
        self.breaks += len(breaks)
        seen = collections.Counter()
        for start, end in dumps:
            line_end = data.find(b"\r\n", start, end)
            m = TOKEN.search(data, start, line_end)
            if m is None:
                self.unknown += 1
                continue
            tok = m.group(0).decode()
            seen[tok] += 1
            want = expected.get(tok, "unknown")
            if want == "unknown":
                self.unknown += 1
            elif want is None:
                self.wrong += 1
                self.note(f"a dump for {tok}, which may have none")
            elif (hashlib.sha256(data[start:end]).digest(), end - start) != want:
                self.wrong += 1
                self.note(f"the dump of {tok} differs: {bytes(data[start:start + 200])!r}")
        missing = [t for t, w in expected.items() if w is not None and seen[t] == 0]
        repeated = [t for t, n in seen.items() if n > 1]
        if missing:
            self.note(f"{len(missing)} dumps missing, e.g. {missing[:5]}")
        if repeated:
            self.note(f"{len(repeated)} dumps repeated, e.g. {repeated[:5]}")
        self.missing += len(missing)
        self.repeated += len(repeated)
        # The next round starts after the last whole dump.
        self.done = base + (dumps[-1][1] if dumps else start)
        if isinstance(data, mmap.mmap):
            data.close()
        punch_hole(self.holes, self.done)


def port_accepts():
    try:
        with socket.create_connection((HOST, PORT), timeout=0.5):
            return True
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="the hithere binary")
    ap.add_argument("--seconds", type=float, default=60.0, help="length of each round of traffic (bounded to 5-120)")
    ap.add_argument("--rounds", type=int, default=1, help="rounds of traffic on the one process (bounded to 1-20)")
    ap.add_argument("--stdout", choices=("file", "pipe"), default="file")
    ap.add_argument("--processes", type=int, default=4, help="client processes")
    ap.add_argument("--connections", type=int, default=400, help="concurrent connections in all")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    seconds = min(max(args.seconds, 5.0), 120.0)
    rounds = min(max(args.rounds, 1), 20)

    if port_accepts():
        sys.exit(f"soak: port {PORT} is taken; run in a network namespace of its own")
    work = tempfile.TemporaryDirectory(prefix="hithere-soak-")
    out_path = os.path.join(work.name, "stdout")
    err_path = os.path.join(work.name, "stderr")
    env = dict(os.environ)
    # A reset socket must not stop a sanitizer build; leaks are reported at exit.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    drain = None
    with open(err_path, "wb") as err_file:
        if args.stdout == "file":
            out_file = open(out_path, "wb")
            proc = subprocess.Popen([args.bin], stdin=subprocess.DEVNULL, stdout=out_file, stderr=err_file, env=env)
            out_file.close()
        else:
            rfd, wfd = os.pipe()
            open(out_path, "wb").close()
            proc = subprocess.Popen([args.bin], stdin=subprocess.DEVNULL, stdout=wfd, stderr=err_file, env=env)
            os.close(wfd)

            def pump():
                with os.fdopen(rfd, "rb", buffering=0) as src, open(out_path, "r+b", buffering=0) as dst:
                    while True:
                        chunk = src.read(1 << 20)
                        if not chunk:
                            return
                        dst.write(chunk)

            drain = threading.Thread(target=pump, daemon=True)
            drain.start()

    counts = collections.Counter()
    failures = []
    want_entries, maybe_entries = collections.Counter(), collections.Counter()
    dumps = DumpCheck(out_path)
    round_rss = []
    elapsed = 0.0
    try:
        started = time.monotonic()
        while not port_accepts():
            if proc.poll() is not None or time.monotonic() - started > 20:
                sys.exit(f"soak: {args.bin} did not start listening")
            time.sleep(0.05)
        base_fds = settled_descriptors(proc.pid)
        base_rss = rss_kib(proc.pid)

        per = max(1, args.connections // args.processes)
        for n in range(rounds):
            deadline = time.time() + seconds
            # Client indexes differ from round to round, so every token stays unique.
            first = n * args.processes
            jobs = [(first + i, deadline, per, args.seed * 1000 + first + i) for i in range(args.processes)]
            t0 = time.monotonic()
            with multiprocessing.get_context("fork").Pool(args.processes) as pool:
                results = pool.map(client_main, jobs)
            elapsed += time.monotonic() - t0

            # Every connection is closed; the server comes back to its baseline.
            time.sleep(2.0)
            round_rss.append(rss_kib(proc.pid))
            expected = {}
            handled = 0
            for c, f, e, we, me in results:
                counts.update(c)
                handled += c["requests"]
                failures += f
                expected.update(e)
                want_entries.update(we)
                maybe_entries.update(me)
            if rounds > 1:
                print(f"  round {n + 1}: {handled} requests handled, RSS {round_rss[-1]} KiB", flush=True)
            dumps.check(expected)
            if proc.poll() is not None:
                break
        end_fds, end_rss = descriptors(proc.pid), round_rss[-1]
        peak_rss = 0
        with open(f"/proc/{proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak_rss = int(line.split()[1])
        alive = proc.poll() is None
    finally:
        stop_seconds = None
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            stop_started = time.monotonic()
            try:
                proc.wait(timeout=10)
                stop_seconds = time.monotonic() - stop_started
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if drain is not None:
            drain.join(30)

    # Whatever the service wrote after the last check, for instance as it stopped.
    dumps.check({})
    problems = list(dumps.problems)
    with open(err_path, "rb") as f:
        err = f.read()
    for marker in SANITIZER_MARKERS:
        if marker in err:
            problems.append(f"sanitizer report on standard error: {marker.decode()}")
    got_entries = stderr_entries(err)
    for name in sorted(set(got_entries) | set(want_entries) | set(maybe_entries)):
        got, want, maybe = got_entries[name], want_entries[name], maybe_entries[name]
        if not want <= got <= want + maybe:
            problems.append(f"standard error: {got} entries {name!r}, expected {want}" + (f" to {want + maybe}" if maybe else ""))

    if failures:
        problems.append(f"{counts['failures']} answers failed; first: " + "; ".join(failures[:5]))
    if dumps.unknown:
        problems.append(f"{dumps.unknown} dumps of no request sent")
    if not alive:
        problems.append(f"the service ended during the soak with status {proc.returncode}")
    if end_fds > base_fds:
        problems.append(f"descriptors: {base_fds} at the start, {end_fds} at the end")
    # Every client has gone: the stop has nothing to wait for (its grace is 10 s).
    if alive and (stop_seconds is None or stop_seconds > 5):
        problems.append("the stop after the traffic took " + (f"{stop_seconds:.1f} s" if stop_seconds else "over 10 s"))

    traffic = f"{seconds:.0f} s" if rounds == 1 else f"{rounds} rounds of {seconds:.0f} s"
    print(f"soak: {args.bin}, standard output a {args.stdout}, {traffic} of traffic ({elapsed:.1f} s)")
    print(
        f"  requests {counts['requests']} handled + {counts['refusals']} refused + "
        f"{counts['reset mid-head'] + counts['reset mid-body'] + counts['reset large upload']} reset before their answer; "
        f"{counts['connections']} connections; {counts['failures']} failures"
    )
    kinds = ("greet", "echo", "post", "chunked", "continue", "pipelined", "truncated body", "reset mid-answer",
             "reset mid-head", "reset mid-body", "reset large upload")
    print("  " + ", ".join(f"{k} {counts[k]}" for k in kinds))
    print(
        f"  dumps {dumps.dumps} parsed whole of {dumps.expected} expected ({dumps.size()} bytes), "
        f"{dumps.wrong} wrong, {dumps.missing} missing, {dumps.repeated} repeated, {dumps.unknown} unknown, "
        f"{dumps.breaks} breaks"
    )
    print("  standard error: " + ", ".join(f"{n} {k!r}" for k, n in sorted(got_entries.items())))
    print(f"  descriptors {base_fds} -> {end_fds}; RSS {base_rss} KiB -> {end_rss} KiB (peak {peak_rss} KiB)")
    if stop_seconds is not None:
        print(f"  stop after the traffic: {stop_seconds:.2f} s")
    if rounds > 1:
        print("  RSS after each round (KiB): " + ", ".join(str(r) for r in round_rss))
    if problems:
        print("soak FAILED:")
        for p in problems:
            print("  - " + p)
        sys.exit(1)
    print("soak passed")


if __name__ == "__main__":
    main()
