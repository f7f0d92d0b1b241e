"""Test case base: one private stack per test class, with the cards the
class lays out; skipped only where pcscd cannot run at all."""

import unittest

from harness import Stack, Unavailable


class StackCase(unittest.TestCase):
    ENTRIES = 3  # vpcd entries, two readers each
    CARDS = {}  # reader index -> family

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
            for reader, family in cls.CARDS.items():
                cls.stack.insert(reader, family)
        except BaseException:
            cls.stack.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()
