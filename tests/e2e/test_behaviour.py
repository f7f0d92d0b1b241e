"""The PKCS#11 rules hosts rely on, on each family through the private
pcscd: the behaviour table (vort_p11_behaviour, raw calls for exact return
codes), two processes on the identity card, and pkcs11-tool's own checks."""

import os
import re

import PyKCS11
from PyKCS11 import CKA_CLASS, CKA_ID, CKF_RW_SESSION, CKF_SERIAL_SESSION, CKO_PRIVATE_KEY

from e2ecase import TokenCase
from harness import HERE, module_path, run


def behaviour_path():
    return os.environ.get("VORT_BEHAVIOUR") or str(HERE.parents[1] / "build/default/tests/e2e/vort_p11_behaviour")


def answer(call):
    """The name of the code a PyKCS11 call answered."""
    try:
        call()
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value]
    return "CKR_OK"


def rw_session(case):
    """A read/write session on the case's slot, in the module its class loaded."""
    lib = case.p11()
    lib.getSlotList()
    return lib.openSession(int(case.SLOT), CKF_SERIAL_SESSION | CKF_RW_SESSION)


def family_case(family, slot, pin):
    """The token case of one family: its token in reader 0, its slot and PIN;
    FAMILY is the table program's name for it."""
    return type(f"{family}_case", (TokenCase,), {"CARDS": {0: family}, "SLOT": slot, "PIN": pin, "FAMILY": family})


IdcFamily = family_case("idc", "0", "1234")
KazTokenFamily = family_case("kaztoken", "1", "12345678")
JaCartaFamily = family_case("jacarta", "2", "12345678")
ET72KFamily = family_case("et72k", "3", "12345678")


class TableTests:
    """Every row of the table for the family's slot; a failing row is one
    failing subtest with the call and the code it answered."""

    def test_behaviour_table(self):
        cert = self.new_certificate("/C=KZ/O=Behaviour/CN=Stored before login")
        r = run([behaviour_path(), "--module", module_path(), "--slot", self.SLOT, "--family", self.FAMILY,
                 "--pin", self.PIN, "--cert", str(cert)], self.stack.env, timeout=150, check=False)
        self.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)
        rows = [re.match(r"(ok|FAIL) ([^:]+)(?:: (.*))?$", line) for line in r.stdout.splitlines()]
        self.assertTrue(rows and all(rows), r.stdout + r.stderr)
        for row in rows:
            with self.subTest(row.group(2)):
                if row.group(1) == "FAIL":
                    self.fail(row.group(3))
        self.assertEqual(r.returncode, 0 if all(m.group(1) == "ok" for m in rows) else 1)


class ToolTests:
    """pkcs11-tool's self-test with a login, and a listing without warnings."""

    def test_pkcs11_tool_self_test(self):
        r = self.tool("--test", check=False)
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, out)
        # The tool warns about the multi-part signing the module does not
        # offer; what it counts as errors it reports as "ERR:". A token
        # without a generator says so at C_SeedRandom (CKR_RANDOM_NO_RNG).
        self.assertNotIn("ERR:", out)
        self.assertIn("No errors", r.stdout, out)

    def test_listing_prints_no_warning(self):
        for login in (False, True):
            r = self.tool("-O", login=login)
            self.assertEqual(r.stderr.strip(), "", f"login {login}")
            self.assertNotRegex(r.stdout, r"(?i)warning|error", f"login {login}")


class IdcBehaviourTest(TableTests, IdcFamily):
    pass


class KazTokenBehaviourTest(TableTests, KazTokenFamily):
    pass


class JaCartaBehaviourTest(TableTests, JaCartaFamily):
    pass


class ET72KBehaviourTest(TableTests, ET72KFamily):
    pass


class IdcToolTest(ToolTests, IdcFamily):
    pass


class KazTokenToolTest(ToolTests, KazTokenFamily):
    pass


class JaCartaToolTest(ToolTests, JaCartaFamily):
    pass


class ET72KToolTest(ToolTests, ET72KFamily):
    pass


class IdcTwoProcessTest(IdcFamily):
    """Another process logs in and out (its logout resets the card) while
    this one holds a session: this one's next calls answer as for an
    application that is not logged in, and its login then works."""

    DATA = b"signed on the identity card beside another process"
    MECH = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None)

    def session(self):
        s = rw_session(self)
        self.addCleanup(s.closeSession)
        return s

    def key(self, s):
        found = s.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_ID, (0x87,))])
        self.assertEqual(len(found), 1)
        return found[0]

    def other_process_logs_in_and_out(self):
        # pkcs11-tool logs in, lists, and its logout (or the close of its
        # logged-in session) resets the card.
        self.assertIn("Private Key Object", self.tool("-O").stdout)

    def assert_signs_after_login(self, s, key):
        self.assertEqual(answer(lambda: s.login(self.PIN)), "CKR_OK")
        self.assertEqual(s.getSessionInfo().state, PyKCS11.CKS_RW_USER_FUNCTIONS)
        self.assertEqual(len(s.sign(key, self.DATA, self.MECH)), 256)

    def test_public_session_beside_another_process(self):
        s = self.session()
        # The private keys are the user's: hidden until this application logs in.
        self.assertEqual(s.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY)]), [])
        self.other_process_logs_in_and_out()
        self.assertEqual(s.getSessionInfo().state, PyKCS11.CKS_RW_PUBLIC_SESSION)
        self.assertEqual(len(s.findObjects()), 4)
        self.assertEqual(answer(lambda: s.login(self.PIN)), "CKR_OK")
        self.assertEqual(len(s.sign(self.key(s), self.DATA, self.MECH)), 256)

    def test_logged_in_session_beside_another_process(self):
        s = self.session()
        s.login(self.PIN)
        key = self.key(s)
        self.assertEqual(len(s.sign(key, self.DATA, self.MECH)), 256)
        self.other_process_logs_in_and_out()
        # The reset ended the card's PIN verification: this application is
        # no longer logged in, and says so instead of failing the device.
        self.assertEqual(answer(lambda: s.sign(key, self.DATA, self.MECH)), "CKR_USER_NOT_LOGGED_IN")
        self.assertEqual(s.getSessionInfo().state, PyKCS11.CKS_RW_PUBLIC_SESSION)
        self.assertEqual(len(s.findObjects()), 4)
        self.assert_signs_after_login(s, key)
        self.assertEqual(self.key(s).value(), key.value())
