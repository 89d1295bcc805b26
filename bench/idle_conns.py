#!/usr/bin/env python3
"""Idle keep-alive connections: what each one costs hithere in user-space memory.

Opens --conns keep-alive connections to --host:--port from several 127.0.0.x source
addresses, sends one request on each and reads its answer, leaves them all idle,
and reads the server's VmRSS before and after (summed over its processes when
--pid is given more than once, as for nginx's master and workers). Then checks
that every connection still answers a second request. Prints one JSON object.

The connections are opened in waves (--wave at a time) so the server's listen
queue never overflows; every wait is bounded by --timeout seconds overall.

The baseline is read after a warm-up: --warm connections at once, one request
each, then closed, then --settle idle seconds, the same quiet as before the
idle reading. What a busy server keeps whatever its number of connections (each
worker's warm set of buffer pages, frames and request states, filled by a burst
and kept once it is over) is then in both readings and out of the difference,
which is what the idle connections themselves hold. A single warm-up request
would fill those sets only in part, and the first wave would fill the rest: a
fixed amount counted as if each connection held a share of it."""

import argparse
import errno
import json
import os
import resource
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from httpclient import open_files_limit, proc_status_kib, take_response  # noqa: E402

IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
# Descriptors left for everything that is not one of the measured connections.
FD_RESERVE = 200


def rss_sum(pids, field):
    return sum(proc_status_kib(p, field) for p in pids)


class Conn:
    __slots__ = ("sock", "buf", "ok", "error")

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.ok = False
        self.error = None


