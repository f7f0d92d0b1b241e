"""Test case base: one private stack per test class, with the cards the
class lays out; skipped only where pcscd cannot run at all."""

import gc
import os
import unittest

from clients import pykcs11
from harness import Stack, Unavailable


class StackCase(unittest.TestCase):
    ENTRIES = 3  # vpcd entries, two readers each
    CARDS = {}  # reader index -> family
    _lib = None

    @classmethod
    def setUpClass(cls):
        try:
            cls.stack = Stack(cls.ENTRIES)
            cls.stack.start()
        except Unavailable as e:
            raise unittest.SkipTest(str(e))
        except BaseException:
            cls.stack.stop()
            raise
        try:
            cls.stack.insert_all(cls.CARDS)
        except BaseException:
            cls.stack.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls._lib = None  # PyKCS11 finalises and unloads the module
        gc.collect()
        cls.stack.stop()

    @classmethod
    def p11(cls):
        """The module in PyKCS11, loaded once per class."""
        if cls._lib is None:
            cls._lib = pykcs11()
        return cls._lib


def report(line):
    """Prints a measurement, and keeps it for scripts/test.sh to show."""
    print("\n" + line)
    path = os.environ.get("VORT_E2E_REPORT")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")
