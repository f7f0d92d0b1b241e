"""What the end-to-end tests of the two applet tokens (eToken 72K, JaCarta)
share: the simulator's saved token, the values it computes, and a test
case with one token in reader 0."""

import hashlib
import os
import time
import zlib
from pathlib import Path

import PyKCS11
from PyKCS11 import (CKA_CLASS, CKA_ID, CKA_KEY_TYPE, CKA_VALUE, CKF_RW_SESSION, CKF_SERIAL_SESSION,
                     CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY)

from e2ecase import CKK_VORT_GOST, CKM_VORT_GOST_KEY_PAIR_GEN, CKM_VORT_GOST_SIGN, TokenCase

PIN = "12345678"


def card_state(stack, reader=0):
    """The simulator's saved token: {"pin": bytes, "containers": [...]}, each
    container {"name", "gost", "rsa", "cert"} (bytes or None)."""
    out = {"containers": []}
    for line in Path(stack.cards[reader].state_file).read_text().splitlines():
        words = line.split()
        value = lambda w: None if w == "-" else bytes.fromhex(w)
        if words[0] == "pin":
            out["pin"] = value(words[1])
        elif words[0] == "container":
            out["containers"].append({"name": value(words[1]), "gost": value(words[2]),
                                      "rsa": value(words[4]), "cert": value(words[5])})
    return out


def stored_der(container):
    """The DER certificate a container holds (stored as one gzip member)."""
    return zlib.decompress(container["cert"], 16 + zlib.MAX_WBITS)


def gost_public(private):
    return hashlib.sha512(b"gost-public" + private).digest()


def gost_signature(private, data):
    return hashlib.sha512(b"gost-sign" + private + data).digest()


class AppletCase(TokenCase):
    """One token of the family in reader 0."""

    PIN = PIN

    def containers(self):
        return card_state(self.stack)["containers"]


class PowerDownCase(AppletCase):
    """pcscd powers an idle card down after its last connection ends; these
    tests wait for that."""

    @classmethod
    def setUpClass(cls):
        # The bridge then logs the power controls vpcd passes on ("ctl 0").
        os.environ["VORT_E2E_DEBUG"] = "1"
        try:
            super().setUpClass()
        finally:
            del os.environ["VORT_E2E_DEBUG"]

    def power_downs(self):
        return Path(self.stack.cards[0].log).read_text(errors="replace").count("ctl 0")

    def open_close_and_wait_for_power_down(self, lib):
        """Opens and closes a session, then waits until pcscd has powered
        the card down (no other client holds it)."""
        lib.getSlotList()
        lib.openSession(int(self.SLOT)).closeSession()
        downs = self.power_downs()
        start = time.monotonic()
        while self.power_downs() == downs:
            self.assertLess(time.monotonic() - start, 60, "pcscd did not power the idle card down")
            time.sleep(0.2)
        print(f"\npcscd powered the card down {time.monotonic() - start:.1f} s after the session closed")


# ---------------------------------------------------------------- tests
# What both families do alike, as test methods for a family's case class
# (class FamilyReadTest(ReadTests, FamilyCase)). The standard token holds an
# RSA key pair with its certificate in container 0 (RSA_NAME) and a GOST
# key pair in container 1 (GOST_NAME).


class ReadTests:
    """Login, listing, certificate reading, RSA signing."""

    def test_login_with_right_and_wrong_pin(self):
        self.assertIn("Certificate Object", self.listing())
        self.assert_login_refused("99999999", "CKR_PIN_INCORRECT")
        self.assertIn("Private Key Object", self.listing())

    def test_list_objects(self):
        out = self.listing()
        self.assertEqual(out.count(f"label:      {self.RSA_NAME.hex().upper()}"), 3)
        self.assertEqual(out.count(f"label:      {self.GOST_NAME.hex().upper()}"), 2)
        self.assertIn("Public Key Object; RSA 2048 bits", out)
        self.assertIn(f"subject:    DN: C=KZ, ST=Almaty, L=Almaty, O=Test Org, OU=Test Unit, CN={self.SUBJECT_CN}", out)
        self.assertEqual(out.count("ID:         01"), 2)

    def test_read_certificate_equals_the_stored_der(self):
        out = self.tmp / "cert.der"
        self.tool("--read-object", "--type", "cert", "--id", "00", "-o", str(out), login=False)
        self.assertEqual(out.read_bytes(), stored_der(self.containers()[0]))

    def test_rsa_signature_verifies_against_the_certificate_key(self):
        data = b"message signed on the token"
        signature = self.sign_with_tool("00", data)
        self.assertEqual(len(signature), 256)
        self.verify_rsa(self.certificate_pem(stored_der(self.containers()[0])), data, signature)


