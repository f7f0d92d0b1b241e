"""Slots, token information and mechanisms of the four families, through
pkcs11-tool and PyKCS11, with tokens in five readers of a real pcscd."""

import statistics
import time

import PyKCS11
from PyKCS11 import CKF_HW_SLOT, CKF_REMOVABLE_DEVICE, CKF_TOKEN_PRESENT

from clients import listed_slots, mechanisms, text
from e2ecase import StackCase, report
from harness import pkcs11_tool

CKM_VORT_GOST_KEY_PAIR_GEN = 0x84B5A001
CKM_VORT_GOST_SIGN = 0x84B5A002

# Slot -> (label text, manufacturer, model, min PIN, max PIN).
TOKENS = {
    0: ("Kazakhstan IDCard", "KZ", "KZIDCARD", 4, 4),
    1: ("KAZTOKEN", "DigiFlow LLP", "KAZTOKEN", 8, 32),
    2: ("JaCarta", "Aladdin", "JaCarta PKI", 8, 10),
    3: ("eToken", "Aladdin", "eToken 72K", 8, 31),
}
RSA_AND_GOST = [
    "RSA-PKCS-KEY-PAIR-GEN, keySize={2048,2048}, hw, generate_key_pair",
    "RSA-PKCS, keySize={1024,2048}, hw, sign",
    "mechtype-0x84B5A001, keySize={256,512}, hw, generate_key_pair",
    "mechtype-0x84B5A002, keySize={256,512}, hw, sign",
]
MECHANISMS = {
    0: ["RSA-PKCS, keySize={1024,2048}, hw, sign",
        "RSA-PKCS-KEY-PAIR-GEN, keySize={2048,2048}, hw, generate_key_pair"],
    1: RSA_AND_GOST,
    2: RSA_AND_GOST,
    3: RSA_AND_GOST,
}
EMPTY_SLOT_NAMES = {0: "Kz ID Card", 1: "KAZTOKEN", 2: "JaCarta", 3: "eToken 72k"}


