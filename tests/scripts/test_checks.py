#!/usr/bin/env python3
"""The repository's own checks, run on scratch trees: the include-cycle check
of the server layer's folders and the pre-commit hook. Each case builds a small
git repository in a temporary folder with copies of the scripts under test."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
import skip_log  # noqa: E402

TIMEOUT = 60  # seconds for any one script run


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=TIMEOUT)


class Scratch(unittest.TestCase):
    """A scratch repository with the scripts and .clang-format copied in."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hithere-checks-")
        self.addCleanup(shutil.rmtree, self.dir)
        os.makedirs(os.path.join(self.dir, "scripts"))
        for name in ("check-include-cycles", "check-format", "check-paths", "pre-commit"):
            shutil.copy2(os.path.join(ROOT, "scripts", name), os.path.join(self.dir, "scripts"))
        shutil.copy2(os.path.join(ROOT, ".clang-format"), self.dir)
        for cmd in (["git", "init", "-q"], ["git", "config", "user.email", "t@example.org"],
                    ["git", "config", "user.name", "t"]):
            self.assertEqual(run(cmd, self.dir).returncode, 0)

    def write(self, rel, text):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def includes(*headers):
    return "".join(f'#include "server/io/{h}.hpp"\n' for h in headers) + "int x;\n"


class IncludeCycles(Scratch):
    # (name, files of src/server/io with the headers each includes, the parts of
    # the circle reported, or None when the folder is layered)
    CASES = [
        ("Layered", {"a.hpp": (), "a.cpp": ("a", "b"), "b.hpp": (), "b.cpp": ("b",)}, None),
        # A source including the header of a part whose header includes its own.
        ("ThroughSource", {"a.hpp": ("b",), "a.cpp": ("a",), "b.hpp": (), "b.cpp": ("a",)},
         "a, b"),
        ("ThroughThird", {"a.hpp": ("b",), "b.hpp": ("c",), "c.hpp": (), "c.cpp": ("a",)},
         "a, b, c"),
        ("HeadersOnly", {"a.hpp": ("b",), "b.hpp": ("a",)}, "a, b"),
    ]

    def test_cases(self):
        for name, files, circle in self.CASES:
            with self.subTest(name):
                folder = os.path.join(self.dir, "src", "server", "io")
                shutil.rmtree(folder, ignore_errors=True)
                for f, headers in files.items():
                    self.write(os.path.join("src", "server", "io", f), includes(*headers))
                got = run([sys.executable, "scripts/check-include-cycles", "src/server/io"],
                          self.dir)
                if circle is None:
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.assertIn("no circle", got.stdout)
                else:
                    self.assertEqual(got.returncode, 1, got.stdout)
                    self.assertIn(f"{circle} include one another", got.stderr)


FORMATTED = "int f() { return 1; }\n"
UNFORMATTED = "int  f( ) {return 1;}\n"
MACHINE_PATH = "see /ho" + "me/someone/checkout/notes\n"


class PreCommit(Scratch):
    def setUp(self):
        if shutil.which("clang-format-14") is None and shutil.which("clang-format") is None:
            skip_log.note("scripts.PreCommit", "clang-format not installed")
            self.skipTest("clang-format not installed")
        super().setUp()

    def hook(self):
        return run(["scripts/pre-commit"], self.dir)

    def stage(self, rel, text):
        self.write(rel, text)
        self.assertEqual(run(["git", "add", rel], self.dir).returncode, 0)

    # (name, files staged, files then changed in the working tree only, the file
    # the hook must name, or None when it lets the commit pass)
    CASES = [
        ("Formatted", {"a.cpp": FORMATTED}, {}, None),
        ("Unformatted", {"a.cpp": FORMATTED, "b.cpp": UNFORMATTED}, {}, "b.cpp"),
        # The staged bytes count, not the working tree's.
        ("FixedButNotStaged", {"b.cpp": UNFORMATTED}, {"b.cpp": FORMATTED}, "b.cpp"),
        ("BrokenButNotStaged", {"b.cpp": FORMATTED}, {"b.cpp": UNFORMATTED}, None),
        ("MachinePath", {"notes.md": MACHINE_PATH}, {}, "notes.md"),
        ("MachinePathInSource", {"c.hpp": "// " + MACHINE_PATH}, {}, "c.hpp"),
    ]

    def test_cases(self):
        for name, staged, changed, named in self.CASES:
            with self.subTest(name):
                run(["git", "rm", "-rq", "--cached", "--ignore-unmatch", "."], self.dir)
                for rel, text in staged.items():
                    self.stage(rel, text)
                for rel, text in changed.items():
                    self.write(rel, text)
                got = self.hook()
                if named is None:
                    self.assertEqual(got.returncode, 0, got.stderr)
                else:
                    self.assertNotEqual(got.returncode, 0, got.stdout)
                    self.assertIn(named, got.stderr)


if __name__ == "__main__":
    skip_log.note_unittest_skips()
    unittest.main()
