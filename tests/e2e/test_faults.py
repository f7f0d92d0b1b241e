"""Faults a long-lived host meets: pcscd killed and started again under a
process that holds the module, a token pulled out while it is in use, and
fork with another thread inside the module."""

import os
import subprocess
import unittest

import PyKCS11
from PyKCS11 import (CKA_CLASS, CKA_ID, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKF_SERIAL_SESSION, CKK_RSA,
                     CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKR_DEVICE_REMOVED, CKR_OK, CKR_SESSION_HANDLE_INVALID,
                     CKR_TOKEN_NOT_PRESENT)

from clients import listed_slots
from e2ecase import StackCase
from harness import HERE, module_path, pkcs11_tool
from test_stress import FOUR_TOKENS

SLOT_OF = {"idc": 0, "kaztoken": 1, "jacarta": 2, "et72k": 3}
PIN_OF = {"idc": "1234", "kaztoken": "12345678", "jacarta": "12345678", "et72k": "12345678"}
# What a session of a token that went away answers.
GONE = {CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID}


def code(call):
    """The call's CKR_ code (CKR_OK when it returns)."""
    try:
        call()
        return CKR_OK
    except PyKCS11.PyKCS11Error as e:
        return e.value


def name(rv):
    return PyKCS11.CKR.get(rv, hex(rv))


def rsa_key(session):
    """The first RSA private key and its public (n, e)."""
    key = session.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_RSA)])[0]
    key_id = session.getAttributeValue(key, [CKA_ID])[0]
    pub = session.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_ID, key_id)])[0]
    n, e = session.getAttributeValue(pub, [CKA_MODULUS, CKA_PUBLIC_EXPONENT])
    return key, (int.from_bytes(bytes(n), "big"), int.from_bytes(bytes(e), "big"), len(n))


def verifies(public, data, signature):
    """PKCS#1 v1.5 type 1 over the data as it stands."""
    n, e, size = public
    block = pow(int.from_bytes(bytes(signature), "big"), e, n).to_bytes(size, "big")
    pad = size - len(data) - 3
    return len(signature) == size and block == b"\0\1" + b"\xff" * pad + b"\0" + data


class Signer:
    """A logged-in session on one family's token that signs and checks."""

    def __init__(self, case, lib, family):
        self.case, self.family = case, family
        self.session = lib.openSession(SLOT_OF[family], CKF_SERIAL_SESSION)
        rv = code(lambda: self.session.login(PIN_OF[family]))
        case.assertIn(rv, (CKR_OK, PyKCS11.CKR_USER_ALREADY_LOGGED_IN), f"{family}: login {name(rv)}")
        self.key, self.public = rsa_key(self.session)

    def sign(self, data):
        """The call's code; a signature must verify."""
        out = []
        rv = code(lambda: out.append(self.session.sign(self.key, data, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))))
        if rv == CKR_OK:
            self.case.assertTrue(verifies(self.public, data, out[0]), f"{self.family}: CKR_OK, wrong signature")
        return rv

    def assert_signs(self, data=b"still here"):
        rv = self.sign(data)
        self.case.assertEqual(rv, CKR_OK, f"{self.family}: sign {name(rv)}")

    def assert_gone(self, what):
        rv = self.sign(b"after " + what.encode())
        self.case.assertIn(rv, GONE, f"{self.family}: a session {what} answers {name(rv)}")

    def close(self):
        """Closing always closes; a session already dropped is unknown."""
        rv = code(self.session.closeSession)
        self.case.assertIn(rv, (CKR_OK, CKR_SESSION_HANDLE_INVALID), f"{self.family}: close {name(rv)}")


class PcscdRestartTest(StackCase):
    """pcscd killed and started again while this process holds the module."""

    ENTRIES = 2
    CARDS = FOUR_TOKENS

    def test_sessions_of_the_old_service_end_and_new_ones_sign(self):
        lib = self.p11()
        self.assertEqual(sorted(lib.getSlotList(tokenPresent=True)), [0, 1, 2, 3])
        old = {f: Signer(self, lib, f) for f in SLOT_OF}
        for s in old.values():
            s.assert_signs()

        self.stack.restart_pcscd()
        # Two tokens' sessions are used before the next slot list, two after.
        for f in ("idc", "kaztoken"):
            old[f].assert_gone("of the old pcscd, before the slot list")
        self.assertEqual(sorted(lib.getSlotList(tokenPresent=True)), [0, 1, 2, 3],
                         "the first slot list after the restart finds every token")
        for f in ("jacarta", "et72k"):
            old[f].assert_gone("of the old pcscd, after the slot list")
        for s in old.values():
            s.close()

        new = {f: Signer(self, lib, f) for f in SLOT_OF}
        for s in new.values():
            s.assert_signs()
            s.close()

    def test_finalize_after_a_restart_ends_the_library(self):
        lib = self.p11()
        lib.getSlotList(tokenPresent=True)
        Signer(self, lib, "kaztoken").assert_signs()  # a context and a card handle in use
        self.stack.restart_pcscd()
        self.assertEqual(name(lib.lib.C_Finalize()), "CKR_OK")
        self.assertEqual(name(lib.lib.C_Initialize()), "CKR_OK")
        self.assertEqual(sorted(lib.getSlotList(tokenPresent=True)), [0, 1, 2, 3])
        s = Signer(self, lib, "et72k")
        s.assert_signs()
        s.close()