class FiveReadersTest(StackCase):
    """One token of each family in the first four readers, a card of no
    family in the fifth; the sixth reader is empty."""

    CARDS = {0: "idc", 1: "kaztoken", 2: "jacarta", 3: "et72k", 4: "unknown"}

    def test_pkcs11_tool_lists_the_four_family_slots(self):
        slots = listed_slots(self.stack, "-L")
        self.assertEqual(sorted(slots), [0, 1, 2, 3])
        self.assertEqual(listed_slots(self.stack, "-T"), slots)
        for slot, (label, manufacturer, model, pmin, pmax) in TOKENS.items():
            with self.subTest(slot=slot):
                reader = self.stack.reader_name(slot)
                self.assertEqual(slots[slot]["name"], reader)
                self.assertEqual(slots[slot]["token label"], f"{label} {reader[-1]}")
                self.assertEqual(slots[slot]["token manufacturer"], manufacturer)
                self.assertEqual(slots[slot]["token model"], model)
                self.assertEqual(slots[slot]["pin min/max"], f"{pmin}/{pmax}")
                rng = "rng, " if slot in (1, 2) else ""  # KAZTOKEN and JaCarta draw random bytes
                self.assertEqual(slots[slot]["token flags"], f"login required, {rng}token initialized, PIN initialized")

    def test_pykcs11_sees_slots_and_tokens(self):
        lib = self.p11()
        self.assertEqual(lib.getSlotList(tokenPresent=False), [0, 1, 2, 3])
        self.assertEqual(lib.getSlotList(tokenPresent=True), [0, 1, 2, 3])
        for slot, (label, manufacturer, model, pmin, pmax) in TOKENS.items():
            with self.subTest(slot=slot):
                reader = self.stack.reader_name(slot)
                info = lib.getSlotInfo(slot)
                self.assertEqual(text(info.slotDescription), reader)
                self.assertEqual(text(info.manufacturerID), "Virtual")
                self.assertEqual(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT)
                token = lib.getTokenInfo(slot)
                self.assertEqual(text(token.label), f"{label} {reader[-1]}")
                self.assertEqual(text(token.manufacturerID), manufacturer)
                self.assertEqual(text(token.model), model)
                self.assertEqual((token.ulMinPinLen, token.ulMaxPinLen), (pmin, pmax))
                self.assertEqual((token.ulMaxSessionCount, token.ulMaxRwSessionCount),
                                 (PyKCS11.CK_EFFECTIVELY_INFINITE,) * 2)
                self.assertNotIn("\0", token.serialNumber)
        with self.assertRaises(PyKCS11.PyKCS11Error) as e:
            lib.getSlotInfo(4)
        self.assertEqual(e.exception.value, PyKCS11.CKR_SLOT_ID_INVALID)

    def test_mechanisms_per_family(self):
        for slot, expected in MECHANISMS.items():
            with self.subTest(slot=slot):
                self.assertEqual(mechanisms(self.stack, slot), expected)

    def test_sessions_open_and_close(self):
        lib = self.p11()
        lib.getSlotList()
        for slot in TOKENS:
            with self.subTest(slot=slot):
                try:
                    session = lib.openSession(slot)
                except PyKCS11.PyKCS11Error as e:
                    if self.stack.cards[slot].atr_only:
                        # No simulator yet: opening reads the objects from a
                        # card that refuses every command.
                        self.assertIn(e.value, (PyKCS11.CKR_FUNCTION_NOT_SUPPORTED, PyKCS11.CKR_FUNCTION_FAILED))
                        continue
                    if e.value == PyKCS11.CKR_FUNCTION_NOT_SUPPORTED:
                        self.skipTest("sessions are not built yet")
                    raise
                token = lib.getTokenInfo(slot)
                self.assertEqual((token.ulSessionCount, token.ulRwSessionCount), (1, 0))
                info = session.getSessionInfo()
                self.assertEqual(info.slotID, slot)
                self.assertEqual(info.state, PyKCS11.CKS_RO_PUBLIC_SESSION)
                session.closeSession()
                with self.assertRaises(PyKCS11.PyKCS11Error):
                    session.getSessionInfo()

    def test_object_listing_fails_cleanly_or_lists(self):
        # What the drivers enumerate grows with them; the client must get
        # either a listing or a PKCS#11 error, never a crash or a hang.
        for slot in TOKENS:
            with self.subTest(slot=slot):
                r = pkcs11_tool(self.stack, "--slot", str(slot), "-O", check=False)
                self.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)
                if r.returncode:
                    self.assertRegex(r.stderr, r"error: PKCS11 function C_\w+ failed: rv = CKR_\w+")

    def test_logged_in_listing_of_every_family_prints_no_warning(self):
        # A warning means an attribute a client asks every key for went
        # unanswered (CKA_DERIVE, say).
        pins = {0: "1234", 1: "12345678", 2: "12345678", 3: "12345678"}
        for slot, pin in pins.items():
            with self.subTest(slot=slot):
                r = pkcs11_tool(self.stack, "--slot", str(slot), "--login", "--pin", pin, "-O")
                self.assertIn("Private Key Object", r.stdout)
                self.assertNotIn("warning", (r.stdout + r.stderr).lower())


