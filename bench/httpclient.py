"""Small HTTP/1.1 client pieces shared by the benchmark tools: reading a process's
memory figures and taking one response off a byte stream."""

import re
import time

_CONTENT_LENGTH = re.compile(rb"\r\ncontent-length:[ \t]*(\d+)[ \t]*\r\n", re.IGNORECASE)


def proc_status_kib(pid, field):
    """A "VmRSS"/"VmHWM"-style line of /proc/<pid>/status, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/{pid}/status")


def open_files_limit(pid):
    """The soft RLIMIT_NOFILE of another process, from /proc/<pid>/limits."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft = line.split()[3]
                return None if soft == "unlimited" else int(soft)
    return None


def take_response(buf):
    """Splits one complete Content-Length-framed response off the front of buf.

    Returns (status, body, rest) or None when buf does not hold a whole response yet.
    Raises ValueError on a response this client cannot frame."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = buf[: end + 2]
    status_line = head[: head.find(b"\r\n")]
    parts = status_line.split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/1."):
        raise ValueError(f"bad status line {status_line!r}")
    status = int(parts[1])
    m = _CONTENT_LENGTH.search(head)
    if m is None:
        raise ValueError(f"response without Content-Length: {head!r}")
    length = int(m.group(1))
    start = end + 4
    if len(buf) < start + length:
        return None
    return status, bytes(buf[start : start + length]), buf[start + length :]


def read_answer(s, deadline):
    """Reads one answer from socket s (take_response's result), by the monotonic deadline."""
    buf = bytearray()
    while True:
        got = take_response(buf)
        if got is not None:
            return got
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for the answer")
        data = s.recv(65536)
        if not data:
            raise RuntimeError("connection closed before the answer")
        buf += data
