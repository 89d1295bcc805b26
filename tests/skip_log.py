"""Notes every skipped test, with its reason, in the file HITHERE_SKIP_LOG names
(the build sets it), so that `make test` can list at its end what did not run
and why. Without the variable nothing is noted."""

import os
import unittest

LOG = os.environ.get("HITHERE_SKIP_LOG")


def note(what, reason):
    """Adds one line, "what: reason", to the log."""
    if LOG:
        with open(LOG, "a") as f:
            f.write(f"{what}: {reason}\n")


def note_unittest_skips():
    """From now on, every test or class that unittest skips is noted too."""
    add_skip = unittest.TestResult.addSkip
    if getattr(add_skip, "noted", False):
        return

    def noting(self, test, reason):
        note(test.id(), reason)
        add_skip(self, test, reason)

    noting.noted = True
    unittest.TestResult.addSkip = noting
