"""Hosts that look for a key before they log in: libp11's OpenSSL engine,
with a plain configuration (no FORCE_LOGIN), finds the identity card's
private key only after its login and signs with it."""

import re
import subprocess
from pathlib import Path

import test_idcard
from e2ecase import TokenCase, openssl
from harness import module_path

ENGINE_CONFIG = """openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = {engine}
MODULE_PATH = {module}
PIN = {pin}
init = 0
"""


def engine_path():
    """libp11's engine in OpenSSL's engines directory."""
    engines = re.search(r'ENGINESDIR: "([^"]+)"', openssl("version", "-e").stdout)
    return Path(engines.group(1)) / "pkcs11.so" if engines else None


class EngineSignTest(TokenCase):
    CARDS = {0: "idc"}
    SLOT, PIN = test_idcard.SLOT, test_idcard.PIN
    DATA = b"signed on the identity card through libp11's engine"

    def engine_openssl(self, *args):
        engine = engine_path()
        self.assertTrue(engine and engine.is_file(), f"libp11's engine is not installed ({engine})")
        config = self.write("engine.cnf", ENGINE_CONFIG.format(engine=engine, module=module_path(),
                                                               pin=self.PIN).encode())
        env = dict(self.stack.env, OPENSSL_CONF=config)
        r = subprocess.run(["openssl", *args], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, f"openssl {' '.join(args)}\n{r.stdout}{r.stderr}")
        return r

    def test_engine_signs_and_the_signature_verifies(self):
        signature = self.tmp / "engine.sig"
        self.engine_openssl("dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine",
                            "-sign", "pkcs11:id=%87;type=private", "-out", str(signature), self.write("data", self.DATA))
        self.assertEqual(len(signature.read_bytes()), 256)
        der = test_idcard.stored_der(test_idcard.card_state(self.stack)["sets"][0])
        r = openssl("dgst", "-sha256", "-verify", self.write("cert-pub.pem", self.certificate_pem(der)),
                    "-signature", str(signature), self.write("signed", self.DATA))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Verified OK", r.stdout)
