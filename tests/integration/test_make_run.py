"""`make run`: its standard output holds nothing but what the service writes there
(the dumps), so `make run > dumps.txt` records only dumps; what installing and
building print goes to standard error.

It installs only the packages building the service needs and builds only the
service. The Makefile's own recipe runs, in a scratch folder that stands in for the source
tree: scripts/install-deps, cmake and build/release/hithere are stand-ins that say
something on both outputs, so the test takes a second instead of a release build."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("HITHERE_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
MAKEFILE = os.path.join(SOURCE_DIR, "Makefile")

# What the stand-in service writes on standard output: two dumps.
DUMPS = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n\n\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n\n\n"


def write_script(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


class MakeRunTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="hithere-make-run-")
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        self.calls = os.path.join(self.dir, "calls")
        bin_dir = os.path.join(self.dir, "bin")
        # Each stand-in notes that it ran, then talks on both outputs.
        write_script(os.path.join(self.dir, "scripts", "install-deps"),
                     f'echo "install-deps $*" >> "{self.calls}"\n'
                     'echo "install-deps: installing nothing"\necho "install-deps: a warning" >&2\n')
        write_script(os.path.join(bin_dir, "cmake"),
                     f'echo "cmake $*" >> "{self.calls}"\n'
                     'echo "[1/2] Building CXX object ($*)"\necho "cmake: a warning ($*)" >&2\n')
        write_script(os.path.join(self.dir, "build", "release", "hithere"),
                     f'echo hithere >> "{self.calls}"\n'
                     f"printf '{DUMPS.encode('unicode_escape').decode()}'\n"
                     'echo "2026/01/02 03:04:05 a log entry" >&2\n')
        self.env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        self.env["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")

    def make_run(self):
        return subprocess.run(["make", "-f", MAKEFILE, "run"], cwd=self.dir, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def test_standard_output_holds_only_the_dumps(self):
        p = self.make_run()
        err = p.stderr.decode()
        print("make run's standard error:\n" + err, file=sys.stderr)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(p.stdout.decode(), DUMPS)
        # The build's chatter is not lost: it went to standard error, in order, before the log.
        with open(self.calls) as f:
            calls = f.read().splitlines()
        # Only what building the service needs is installed, and only the service is built.
        self.assertEqual(calls[0], "install-deps build")
        self.assertEqual(calls[-1], "hithere")
        build = [c for c in calls if c.startswith("cmake --build")]
        self.assertEqual(len(build), 1, calls)
        self.assertIn("--preset release", build[0])
        self.assertIn("--target hithere", build[0])
        configure = [i for i, c in enumerate(calls) if c.startswith("cmake --preset release")]
        self.assertEqual(len(configure), 1, calls)
        self.assertIn("-DHITHERE_TESTS=OFF", calls[configure[0]])
        self.assertIn("-DHITHERE_BENCH=OFF", calls[configure[0]])
        self.assertLess(configure[0], calls.index(build[0]))
        chatter = ["install-deps: installing nothing", "[1/2] Building CXX object (--build --preset release",
                   "2026/01/02 03:04:05 a log entry"]
        positions = [err.find(line) for line in chatter]
        self.assertNotIn(-1, positions, err)
        self.assertEqual(positions, sorted(positions), err)

    def test_service_exit_status_is_make_runs(self):
        # The service's own failure (exit status 1: it could not listen) fails `make run`.
        with open(os.path.join(self.dir, "build", "release", "hithere"), "a") as f:
            f.write("exit 1\n")
        p = self.make_run()
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(p.stdout.decode(), DUMPS)


if __name__ == "__main__":
    unittest.main(verbosity=2)
