"""hithere-dumps' bash completion (packaging/hithere-dumps.bash-completion, which
the package installs), loaded into bash beside Debian's bash-completion: it
completes the options, the methods after --method and files for the dump
streams to read, and offers every long option that `hithere-dumps --help` lists.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import skip_log  # noqa: E402

skip_log.note_unittest_skips()

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(SOURCE, "packaging", "hithere-dumps.bash-completion")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
BIN = os.environ.get("HITHERE_BIN", "")
DUMPS = os.environ.get("HITHERE_DUMPS_BIN", os.path.join(os.path.dirname(BIN), "hithere-dumps"))

# Sets the words of a command line as bash does for a completion, runs the
# completion function that `complete -p hithere-dumps` names, and prints what it
# offers, one per line. The line is the first argument; a trailing space starts
# a new, empty word.
DRIVER = r"""
source "$1" && source "$2" || exit 3
COMP_LINE=$3
COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<<"$COMP_LINE"
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
registered=$(complete -p hithere-dumps) || exit 4
[[ $registered =~ -F\ ([^ ]+) ]] || exit 5
COMPREPLY=()
"${BASH_REMATCH[1]}" hithere-dumps "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


def complete(line, cwd):
    p = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", BASH_COMPLETION, SCRIPT, line],
        cwd=cwd, capture_output=True, timeout=30,
    )
    if p.returncode != 0:
        raise AssertionError(f"bash exited with {p.returncode}: {p.stderr.decode(errors='replace')}")
    return sorted(w for w in p.stdout.decode().split("\n") if w)


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("bash") is None or not os.path.exists(BASH_COMPLETION):
            raise unittest.SkipTest("bash-completion is not installed (scripts/install-deps test installs it)")
        cls.dir = tempfile.TemporaryDirectory(prefix="hithere-completion-")
        for name in ("requests.log", "requests.log.1", "other.txt"):
            open(os.path.join(cls.dir.name, name), "w").close()
        os.mkdir(os.path.join(cls.dir.name, "rotated"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_completes(self):
        cases = [
            ("an option", "hithere-dumps --js", ["--json"]),
            ("an option among several", "hithere-dumps --f", ["--follow", "--from-kubectl"]),
            ("options after a file", "hithere-dumps requests.log --ra", ["--raw"]),
            ("the archive option", "hithere-dumps --ha", ["--har"]),
            ("a method", "hithere-dumps --method P", ["PATCH", "POST", "PUT"]),
            ("a file to read", "hithere-dumps req", ["requests.log", "requests.log.1"]),
            ("a file after options", "hithere-dumps --json -f r", ["requests.log", "requests.log.1", "rotated/"]),
            ("nothing for a number", "hithere-dumps --since ", []),
            ("nothing for a prefix given with =", "hithere-dumps --path=", []),
        ]
        for name, line, want in cases:
            with self.subTest(name, line=line):
                got = complete(line, self.dir.name)
                # _filedir marks folders by a trailing slash only under readline;
                # here they come bare.
                got = [g + "/" if os.path.isdir(os.path.join(self.dir.name, g)) else g for g in got]
                self.assertEqual(got, want)

    def test_offers_every_long_option_of_help(self):
        if not os.path.exists(DUMPS):
            self.skipTest(f"no hithere-dumps beside {BIN!r}")
        help_text = subprocess.run([DUMPS, "--help"], capture_output=True, timeout=30).stdout.decode()
        listed = set(re.findall(r"^\s+(?:-\w, )?(--[a-z][a-z-]*)", help_text, re.M))
        self.assertGreater(len(listed), 10, help_text)
        offered = set(complete("hithere-dumps --", self.dir.name))
        self.assertEqual(sorted(listed - offered), [], "options of --help the completion does not offer")
        self.assertEqual(sorted(offered - listed - {"--help"}), [], "options offered that --help does not list")


if __name__ == "__main__":
    unittest.main()
