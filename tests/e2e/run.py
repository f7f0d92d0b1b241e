"""Runs e2e test classes for ctest: exit 0 passed, 1 failed, 77 skipped
because pcscd cannot run here (with the reason printed)."""

import sys
import unittest

from harness import SKIP_EXIT, UNAVAILABLE


def main(names):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    for _, reason in result.skipped:
        if reason.startswith(UNAVAILABLE):
            print(f"e2e: skipped: {reason}")
            return SKIP_EXIT
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
