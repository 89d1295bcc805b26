"""The README's example of an aborted request's log entry against the binary's:
the entry's first line, and each frame the README shows of this tree's own code
and of the C++ library's headers, in the same places of the stack. The README
elides line numbers and long argument lists as "…" and names the build folder
<tree>; frames in the C library depend on its debug information and are left
out of the comparison.
"""

import os
import re
import socket
import unittest

from service import HOST, PORT, ServiceTestCase

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
FRAME = re.compile(r"^ *(\d+)# (.*)$")


def readme_entry():
    """The example entry's lines, from the README's code block that starts with a panic."""
    with open(README) as f:
        text = f.read()
    m = re.search(r"```\n(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving [^\n]*\n(?: *\d+# [^\n]*\n)+)```", text)
    if m is None:
        raise AssertionError("no example of a panic entry in the README")
    return m.group(1).splitlines()


def frame_pattern(shown):
    """A frame line of the README as a pattern for the binary's frame line."""
    out = ""
    for part in re.split(r"(…|<tree>|UringLoop|event_loop_uring)", shown):
        if part == "…":
            out += r".+?"
        elif part == "<tree>":
            out += r"/.+"
        elif part == "UringLoop":
            # The same place on the other backend, where io_uring is refused.
            out += r"(?:UringLoop|EpollLoop)"
        elif part == "event_loop_uring":
            out += r"event_loop_(?:uring|epoll)"
        else:
            out += re.escape(part)
    return re.compile(out + r"\Z")


class ReadmeTrace(ServiceTestCase):
    def test_entry_as_the_readme_shows_it(self):
        lines = readme_entry()
        with socket.create_connection((HOST, PORT), timeout=10) as s:
            s.sendall(f"GET /api HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n\r\n".encode())
            self.assertEqual(s.recv(100), b"", "an abort sends no answer")
        # The entry is written whole, in one write.
        err = self.svc.wait_stderr(lambda e: b"\n 0# " in e and e.endswith(b"\n")).decode(errors="replace")
        got = err.rstrip("\n").splitlines()
        first = re.sub(r"^\S+ \S+ (.*) \S+:\d+: ", r"\1 ADDR: ", lines[0])
        self.assertRegex(got[0], r"\A\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(first).replace("ADDR", r"127\.0\.0\.1:\d+") + r"\Z")
        frames = {int(m.group(1)): m.group(2) for m in map(FRAME.match, got[1:]) if m}
        compared = 0
        for line in lines[1:]:
            n, shown = FRAME.match(line).groups()
            if not re.search(r" at (<tree>/|/usr/include/)", shown):
                continue
            compared += 1
            with self.subTest(frame=int(n)):
                self.assertIn(int(n), frames, err)
                self.assertRegex(frames[int(n)], frame_pattern(shown))
        self.assertGreaterEqual(compared, 5, "the README's example shows too few frames of this tree")


if __name__ == "__main__":
    unittest.main()
