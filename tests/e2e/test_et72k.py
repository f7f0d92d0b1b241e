"""The eToken 72K family through pkcs11-tool and PyKCS11 on the shipped
module, a real pcscd and the simulator behind a vpcd reader."""

import PyKCS11

from applet import (AppletCase, DeleteTests, GostTests, PinTests, PowerDownCase, PowerDownTests, ReadTests,
                    WriteTests)

SLOT = "3"


class ET72KCase(AppletCase):
    CARDS = {0: "et72k"}
    SLOT = SLOT
    RSA_NAME = b"RSAKEY-00001"
    GOST_NAME = b"GOSTKEY-0001"
    SUBJECT_CN = "Test eToken"

    def check_new_name(self, name):
        """12 bytes, each 01 to FF."""
        self.assertEqual(len(name), 12)
        self.assertNotIn(0, name)


class ET72KReadTest(ReadTests, ET72KCase):
    """Login, listing, certificate reading, RSA signing, random bytes."""

    def test_random_bytes_are_refused(self):
        r = self.tool("--generate-random", "16", login=False, check=False)
        self.assertNotEqual(r.returncode, 0)
        lib = self.p11()
        lib.getSlotList()
        session = lib.openSession(int(SLOT))
        with self.assertRaises(PyKCS11.PyKCS11Error) as e:
            session.generateRandom(16)
        self.assertEqual(e.exception.value, PyKCS11.CKR_RANDOM_NO_RNG)
        session.closeSession()


class ET72KWriteTest(WriteTests, ET72KCase):
    pass


class ET72KDeleteTest(DeleteTests, ET72KCase):
    pass


class ET72KPinTest(PinTests, ET72KCase):
    pass


class ET72KGostTest(GostTests, ET72KCase):
    pass


class ET72KPowerDownTest(PowerDownTests, PowerDownCase, ET72KCase):
    pass
