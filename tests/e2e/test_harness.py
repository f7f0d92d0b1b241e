"""The stack itself, seen through plain PC/SC: readers, ATRs, APDU round
trips, removal and re-insertion of the same token."""

import os
import socket
import statistics
import subprocess
import time
import unittest
from unittest import mock

from e2ecase import StackCase, report
from harness import HarnessError, Stack, Unavailable, bridge_path

SCRATCH_ATR = bytes.fromhex("3B021451")
JACARTA_ATR = bytes.fromhex("3BDC18FF8191FE1FC38073C821136601061159000128")


class HarnessTest(StackCase):
    CARDS = {1: "jacarta", 4: "scratch"}

    def test_readers_show_their_cards(self):
        pcsc = self.stack.pcsc()
        self.assertEqual(pcsc.readers(), [self.stack.reader_name(i) for i in range(6)])
        self.assertEqual(self.stack.reader_name(5), "Virtual PCD 2 00 01")
        self.assertEqual(self.stack.state(1)[1], JACARTA_ATR)
        self.assertEqual(self.stack.state(4)[1], SCRATCH_ATR)
        self.assertTrue(self.stack.state(0)[0] & 0x10, "reader 0 should be empty")

    def test_apdu_round_trip_does_not_wait_for_delayed_ack(self):
        pcsc = self.stack.pcsc()
        reader = self.stack.reader_name(4)
        with pcsc.connect(reader) as card:
            self.assertEqual(card.transmit(bytes.fromhex("00A4040000")), bytes.fromhex("6D00"))
            times = []
            for _ in range(50):
                t = time.perf_counter()
                card.transmit(bytes.fromhex("00B0000000"))
                times.append(time.perf_counter() - t)
        median = statistics.median(times) * 1000
        report(f"APDU round trip through pcscd and vpcd: median {median:.2f} ms, max {max(times) * 1000:.2f} ms")
        self.assertLess(median, 20, "every APDU waits for a delayed ACK")

    def test_reinserted_token_keeps_its_state(self):
        pcsc = self.stack.pcsc()
        reader = self.stack.reader_name(4)
        with pcsc.connect(reader) as card:
            self.assertEqual(card.transmit(bytes.fromhex("00D6000003CAFE01")), bytes.fromhex("9000"))
        state = self.stack.cards[4].state_file
        self.stack.remove(4)
        self.assertTrue(self.stack.state(4)[0] & 0x10)
        self.stack.insert(4, "scratch", state_file=state)
        with pcsc.connect(reader) as card:
            self.assertEqual(card.transmit(bytes.fromhex("00B0000000")), bytes.fromhex("CAFE019000"))


class FailureTest(unittest.TestCase):
    """Parts that are not there fail at once with what is missing."""

    def test_bridge_without_a_reader_fails_within_its_time_out(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]  # free once closed: nothing listens
        t = time.monotonic()
        r = subprocess.run([bridge_path(), "--family", "idc", "--port", str(port), "--connect-timeout", "300"],
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 3)
        self.assertIn(f"no vpcd reader listens on 127.0.0.1:{port}", r.stderr)
        self.assertLess(time.monotonic() - t, 5)

    def test_taken_port_fails_the_stack_and_stops_pcscd(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        stack = Stack(entries=1)
        try:
            with mock.patch("harness._reserve_ports", lambda count: (port, open(os.devnull))):
                with self.assertRaisesRegex(HarnessError, rf"could not listen on vpcd ports \[{port}\b"):
                    stack.start()
        except Unavailable as e:
            self.skipTest(str(e))
        finally:
            stack.stop()
            holder.close()
        self.assertEqual(len(stack.started), 3)
        self.assertTrue(all(p.poll() is not None for p in stack.started), "a pcscd was left running")
