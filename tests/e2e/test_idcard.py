"""The national identity card through pkcs11-tool and PyKCS11 on the shipped
module, a real pcscd and the simulator behind a vpcd reader."""

import zlib
from pathlib import Path

import PyKCS11

from e2ecase import TokenCase, openssl
from harness import pkcs11_tool

SLOT = "0"
PIN = "1234"
KEY_IDS = ("87", "88")
ALIAS_DIGITS = "031415926535897932"  # the standard card data object


def card_state(stack, reader=0):
    """The simulator's saved card: {"pin", "retries", "carddata", "sets"},
    each set {"key": DER or None, "file": the certificate file's bytes}."""
    out = {"sets": {}}
    for line in Path(stack.cards[reader].state_file).read_text().splitlines():
        words = line.split()
        if words[0] == "pin":
            out["pin"] = bytes.fromhex(words[1])
        elif words[0] == "retries":
            out["retries"] = int(words[1])
        elif words[0] == "carddata":
            out["carddata"] = bytes.fromhex(words[1])
        elif words[0] == "keyset":
            out["sets"][int(words[1])] = {"key": None if words[2] == "-" else bytes.fromhex(words[2]),
                                          "file": bytes.fromhex(words[3])}
    return out


def stored_der(key_set):
    """The DER certificate a key set's file holds: length, then one gzip member."""
    f = key_set["file"]
    length = f[0] << 8 | f[1]
    return zlib.decompress(f[2:2 + length], 16 + zlib.MAX_WBITS) if length else None


class IdCardCase(TokenCase):
    CARDS = {0: "idc"}
    SLOT = SLOT
    PIN = PIN

    def state(self):
        return card_state(self.stack)

    def sign_and_verify(self, key_id, public_pem):
        data = b"signed on the identity card, key " + key_id.encode()
        signature = self.sign_with_tool(key_id, data)
        self.assertEqual(len(signature), 256)
        self.verify_rsa(public_pem, data, signature)


