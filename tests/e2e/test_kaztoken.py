"""The KAZTOKEN family through pkcs11-tool and PyKCS11 on the shipped
module, a real pcscd and the simulator behind a vpcd reader, on T=1
(kaztoken) and on T=0 (kaztoken2)."""

import hashlib
import statistics
import time
import zlib
from pathlib import Path

import PyKCS11
from PyKCS11 import (CKA_CLASS, CKA_ID, CKA_KEY_TYPE, CKA_LABEL, CKA_VALUE, CKF_RW_SESSION, CKF_SERIAL_SESSION,
                     CKO_PRIVATE_KEY, CKO_PUBLIC_KEY)

from e2ecase import CKK_VORT_GOST, CKM_VORT_GOST_KEY_PAIR_GEN, CKM_VORT_GOST_SIGN, TokenCase, report

SLOT = "1"
PIN = "12345678"
RSA_LABEL = "5f2c0e9a7b3d41c8a6e0f1d2b3c4a5e6"
GOST_LABEL = "9a8b7c6d5e4f30211203f4e5d6c7b8a9"
PUBLIC, PRIVATE, CERTIFICATE = "6001", "6002", "6004"


class Token:
    """The simulator's saved token: the PIN and every file by its path
    ("1000100060040001": the certificate of container 1)."""

    def __init__(self, state_file):
        self.files = {}
        for line in Path(state_file).read_text().splitlines():
            words = line.split()
            if words[0] == "pin":
                self.pin = bytes.fromhex(words[1]).decode()
            elif words[0] == "ef":
                self.files[words[1]] = b"" if words[3] == "-" else bytes.fromhex(words[3])

    def container_file(self, directory, cid):
        return self.files.get(f"10001000{directory}00{cid:02X}")

    def map_entries(self):
        image = self.files.get("100010101010", b"")[4:]
        return [(e[0], e[1:].decode()) for e in image.split(b"\0") if e]

    def certificate(self, cid):
        """The DER certificate of a container (stored as one gzip member)."""
        return zlib.decompress(self.container_file(CERTIFICATE, cid), 16 + zlib.MAX_WBITS)


def gost_public(private):
    return hashlib.sha512(b"kaztoken-gost-public" + private).digest()


def gost_signature(private, data):
    return hashlib.sha512(b"kaztoken-gost-sign" + private + data).digest()


class KazTokenCase(TokenCase):
    CARDS = {0: "kaztoken"}
    SLOT = SLOT
    PIN = PIN

    def token(self):
        return Token(self.stack.cards[0].state_file)

    def public_pem_of_key(self, cid):
        return self.public_pem(self.token().container_file(PRIVATE, cid))