def raise_own_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for target in (want, hard):
        if target == resource.RLIM_INFINITY or target <= soft:
            continue
        try:
            new_hard = hard if hard == resource.RLIM_INFINITY or hard >= target else target
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, new_hard))
            break
        except (ValueError, OSError):
            continue
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def exchange(conns, request, expect_body, deadline, connect_to=None, sources=None, first=0):
    """Drives one wave: (connect,) send the request, read one answer, on each conn.

    When connect_to is set the sockets are created here, bound to sources in turn
    (first is the global index of conns[0], for the round-robin)."""
    ep = select.epoll(len(conns) + 1)
    by_fd = {}
    try:
        for i, c in enumerate(conns):
            if connect_to is not None:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                s.bind((sources[(first + i) % len(sources)], 0))
                rc = s.connect_ex(connect_to)
                if rc not in (0, errno.EINPROGRESS):
                    s.close()
                    raise OSError(rc, f"connect: {os.strerror(rc)}")
                c.sock = s
            c.buf.clear()
            c.ok = False
            c.error = None
            by_fd[c.sock.fileno()] = (c, [False])  # [request sent]
            ep.register(c.sock.fileno(), select.EPOLLOUT)
        pending = len(conns)
        while pending > 0:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            for fd, ev in ep.poll(min(left, 1.0), 4096):
                c, sent = by_fd[fd]
                if not sent[0]:
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err == 0 and not ev & (select.EPOLLERR | select.EPOLLHUP):
                        try:
                            n = c.sock.send(request)
                        except OSError as e:
                            err, n = e.errno or -1, 0
                        if n == len(request):
                            sent[0] = True
                            ep.modify(fd, select.EPOLLIN)
                            continue
                    c.error = f"connect/send failed: {os.strerror(err) if err > 0 else 'short send'}"
                else:
                    try:
                        data = c.sock.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError as e:
                        data, c.error = b"", f"recv: {e}"
                    if data:
                        c.buf += data
                        try:
                            got = take_response(c.buf)
                        except ValueError as e:
                            c.error = str(e)
                            got = None
                        if got is None and c.error is None:
                            continue
                        if got is not None:
                            status, body, rest = got
                            if status == 200 and body == expect_body and not rest:
                                c.ok = True
                            else:
                                c.error = f"unexpected answer {status} {body[:40]!r}"
                    elif c.error is None:
                        c.error = "closed by server"
                ep.unregister(fd)
                pending -= 1
        for c in conns:
            if not c.ok and c.error is None:
                c.error = "timed out"
    finally:
        ep.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pid", type=int, action="append", required=True,
                    help="a process of the server (for VmRSS); repeat for each of its processes")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=65500)
    ap.add_argument("--conns", type=int, default=50_000)
    ap.add_argument("--sources", type=int, default=10, help="source addresses 127.0.0.2 and up")
    ap.add_argument("--wave", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=3.0,
                    help="idle seconds before each reading of VmRSS (the server hands a burst's buffers back within 2 s)")
    ap.add_argument("--warm", type=int, default=400,
                    help="connections of the warm-up burst before the baseline (0: a single one)")
    ap.add_argument("--timeout", type=float, default=240.0)
    ap.add_argument("--path", default="/api?echostr=hello")
    ap.add_argument("--expect", default="hello")
    args = ap.parse_args()

    deadline = time.monotonic() + args.timeout
    request = f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n\r\n".encode()
    expect = args.expect.encode()
    sources = [f"127.0.0.{2 + i}" for i in range(args.sources)]
    target = (args.host, args.port)

    own_limit = raise_own_limit(args.conns + FD_RESERVE)
    limits = [x for x in (open_files_limit(p) for p in args.pid) if x is not None]
    server_limit = min(limits) if limits else None
    n = args.conns
    limited_by = None
    if own_limit - FD_RESERVE < n:
        n, limited_by = own_limit - FD_RESERVE, f"this client's RLIMIT_NOFILE ({own_limit})"
    # hithere closes idle connections to make room when it comes within 5 % (at
    # most 256 descriptors) of its limit: the count stays 5 % clear of the limit,
    # so that this measures what idle connections cost, not that relief.
    server_reserve = max(FD_RESERVE, (server_limit or 0) // 20)
    if server_limit is not None and server_limit - server_reserve < n:
        n, limited_by = server_limit - server_reserve, f"the server's RLIMIT_NOFILE ({server_limit})"
    if n <= 0:
        sys.exit("idle_conns: no descriptors to spare")

    # A burst of throw-away connections, one request each, so that lazily made
    # state and the warm sets a burst leaves behind are in the baseline; then as
    # long a quiet as before the idle reading, so that both are read after the
    # server has handed back what the burst took beyond them.
    warm = [Conn(None) for _ in range(max(1, min(args.warm, n)))]
    exchange(warm, request, expect, deadline, target, sources)
    failed = [c.error for c in warm if not c.ok]
    for c in warm:
        if c.sock is not None:
            c.sock.close()
    if failed:
        sys.exit(f"idle_conns: {len(failed)} warm-up requests failed: {sorted(set(failed))[:3]}")
    time.sleep(args.settle)
    rss_before = rss_sum(args.pid, "VmRSS")

    conns = [Conn(None) for _ in range(n)]
    t0 = time.monotonic()
    for i in range(0, n, args.wave):
        exchange(conns[i : i + args.wave], request, expect, deadline, target, sources, i)
        if time.monotonic() > deadline:
            break
    open_seconds = time.monotonic() - t0
    first_ok = sum(c.ok for c in conns)
    first_errors = sorted({c.error for c in conns if c.error})[:5]

    time.sleep(args.settle)
    rss_with = rss_sum(args.pid, "VmRSS")
    hwm_with = rss_sum(args.pid, "VmHWM")

    # Second request on every connection that answered the first.
    alive = [c for c in conns if c.ok]
    for i in range(0, len(alive), args.wave):
        exchange(alive[i : i + args.wave], request, expect, deadline)
    second_ok = sum(c.ok for c in alive)
    second_errors = sorted({c.error for c in alive if c.error})[:5]
    rss_after_second = rss_sum(args.pid, "VmRSS")

    for c in conns:
        if c.sock is not None:
            c.sock.close()
    time.sleep(1.0)
    rss_after_close = rss_sum(args.pid, "VmRSS")

    per_conn = (rss_with - rss_before) * 1024 / first_ok if first_ok else None
    print(json.dumps({
        "requested": args.conns,
        "opened": n,
        "limited_by": limited_by,
        "client_nofile": own_limit,
        "server_nofile": server_limit,
        "pids": args.pid,
        "sources": sources,
        "wave": args.wave,
        "warm": len(warm),
        "open_seconds": round(open_seconds, 2),
        "first_ok": first_ok,
        "first_errors": first_errors,
        "second_ok": second_ok,
        "second_errors": second_errors,
        "rss_before_kib": rss_before,
        "rss_with_kib": rss_with,
        "hwm_with_kib": hwm_with,
        "rss_after_second_kib": rss_after_second,
        "rss_after_close_kib": rss_after_close,
        "bytes_per_conn": round(per_conn, 1) if per_conn is not None else None,
    }))
    return 0 if first_ok == n and second_ok == n else 1


if __name__ == "__main__":
    sys.exit(main())
