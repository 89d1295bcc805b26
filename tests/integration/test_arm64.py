"""The linux/arm64 binaries of the cross build, run under qemu's user-mode
emulation: the whole unit test suite, then the service end to end in a private
network namespace (answers, dumps, an aborted request's trace with file and
line), on the event-loop backend the emulation offers: qemu does not pass
io_uring through, and where it is missing the service runs on epoll. The test
says which backend ran (from the process's descriptors)."""

import os
import re
import sys
import unittest

import arm64
import harness
from harness import PORT, run


def backend(pid):
    """Which event loop the process runs, from the kinds of its descriptors."""
    kinds = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            kinds.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    if "anon_inode:[io_uring]" in kinds:
        return "io_uring"
    if "anon_inode:[eventpoll]" in kinds:
        return "epoll"
    return None


class Arm64Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        arm64.require_tree(arm64.BIN, arm64.UNIT_TESTS)
        cls.qemu = arm64.qemu()

    def test_binaries_are_arm64(self):
        for path in (arm64.BIN, arm64.DUMPS_BIN, arm64.UNIT_TESTS):
            self.assertEqual(arm64.elf_machine(path), arm64.MACHINES["arm64"], path)
        interp = run(["readelf", "--program-headers", arm64.BIN]).stdout.decode()
        self.assertIn(f"[Requesting program interpreter: {arm64.LOADER}]", interp)

    def test_unit_tests_pass_under_emulation(self):
        p = run([self.qemu, arm64.UNIT_TESTS, "--gtest_brief=1"], timeout=240, check=False,
                cwd=arm64.BUILD_DIR)
        out = (p.stdout + p.stderr).decode(errors="replace")
        self.assertEqual(p.returncode, 0, out[-4000:])
        m = re.search(r"(?m)^\[  PASSED  \] (\d+) tests?\.$", out)
        self.assertIsNotNone(m, out[-4000:])
        self.assertNotRegex(out, r"(?m)^\[  FAILED  \]")
        print(f"arm64 unit tests under qemu: {m.group(1)} passed", file=sys.stderr)

    def test_service_serves_under_emulation(self):
        with harness.workdir("arm64-run") as wd:
            procs = harness.Procs(wd)
            self.addCleanup(procs.stop_all)
            svc = procs.start("hithere-arm64", [self.qemu, arm64.BIN])
            # Emulated, the start takes longer than native: twice the usual wait.
            harness.wait_listening(svc, "127.0.0.1", PORT, timeout=2 * harness.START_TIMEOUT)
            ran = backend(svc.popen.pid)
            self.assertIn(ran, ("io_uring", "epoll"))
            print(f"NOTE: the arm64 binary runs on its {ran} backend under qemu-user "
                  f"({'io_uring is not available under the emulation' if ran == 'epoll' else 'io_uring passed through'}).",
                  file=sys.stderr)

            status, headers, body = harness.get("127.0.0.1", PORT, "/api?echostr=from-arm64")
            self.assertEqual((status, body), (200, b"from-arm64"))
            status, _, body = harness.get("127.0.0.1", PORT, "/arm64?k=yes&k=no")
            self.assertEqual((status, body), (200, b"Hi there, I love arm64!<br>k => [yes no]yes"))
            out = harness.wait_for(svc.stdout, lambda o: o.count(b"\n\n") >= 2)
            self.assertIn(b"GET /api?echostr=from-arm64 HTTP/1.1\r\nHost: 127.0.0.1:65500\r\n", out)
            self.assertIn(b"GET /arm64?k=yes&k=no HTTP/1.1\r\n", out)

            # An aborted request: no answer, and a trace naming the handler's file and line,
            # read from the arm64 binary's own line tables.
            harness.assert_aborted_request_traced(self, svc)

            # A clean stop: exit status 0.
            svc.popen.terminate()
            self.assertEqual(svc.popen.wait(timeout=30), 0)


if __name__ == "__main__":
    harness.isolate()
    unittest.main(verbosity=2)