class KazTokenReadTest(KazTokenCase):
    """Login, listing, certificate reading, RSA signing, random bytes."""

    def test_login_with_right_and_wrong_pin(self):
        self.assertIn("Private Key Object", self.listing())
        self.assert_login_refused("99999999", "CKR_PIN_INCORRECT")
        self.assertIn("Private Key Object", self.listing())

    def test_list_objects(self):
        out = self.listing()
        self.assertEqual(out.count(f"label:      {RSA_LABEL}"), 3)
        self.assertEqual(out.count(f"label:      {GOST_LABEL}"), 2)
        self.assertIn("Public Key Object; RSA 2048 bits", out)
        self.assertIn("Certificate Object; type = X.509 cert", out)
        self.assertIn("subject:    DN: C=KZ, ST=Astana, L=Astana, O=Test Org, OU=Test Unit, CN=Test KAZTOKEN", out)
        self.assertEqual(out.count("ID:         01"), 3)
        self.assertEqual(out.count("ID:         02"), 2)

    def test_read_certificate_equals_the_stored_der(self):
        out = self.tmp / "cert.der"
        self.tool("--read-object", "--type", "cert", "--id", "01", "-o", str(out), login=False)
        self.assertEqual(out.read_bytes(), self.token().certificate(1))

    def test_rsa_signature_verifies_against_the_certificate_key(self):
        data = b"message signed on the KAZTOKEN"
        signature = self.sign_with_tool("01", data)
        self.assertEqual(len(signature), 256)
        self.verify_rsa(self.certificate_pem(self.token().certificate(1)), data, signature)

    def test_random_bytes_come_from_the_card(self):
        out = self.tmp / "random"
        self.tool("--generate-random", "16", "-o", str(out), login=False)
        self.assertEqual(len(out.read_bytes()), 16)
        lib = self.p11()
        lib.getSlotList()
        session = lib.openSession(int(SLOT))
        try:
            a, b = bytes(session.generateRandom(256)), bytes(session.generateRandom(256))
            self.assertEqual(len(a), 256)
            self.assertNotEqual(a, b)
            # Longer draws take several card commands.
            self.assertEqual(len(bytes(session.generateRandom(700))), 700)
        finally:
            session.closeSession()


    def test_enumeration_and_signature_latency(self):
        """C_OpenSession after a slot-list query reads the map and selects
        each container's files; an RSA signature is three commands."""
        lib = self.p11()
        opens, signs = [], []
        mechanism = PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS, None)
        for _ in range(20):
            lib.getSlotList()  # marks the object table for re-reading
            start = time.perf_counter()
            session = lib.openSession(int(SLOT))
            opens.append(time.perf_counter() - start)
            try:
                session.login(PIN)
                key = session.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_ID, (1,))])[0]
                start = time.perf_counter()
                session.sign(key, b"measured", mechanism)
                signs.append(time.perf_counter() - start)
            finally:
                session.closeSession()
        protocol = "T=0" if self.CARDS[0] == "kaztoken2" else "T=1"
        report(f"KAZTOKEN on {protocol}: C_OpenSession with enumeration median "
               f"{statistics.median(opens) * 1000:.2f} ms, RSA-2048 C_Sign median "
               f"{statistics.median(signs) * 1000:.2f} ms over 20 rounds")


class KazTokenT0ReadTest(KazTokenReadTest):
    """The same on the T=0 token: no Le beside command data, replies by GET RESPONSE."""
    CARDS = {0: "kaztoken2"}


class KazTokenWriteTest(KazTokenCase):
    """Certificate writing and RSA key-pair generation."""

    def test_write_certificate_into_a_container(self):
        der = self.new_certificate("/C=KZ/ST=Almaty/L=Almaty/O=Writer/OU=Unit/CN=Written")
        self.tool("--write-object", str(der), "--type", "cert", "--id", "02")
        self.assertEqual(self.token().certificate(2), der.read_bytes())
        self.assertIsNotNone(self.token().container_file(PRIVATE, 2))  # the keys of the container stay
        back = self.tmp / "back.der"
        self.tool("--read-object", "--type", "cert", "--id", "02", "-o", str(back), login=False)
        self.assertEqual(back.read_bytes(), der.read_bytes())
        self.assertIn("CN=Written", self.listing())

    def test_generate_rsa_key_pair_and_sign_with_it(self):
        self.tool("--keypairgen", "--key-type", "rsa:2048")
        entries = self.token().map_entries()
        self.assertEqual(len(entries), 3)
        cid, label = entries[-1]
        self.assertEqual(cid, 3)
        self.assertRegex(label, "^[0-9a-f]{32}$")
        self.assertEqual(self.listing().count(f"label:      {label}"), 2)
        data = b"signed by a generated key"
        self.verify_rsa(self.public_pem_of_key(3), data, self.sign_with_tool("03", data))


class KazTokenT0WriteTest(KazTokenWriteTest):
    CARDS = {0: "kaztoken2"}


class KazTokenDeleteTest(KazTokenCase):
    def test_delete_removes_the_whole_container(self):
        self.tool("--delete-object", "--type", "cert", "--id", "01")
        token = self.token()
        self.assertEqual(token.map_entries(), [(2, GOST_LABEL)])
        for directory in (PUBLIC, PRIVATE, CERTIFICATE):
            self.assertIsNone(token.container_file(directory, 1))
        out = self.listing()
        self.assertNotIn("Certificate Object", out)
        self.assertNotIn(RSA_LABEL, out)
        self.assertEqual(out.count(f"label:      {GOST_LABEL}"), 2)