class NoServiceTest(StackCase):
    """A host that loads the module before pcscd runs: four slots without
    tokens, and the tokens once pcscd is up, in the same process."""

    ENTRIES = 2
    CARDS = FOUR_TOKENS

    def test_slots_without_service_then_tokens_once_pcscd_starts(self):
        self.stack.kill_pcscd()
        slots = listed_slots(self.stack, "-L")
        self.assertEqual(sorted(slots), [0, 1, 2, 3])
        self.assertTrue(all(s.get("empty") for s in slots.values()), slots)

        lib = self.p11()
        self.assertEqual(lib.getSlotList(tokenPresent=False), [0, 1, 2, 3])
        self.assertEqual(lib.getSlotList(tokenPresent=True), [])
        self.assertEqual(code(lambda: lib.getTokenInfo(2)), CKR_TOKEN_NOT_PRESENT)

        self.stack.start_pcscd()
        self.assertEqual(sorted(lib.getSlotList(tokenPresent=True)), [0, 1, 2, 3])
        for family in SLOT_OF:
            s = Signer(self, lib, family)
            s.assert_signs()
            s.close()


class OtherLogoutTest(StackCase):
    """Another process (pkcs11-tool) logs in and out on the token while this
    one is logged in: its logout ends the card's PIN verification for every
    connection (the identity card's resets the card)."""

    ENTRIES = 2
    CARDS = FOUR_TOKENS

    def test_sign_answers_not_logged_in_then_login_and_sign_work(self):
        lib = self.p11()
        lib.getSlotList(tokenPresent=True)
        for family in SLOT_OF:
            with self.subTest(family=family):
                s = Signer(self, lib, family)
                s.assert_signs()
                other = pkcs11_tool(self.stack, "--slot", str(SLOT_OF[family]), "--login", "--pin",
                                    PIN_OF[family], "-O")
                self.assertIn("Private Key Object", other.stdout)
                rv = s.sign(b"after the other process")
                self.assertEqual(name(rv), "CKR_USER_NOT_LOGGED_IN")
                self.assertEqual(s.session.getSessionInfo().state, PyKCS11.CKS_RO_PUBLIC_SESSION)
                self.assertEqual(name(code(lambda: s.session.login(PIN_OF[family]))), "CKR_OK")
                s.assert_signs(b"logged in again")
                s.close()


class CardRemovalTest(StackCase):
    """Each token pulled out of its reader in the middle of a signing loop,
    while the others stay in use, then put back."""

    ENTRIES = 2
    CARDS = FOUR_TOKENS

    def test_removed_token_answers_gone_and_comes_back(self):
        lib = self.p11()
        lib.getSlotList(tokenPresent=True)
        for reader, family in FOUR_TOKENS.items():
            with self.subTest(family=family):
                state_file = self.stack.cards[reader].state_file
                try:
                    self.remove_and_reinsert(lib, reader, family, state_file)
                finally:
                    # A failed case leaves the token back in for the next.
                    if reader not in self.stack.cards:
                        self.stack.insert(reader, family, state_file=state_file)

    def remove_and_reinsert(self, lib, reader, family, state_file):
        others = [Signer(self, lib, f) for f in SLOT_OF if f != family]
        victim = Signer(self, lib, family)
        answers = []
        for round in range(6):
            if round == 3:
                self.stack.remove(reader)
            answers.append(victim.sign(b"round %d" % round))
            for o in others:
                o.assert_signs(b"beside round %d" % round)
        self.assertEqual(answers[:3], [CKR_OK] * 3)
        for rv in answers[3:]:
            self.assertIn(rv, GONE, f"after the removal: {name(rv)}")

        self.assertNotIn(SLOT_OF[family], lib.getSlotList(tokenPresent=True))
        rv = code(lambda: lib.openSession(SLOT_OF[family], CKF_SERIAL_SESSION))
        self.assertEqual(name(rv), name(CKR_TOKEN_NOT_PRESENT), "a new session on the empty slot")

        self.stack.insert(reader, family, state_file=state_file)
        self.assertIn(SLOT_OF[family], lib.getSlotList(tokenPresent=True))
        victim.assert_gone("of the removed token, after it came back")
        victim.close()
        again = Signer(self, lib, family)
        again.assert_signs()
        again.close()
        for o in others:
            o.close()


def fork_probe_path():
    return os.environ.get("VORT_FORK_PROBE") or str(HERE.parents[1] / "build/default/tests/e2e/vort_fork_probe")


class ForkTest(StackCase):
    """fork while a second thread signs inside the module: the child starts
    with the library not initialised and its own PC/SC context, and the
    parent goes on as before."""

    ENTRIES = 1
    CARDS = {0: "kaztoken", 1: "jacarta"}

    def test_child_initialises_and_signs_and_parent_is_unaffected(self):
        r = subprocess.run([fork_probe_path(), "--module", module_path(), "--parent-slot", "1", "--child-slot", "2",
                            "--forks", "2"], env=self.stack.env, capture_output=True, text=True, errors="replace",
                           timeout=120)
        print(r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertNotIn("HUNG", r.stdout, "a child hung in its first call")
        self.assertEqual(lines.count("child: C_Initialize CKR_OK"), 2)
        self.assertEqual(lines.count("child: C_Finalize CKR_OK"), 2)
        for i in range(2):
            self.assertRegex(r.stdout, rf"parent: after child {i}, [1-9]\d* signatures verified")
        self.assertIn("fork probe: passed", lines)
        self.assertEqual(r.returncode, 0)


if __name__ == "__main__":
    unittest.main()
