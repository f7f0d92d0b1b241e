"""Runs e2e test classes for ctest: exit 0 passed, 1 failed, 77 skipped
(every test skipped, with the reason printed)."""

import sys
import unittest

from harness import SKIP_EXIT


def main(names):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        for _, reason in result.skipped[:1]:
            print(f"e2e: skipped: {reason}")
        return SKIP_EXIT
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