class KazTokenMapFaultTest(KazTokenCase):
    """A full card: the map file's CREATE FILE answers 6A 84 once, in a key
    generation and in a deletion. The module puts the previous map back,
    and the token lists every container as before."""

    # CREATE FILE of the map file (83 02 10 10), whatever its size.
    MAP_CREATE = "00E000001F621D820201008002????83021010"

    def fail_map_create_once(self):
        fault = Path(str(self.stack.cards[0].state_file) + ".fault")
        fault.write_text(f"{self.MAP_CREATE} 6A84\n")
        return fault

    def assert_listing_kept(self, action):
        before = self.listing()
        self.assertEqual(before.count(f"label:      {RSA_LABEL}"), 3)
        map_before = self.token().files["100010101010"]
        fault = self.fail_map_create_once()
        r = action()
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(fault.exists(), "the map's CREATE FILE was never refused")
        self.assertEqual(self.token().files["100010101010"], map_before)
        self.assertEqual(self.listing(), before)

    def test_key_generation_whose_map_create_fails(self):
        self.assert_listing_kept(lambda: self.tool("--keypairgen", "--key-type", "rsa:2048", check=False))

    def test_deletion_whose_map_create_fails(self):
        self.assert_listing_kept(
            lambda: self.tool("--delete-object", "--type", "cert", "--id", "01", check=False))


class KazTokenPinTest(KazTokenCase):
    def test_change_pin(self):
        self.change_pin(PIN, "87654321")
        self.assertEqual(self.token().pin, "87654321")
        self.assertIn("Private Key Object", self.tool("-O", pin="87654321").stdout)
        r = self.tool("-O", check=False)
        self.assertIn("CKR_PIN_INCORRECT", r.stdout + r.stderr)
        r = self.change_pin("87654321", "short", check=False)
        self.assertIn("CKR_PIN_LEN_RANGE", r.stdout + r.stderr)


class KazTokenGostTest(KazTokenCase):
    """GOST key generation and signing with the vendor mechanism codes,
    which pkcs11-tool cannot drive; the card takes the data and gives the
    signature in the host's byte order."""

    def gost_round(self):
        lib = self.p11()
        lib.getSlotList()
        session = lib.openSession(int(SLOT), CKF_SERIAL_SESSION | CKF_RW_SESSION)
        try:
            session.login(PIN)
            pub, priv = session.generateKeyPair([], [], PyKCS11.Mechanism(CKM_VORT_GOST_KEY_PAIR_GEN, None))
            cid, label = self.token().map_entries()[-1]
            private = self.token().container_file(PRIVATE, cid)
            self.assertEqual(len(private), 32)

            attrs = session.getAttributeValue(priv, [CKA_CLASS, CKA_KEY_TYPE, CKA_ID, CKA_LABEL])
            self.assertEqual(attrs[:2], [CKO_PRIVATE_KEY, CKK_VORT_GOST])
            self.assertEqual(bytes(attrs[2]), bytes([cid]))
            self.assertEqual(attrs[3].rstrip("\0"), label)
            attrs = session.getAttributeValue(pub, [CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE])
            self.assertEqual(attrs[:2], [CKO_PUBLIC_KEY, CKK_VORT_GOST])
            self.assertEqual(bytes(attrs[2]), gost_public(private))

            data = bytes(range(1, 33))
            signature = session.sign(priv, data, PyKCS11.Mechanism(CKM_VORT_GOST_SIGN, None))
            self.assertEqual(bytes(signature), gost_signature(private, data))
            # The standard token's GOST key signs too.
            key = session.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_ID, (2,))])[0]
            signature = session.sign(key, data[::-1], PyKCS11.Mechanism(CKM_VORT_GOST_SIGN, None))
            self.assertEqual(bytes(signature), gost_signature(self.token().container_file(PRIVATE, 2), data[::-1]))
        finally:
            session.closeSession()

    def test_gost_key_pair_and_signature(self):
        self.gost_round()


class KazTokenT0GostTest(KazTokenGostTest):
    CARDS = {0: "kaztoken2"}
