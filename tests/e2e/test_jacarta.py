"""The JaCarta family through pkcs11-tool and PyKCS11 on the shipped module,
a real pcscd and the simulator behind a vpcd reader."""

import PyKCS11
from PyKCS11 import CKF_RW_SESSION, CKF_SERIAL_SESSION

from applet import (PIN, AppletCase, DeleteTests, GostTests, PinTests, PowerDownCase, PowerDownTests, ReadTests,
                    WriteTests)

SLOT = "2"


class JCCase(AppletCase):
    CARDS = {0: "jacarta"}
    SLOT = SLOT
    # The standard token's container names; the first holds a zero byte.
    RSA_NAME = b"JC-RSA" + bytes(range(10))
    GOST_NAME = b"JC-GOST" + bytes(range(0xA0, 0xA9))
    SUBJECT_CN = "Test JaCarta"

    def check_new_name(self, name):
        """16 bytes the card drew."""
        self.assertEqual(len(name), 16)


class JCReadTest(ReadTests, JCCase):
    """Login, listing, certificate reading, RSA signing, random bytes."""

    def test_random_bytes_from_the_card(self):
        out = self.tmp / "random"
        self.tool("--generate-random", "32", "-o", str(out))
        self.assertEqual(len(out.read_bytes()), 32)

        lib = self.p11()
        lib.getSlotList()
        session = lib.openSession(int(SLOT), CKF_SERIAL_SESSION | CKF_RW_SESSION)
        try:
            # The card gives random bytes only after its login.
            with self.assertRaises(PyKCS11.PyKCS11Error) as e:
                session.generateRandom(16)
            self.assertEqual(e.exception.value, PyKCS11.CKR_USER_NOT_LOGGED_IN)
            session.login(PIN)
            draws = [bytes(session.generateRandom(256)) for _ in range(2)]
            self.assertEqual([len(d) for d in draws], [256, 256])
            self.assertNotEqual(draws[0], draws[1])
            # Longer draws take several card commands.
            self.assertEqual(len(bytes(session.generateRandom(700))), 700)
        finally:
            session.closeSession()


class JCWriteTest(WriteTests, JCCase):
    pass


class JCDeleteTest(DeleteTests, JCCase):
    pass


class JCPinTest(PinTests, JCCase):
    pass


class JCGostTest(GostTests, JCCase):
    pass


class JCPowerDownTest(PowerDownTests, PowerDownCase, JCCase):
    pass
