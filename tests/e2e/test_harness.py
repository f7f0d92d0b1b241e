"""The stack itself, seen through plain PC/SC: readers, ATRs, APDU round
trips, removal and re-insertion of the same token."""

import statistics
import time

from e2ecase import StackCase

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
        print(f"\nAPDU round trip through pcscd and vpcd: median {median:.2f} ms, max {max(times) * 1000:.2f} ms")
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