class SlotChangesTest(StackCase):
    """Tokens come and go between slot-list queries."""

    CARDS = {0: "idc", 1: "kaztoken", 2: "jacarta", 3: "et72k"}

    def test_removal_empties_the_slot_and_reinsertion_fills_it(self):
        lib = self.p11()
        self.assertEqual(lib.getSlotList(tokenPresent=True), [0, 1, 2, 3])
        state = self.stack.cards[2].state_file
        self.stack.remove(2)
        try:
            self.assertEqual(lib.getSlotList(tokenPresent=True), [0, 1, 3])
            info = lib.getSlotInfo(2)
            self.assertEqual(text(info.slotDescription), "JaCarta")
            self.assertEqual(text(info.manufacturerID), "JaCarta")
            self.assertEqual(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT)
            with self.assertRaises(PyKCS11.PyKCS11Error) as e:
                lib.getTokenInfo(2)
            self.assertEqual(e.exception.value, PyKCS11.CKR_TOKEN_NOT_PRESENT)
            self.assertEqual(listed_slots(self.stack, "-L")[2], {"name": "JaCarta", "empty": True})
            self.assertEqual(sorted(listed_slots(self.stack, "-T")), [0, 1, 3])
        finally:
            self.stack.insert(2, "jacarta", state_file=state)
        self.assertEqual(lib.getSlotList(tokenPresent=True), [0, 1, 2, 3])
        self.assertEqual(text(lib.getSlotInfo(2).slotDescription), self.stack.reader_name(2))
        self.assertEqual(listed_slots(self.stack, "-L")[2]["token model"], "JaCarta PKI")

    def test_slots_keep_the_last_picture_until_the_next_query(self):
        lib = self.p11()
        self.assertEqual(lib.getSlotList(tokenPresent=True), [0, 1, 2, 3])
        self.stack.remove(1)
        try:
            # No slot-list query since the removal: slot 1 still shows it.
            self.assertEqual(text(lib.getTokenInfo(1).model), "KAZTOKEN")
            self.assertEqual(lib.getSlotList(tokenPresent=True), [0, 2, 3])
        finally:
            self.stack.insert(1, "kaztoken")


class ReaderOrderTest(StackCase):
    """Which readers fill the slots: the first five listed, the last one
    listed for a family."""

    CARDS = {0: "idc", 1: "kaztoken", 2: "jacarta", 4: "idc2", 5: "et72k"}

    def test_sixth_reader_fills_no_slot_and_the_later_reader_wins(self):
        lib = self.p11()
        self.assertEqual(lib.getSlotList(tokenPresent=True), [0, 1, 2])
        self.assertEqual(text(lib.getSlotInfo(3).slotDescription), EMPTY_SLOT_NAMES[3])
        # Two identity cards: the one in the reader listed later fills slot 0.
        self.assertEqual(text(lib.getSlotInfo(0).slotDescription), self.stack.reader_name(4))
        slots = listed_slots(self.stack, "-L")
        self.assertEqual(slots[3], {"name": EMPTY_SLOT_NAMES[3], "empty": True})
        self.assertEqual(slots[0]["name"], "Virtual PCD 2 00 00")

    def test_a_free_place_among_the_first_five_lets_the_token_in(self):
        lib = self.p11()
        self.stack.remove(5)
        self.stack.insert(3, "et72k")
        try:
            self.assertEqual(lib.getSlotList(tokenPresent=True), [0, 1, 2, 3])
            self.assertEqual(text(lib.getTokenInfo(3).model), "eToken 72K")
        finally:
            self.stack.remove(3)
            self.stack.insert(5, "et72k")


class SlotListLatencyTest(StackCase):
    """A slot-list query with five readers holding cards reads their states
    at once: every reader starts unaware, nothing waits for the time-out."""

    CARDS = {0: "idc", 1: "kaztoken", 2: "jacarta", 3: "et72k", 4: "kaztoken2", 5: "unknown"}
    RUNS = 50

    def test_slot_list_latency(self):
        lib = self.p11()
        t = time.perf_counter()
        lib.getSlotList()
        first = time.perf_counter() - t
        times = []
        for _ in range(self.RUNS):
            t = time.perf_counter()
            # PyKCS11 asks twice: the count, then the list.
            lib.getSlotList()
            times.append((time.perf_counter() - t) / 2)
        median, worst = statistics.median(times) * 1000, max(times) * 1000
        report(f"C_GetSlotList with five readers holding cards: median {median:.2f} ms, "
               f"max {worst:.2f} ms over {self.RUNS * 2} calls (the first two, with the PC/SC context: "
               f"{first * 1000:.2f} ms)")
        self.assertLess(median, 20, "the status read waits for its time-out")
        self.assertLess(worst, 100, "a status read waited for its time-out")
