"""Test case base: one private stack per test class, with the cards the
class lays out; skipped only where pcscd cannot run at all."""

import gc
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from clients import pykcs11
from harness import Stack, Unavailable, pkcs11_tool

# The vendor codes of GOST key generation and signing.
CKM_VORT_GOST_KEY_PAIR_GEN = 0x84B5A001
CKM_VORT_GOST_SIGN = 0x84B5A002
CKK_VORT_GOST = 0x84B5A001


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


def openssl(*args, **kw):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=30, **kw)


class TokenCase(StackCase):
    """A token family's flows in the clients: pkcs11-tool on the family's
    slot, a scratch directory per test, openssl to check signatures."""
    ENTRIES = 1  # the token in reader 0
    SLOT = None  # the family's slot ID, as text
    PIN = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The bridge saves the token once the card has been spoken to.
        pkcs11_tool(cls.stack, "--slot", cls.SLOT, "-O")

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="vort-e2e-files-"))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def tool(self, *args, login=True, pin=None, check=True):
        extra = ["--login", "--pin", pin or self.PIN] if login else []
        return pkcs11_tool(self.stack, "--slot", self.SLOT, *extra, *args, check=check)

    def listing(self, **kw):
        return self.tool("-O", **kw).stdout

    def assert_login_refused(self, pin, error):
        """A listing with this PIN (None: the right one) fails with the error."""
        r = self.tool("-O", pin=pin, check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(error, r.stdout + r.stderr)

    def change_pin(self, old, new, check=True):
        return self.tool("--change-pin", "--pin", old, "--new-pin", new, login=False, check=check)

    def write(self, name, data):
        """data in a scratch file; its path."""
        (self.tmp / name).write_bytes(data)
        return str(self.tmp / name)

    def sign_with_tool(self, key_id, data):
        out = self.tmp / "sig"
        self.tool("--sign", "--mechanism", "RSA-PKCS", "--id", key_id, "-i", self.write("in", data), "-o", str(out))
        return out.read_bytes()

    def verify_rsa(self, public_pem, data, signature):
        r = openssl("pkeyutl", "-verify", "-pubin", "-inkey", self.write("pub.pem", public_pem),
                    "-in", self.write("data", data), "-sigfile", self.write("sig.bin", signature))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Signature Verified Successfully", r.stdout)

    def certificate_pem(self, der):
        """The public key of a DER certificate, PEM."""
        return openssl("x509", "-inform", "der", "-in", self.write("cert.der", der), "-pubkey", "-noout").stdout.encode()

    def public_pem(self, key_der):
        """The public half of a DER key, PEM."""
        r = openssl("pkey", "-inform", "der", "-in", self.write("key.der", key_der), "-pubout")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.encode()

    def new_certificate(self, subject):
        """A fresh self-signed DER certificate in the scratch directory."""
        der = self.tmp / "new.der"
        r = openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(self.tmp / "k.pem"),
                    "-subj", subject, "-days", "30", "-outform", "der", "-out", str(der))
        self.assertEqual(r.returncode, 0, r.stderr)
        return der


def report(line):
    """Prints a measurement, and keeps it for scripts/test.sh to show."""
    print("\n" + line)
    path = os.environ.get("VORT_E2E_REPORT")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")