class IdCardReadTest(IdCardCase):
    """Login, the two key sets' objects, certificate reading, signing, and
    what the card does not do."""

    def test_login_with_right_and_wrong_pin(self):
        self.assert_login_refused("9999", "CKR_PIN_INCORRECT")
        self.assertEqual(self.state()["retries"], 2)
        self.assertIn("Private Key Object", self.listing())
        self.assertEqual(self.state()["retries"], 3)  # a right PIN resets the counter

    def test_list_the_two_key_sets(self):
        out = self.listing()
        for n, key_id in enumerate(KEY_IDS, 1):
            self.assertEqual(out.count(f"label:      RSA{n}{ALIAS_DIGITS}"), 3)
            self.assertEqual(out.count(f"ID:         {key_id}"), 3)
        self.assertEqual(out.count("Certificate Object; type = X.509 cert"), 2)
        self.assertEqual(out.count("Public Key Object; RSA 2048 bits"), 2)
        self.assertEqual(out.count("Private Key Object; RSA"), 2)
        self.assertIn("subject:    DN: C=KZ, ST=Astana, L=Astana, O=Test Org, OU=Test Unit, "
                      "CN=Test IDCard Authentication", out)
        # Without a login the private keys are hidden; the rest is the same.
        public = self.listing(login=False)
        self.assertEqual(public.count("Object;"), 4)
        self.assertNotIn("Private Key Object", public)

    def test_read_certificates_equal_the_stored_der(self):
        sets = self.state()["sets"]
        for n, key_id in enumerate(KEY_IDS):
            out = self.tmp / f"cert{n}.der"
            self.tool("--read-object", "--type", "cert", "--id", key_id, "-o", str(out), login=False)
            self.assertEqual(out.read_bytes(), stored_der(sets[n]))

    def test_rsa_signatures_verify_against_each_certificate_key(self):
        sets = self.state()["sets"]
        for n, key_id in enumerate(KEY_IDS):
            self.sign_and_verify(key_id, self.certificate_pem(stored_der(sets[n])))

    def test_pin_change_random_and_deletion_are_refused(self):
        before = self.state()
        r = self.change_pin(PIN, "4321", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("CKR_FUNCTION_NOT_SUPPORTED", r.stdout + r.stderr)
        r = self.tool("--generate-random", "16", login=False, check=False)
        self.assertNotEqual(r.returncode, 0)
        r = self.tool("--delete-object", "--type", "cert", "--id", "87", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("CKR_FUNCTION_NOT_SUPPORTED", r.stdout + r.stderr)
        self.assertEqual(self.state(), before)

        lib = self.p11()
        lib.getSlotList()
        session = lib.openSession(int(SLOT), PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        try:
            for call, code in ((lambda: session.generateRandom(16), PyKCS11.CKR_RANDOM_NO_RNG),
                               (lambda: session.setPin(PIN, "4321"), PyKCS11.CKR_FUNCTION_NOT_SUPPORTED)):
                with self.assertRaises(PyKCS11.PyKCS11Error) as e:
                    call()
                self.assertEqual(e.exception.value, code)
        finally:
            session.closeSession()


class IdCardWriteTest(IdCardCase):
    """Certificate storing and key-pair generation, on the card's files."""

    def test_write_certificate_into_key_set_2(self):
        der = self.new_certificate("/C=KZ/ST=Astana/L=Astana/O=Writer/OU=Unit/CN=Written")
        self.tool("--write-object", str(der), "--type", "cert", "--id", "88")
        self.assertEqual(stored_der(self.state()["sets"][1]), der.read_bytes())
        back = self.tmp / "back.der"
        self.tool("--read-object", "--type", "cert", "--id", "88", "-o", str(back), login=False)
        self.assertEqual(back.read_bytes(), der.read_bytes())
        self.assertIn("CN=Written", self.listing())

    def test_generate_rsa_key_pair_in_key_set_1(self):
        before = self.state()["sets"]
        out = self.tool("--keypairgen", "--key-type", "rsa:2048", "--id", "87").stdout
        self.assertIn("Public Key Object; RSA 2048 bits", out)
        after = self.state()["sets"]
        self.assertNotEqual(after[0]["key"], before[0]["key"])
        self.assertEqual(after[1], before[1])
        # The certificate file: length 0, the alias, the old bytes after it.
        f, old = after[0]["file"], before[0]["file"]
        self.assertEqual(f[:2], b"\0\0")
        self.assertEqual(f[2:24], f"RSA1{ALIAS_DIGITS}".encode())
        self.assertEqual(f[24:], old[24:])

        listing = self.listing()
        self.assertEqual(listing.count("Certificate Object"), 1)  # key set 1 has none now
        self.assertEqual(listing.count("ID:         87"), 2)
        pub = self.tmp / "pub.der"
        self.tool("--read-object", "--type", "pubkey", "--id", "87", "-o", str(pub), login=False)
        public_pem = self.public_pem(after[0]["key"])
        r = openssl("pkey", "-pubin", "-inform", "der", "-in", str(pub))
        self.assertEqual(r.stdout.encode(), public_pem)
        self.sign_and_verify("87", public_pem)


class IdCardPinLockTest(IdCardCase):
    """Three wrong PINs block the card's PIN, and a right one is then refused."""

    def test_pin_locks_after_three_wrong_pins(self):
        answers = [self.tool("-O", pin="0000", check=False) for _ in range(3)]
        self.assertIn("CKR_PIN_INCORRECT", answers[0].stdout + answers[0].stderr)
        self.assertIn("CKR_PIN_LOCKED", answers[2].stdout + answers[2].stderr)
        self.assert_login_refused(None, "CKR_PIN_LOCKED")
        self.assertEqual(self.state()["retries"], 0)


class IdCardSecondAtrTest(IdCardCase):
    """The card of the second ATR is the same family in the same slot."""

    CARDS = {0: "idc2"}

    def test_second_atr_card_logs_in_and_lists(self):
        self.assertEqual(self.listing().count("Object;"), 6)
        slots = pkcs11_tool(self.stack, "-L").stdout
        self.assertIn("Kazakhstan IDCard", slots)


class IdCardLogoutTest(IdCardCase):
    """The card keeps one PIN verification for every connection to it, and
    pcscd keeps it powered while one is open: logging out resets it, so no
    session signs without the PIN afterwards."""

    DATA = b"signed on the identity card after a logout"

    def open(self):
        lib = self.p11()
        lib.getSlotList()
        session = lib.openSession(int(SLOT), PyKCS11.CKF_SERIAL_SESSION)
        self.addCleanup(self.close, session)
        return session

    @staticmethod
    def close(session):
        try:
            session.closeSession()
        except PyKCS11.PyKCS11Error:
            pass  # closed by the test already

    def sign(self, session):
        found = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (0x87,))])
        self.assertEqual(len(found), 1)
        self.key = found[0]  # the same handle whatever the login
        return bytes(session.sign(self.key, self.DATA, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None)))

    def assertNotLoggedIn(self, session):
        self.assertEqual(session.getSessionInfo().state, PyKCS11.CKS_RO_PUBLIC_SESSION)
        # The private keys are hidden, and their handles sign only after a login.
        self.assertEqual(session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)]), [])
        with self.assertRaises(PyKCS11.PyKCS11Error) as e:
            session.sign(self.key, self.DATA, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None))
        self.assertEqual(e.exception.value, PyKCS11.CKR_USER_NOT_LOGGED_IN)

    def test_logout_from_one_session_logs_every_session_out(self):
        user = self.open()
        user.login(PIN)
        self.assertEqual(len(self.sign(user)), 256)
        # The login is the application's: every session of the token signs.
        other = self.open()
        self.assertEqual(other.getSessionInfo().state, PyKCS11.CKS_RO_USER_FUNCTIONS)
        self.assertEqual(len(self.sign(other)), 256)
        other.closeSession()
        earlier = self.open()

        user.logout()
        self.assertNotLoggedIn(user)
        self.assertNotLoggedIn(self.open())
        # A connection made before the reset reconnects and goes on, logged out.
        self.assertNotLoggedIn(earlier)
        earlier.login(PIN)
        self.assertEqual(len(self.sign(earlier)), 256)

    def test_closing_the_last_session_ends_the_verification_too(self):
        keeper = self.open()
        user = self.open()
        user.login(PIN)
        user.closeSession()
        # Another session is open: the login stays.
        self.assertEqual(keeper.getSessionInfo().state, PyKCS11.CKS_RO_USER_FUNCTIONS)
        self.assertEqual(len(self.sign(keeper)), 256)
        keeper.closeSession()
        self.assertNotLoggedIn(self.open())