class WriteTests:
    """Certificate writing and RSA key-pair generation; NEW_NAME_LENGTH is
    the length of the names the family gives new containers."""

    def test_write_certificate_into_a_container(self):
        der = self.new_certificate("/C=KZ/ST=Astana/L=Astana/O=Writer/OU=Unit/CN=Written")
        self.tool("--write-object", str(der), "--type", "cert", "--id", "01")
        back = self.tmp / "back.der"
        self.tool("--read-object", "--type", "cert", "--id", "01", "-o", str(back), login=False)
        self.assertEqual(back.read_bytes(), der.read_bytes())
        gost = self.containers()[1]
        self.assertEqual(stored_der(gost), der.read_bytes())
        self.assertIsNotNone(gost["gost"])  # the keys of the container stay

    def test_generate_rsa_key_pair_and_sign_with_it(self):
        before = {c["name"] for c in self.containers()}
        self.tool("--keypairgen", "--key-type", "rsa:2048")
        new = [c for c in self.containers() if c["name"] not in before]
        self.assertEqual(len(new), 1)
        self.check_new_name(new[0]["name"])
        index = [c["name"] for c in self.containers()].index(new[0]["name"])
        self.assertIn(new[0]["name"].hex().upper(), self.listing())

        data = b"signed by a generated key"
        self.verify_rsa(self.public_pem(new[0]["rsa"]), data, self.sign_with_tool(f"{index:02x}", data))


class DeleteTests:
    def test_delete_removes_the_whole_container(self):
        self.tool("--delete-object", "--type", "cert", "--id", "00")
        self.assertEqual([c["name"] for c in self.containers()], [self.GOST_NAME])
        out = self.listing()
        self.assertNotIn("Certificate Object", out)
        self.assertNotIn("RSA", out)
        self.assertIn("ID:         00", out)  # the GOST keys move to index 0


class PinTests:
    def test_change_pin(self):
        self.change_pin(PIN, "87654321")
        self.assertEqual(card_state(self.stack)["pin"], b"87654321")
        self.assertIn("Private Key Object", self.tool("-O", pin="87654321").stdout)
        r = self.tool("-O", check=False)
        self.assertIn("CKR_PIN_INCORRECT", r.stdout + r.stderr)


class GostTests:
    """GOST key generation and signing with the vendor mechanism codes,
    which pkcs11-tool cannot drive."""

    def test_gost_key_pair_and_signature_in_the_card_byte_order(self):
        lib = self.p11()
        lib.getSlotList()
        session = lib.openSession(int(self.SLOT), CKF_SERIAL_SESSION | CKF_RW_SESSION)
        try:
            session.login(PIN)
            before = {c["name"] for c in self.containers()}
            pub, priv = session.generateKeyPair([], [], PyKCS11.Mechanism(CKM_VORT_GOST_KEY_PAIR_GEN, None))
            new = [c for c in self.containers() if c["name"] not in before]
            self.assertEqual(len(new), 1)
            self.check_new_name(new[0]["name"])
            private = new[0]["gost"]

            attrs = session.getAttributeValue(priv, [CKA_CLASS, CKA_KEY_TYPE])
            self.assertEqual(attrs, [CKO_PRIVATE_KEY, CKK_VORT_GOST])
            attrs = session.getAttributeValue(pub, [CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE])
            self.assertEqual(attrs[:2], [CKO_PUBLIC_KEY, CKK_VORT_GOST])
            self.assertEqual(bytes(attrs[2]), gost_public(private))

            data = bytes(range(1, 33))
            signature = session.sign(priv, data, PyKCS11.Mechanism(CKM_VORT_GOST_SIGN, None))
            self.assertEqual(bytes(signature), gost_signature(private, data))
        finally:
            session.closeSession()


class PowerDownTests:
    """The next connection after pcscd powered the card down must select the
    applet again (for a PowerDownCase)."""

    def test_session_after_power_down_logs_in_and_lists(self):
        lib = self.p11()
        self.open_close_and_wait_for_power_down(lib)

        session = lib.openSession(int(self.SLOT))
        try:
            session.login(PIN)
            objects = session.findObjects()
            self.assertEqual(len(objects), 5)
            cert = session.findObjects([(CKA_CLASS, CKO_CERTIFICATE)])[0]
            der = bytes(session.getAttributeValue(cert, [CKA_VALUE])[0])
            self.assertEqual(der, stored_der(self.containers()[0]))
            key = session.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_ID, (0x01,))])[0]
            data = b"after the power-down"
            signature = session.sign(key, data, PyKCS11.Mechanism(CKM_VORT_GOST_SIGN, None))
            self.assertEqual(bytes(signature), gost_signature(self.containers()[1]["gost"], data))
        finally:
            session.closeSession()
