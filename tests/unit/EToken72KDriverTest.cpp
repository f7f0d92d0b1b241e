// eToken 72K driver through the function table: applet selection, login,
// logout, enumeration, PIN change, deletion and random bytes.
#include <cstring>

#include "EToken72KFixture.h"

namespace et72k {
namespace {

using ET72KDriverTest = ET72KTest;

std::vector<Sent> enumeration(const std::vector<Bytes> &names) {
    std::vector<Sent> out{{kCount, 4}};
    for (size_t i = 0; i < names.size(); ++i) {
        out.push_back({nameCmd(uint8_t(i)), 258});
        for (uint8_t t = 0; t < 4; ++t) out.push_back({probeCmd(names[i], t), 258});
    }
    return out;
}

const std::vector<Sent> kSelection{{kSelect, 4}, {kInitVars, 4}, {kSerial, 23}};

TEST_F(ET72KDriverTest, OpenSelectsTheAppletAndEnumeratesOnly) {
    CK_SESSION_HANDLE h = open();
    std::vector<Sent> expected = kSelection;
    for (auto &s : enumeration({containerName(0), containerName(1)})) expected.push_back(s);
    EXPECT_EQ(sent(), expected);
    EXPECT_TRUE(debuglog::contains("EToken72K ObjectsInit CKR_OK"));

    // Already selected on this connection: a rebuild sends the count, the
    // names and the probes and nothing else.
    refresh();
    clearLog();
    findAll(h);
    EXPECT_EQ(sent(), enumeration({containerName(0), containerName(1)}));
}

TEST_F(ET72KDriverTest, RecordsFollowTheContainerOrder) {
    CK_SESSION_HANDLE h = open();
    ASSERT_EQ(ulObjCount, 5u);
    const struct {
        CK_OBJECT_CLASS cls;
        CK_BBOOL priv;
        CK_KEY_TYPE key;
        uint8_t id;
    } want[] = {{CKO_CERTIFICATE, 0, 0, 0},
                {CKO_PUBLIC_KEY, 0, CKK_RSA, 0},
                {CKO_PRIVATE_KEY, 1, CKK_RSA, 0},
                {CKO_PRIVATE_KEY, 1, CKK_VORT_GOST, 1},
                {CKO_PUBLIC_KEY, 0, CKK_VORT_GOST, 1}};
    for (CK_OBJECT_HANDLE o = 1; o <= 5; ++o) {
        SCOPED_TRACE(o);
        const auto &w = want[o - 1];
        EXPECT_EQ(object(o).hObject, o);
        EXPECT_EQ(object(o).tokenType, CK_ULONG(TOKEN_TYPE_ET72K));
        EXPECT_EQ(object(o).objClass, w.cls);
        EXPECT_EQ(object(o).bPrivate, w.priv);
        EXPECT_EQ(attribute(h, o, CKA_ID), Bytes{w.id});
        const Bytes &name = containerName(w.id);
        EXPECT_EQ(object(o).nameLen, name.size());
        EXPECT_EQ(Bytes(object(o).name, object(o).name + name.size()), name);
        if (w.cls != CKO_CERTIFICATE) {
            EXPECT_EQ(attribute(h, o, CKA_KEY_TYPE).size(), sizeof(CK_KEY_TYPE));
        }
        if (w.cls == CKO_PUBLIC_KEY) {
            EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(o).keyType, w.key);
        }
        if (w.cls == CKO_PRIVATE_KEY) {
            EXPECT_EQ(attrs<VORT_PRIVKEY_ATTRS>(o).keyType, w.key);
        }
    }
    // "GOSTKEY-0001" in upper-case hexadecimal.
    EXPECT_STREQ(object(kGostPub).label, "474F53544B45592D30303031");
    EXPECT_EQ(attribute(h, kGostPub, CKA_LABEL), Bytes(object(kGostPub).label, object(kGostPub).label + 24));
}

TEST_F(ET72KDriverTest, TableHoldsAllFiveKindsOfOneContainer) {
    card->containers().clear();
    auto &full = card->addContainer({0x41, 0x42});
    EToken72KSim::giveGostPair(full);
    EToken72KSim::giveTestRsaKey(full);
    EToken72KSim::giveCertificate(full, EToken72KSim::testCertificate());
    open();
    ASSERT_EQ(ulObjCount, 5u);
    const CK_OBJECT_CLASS order[] = {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_PUBLIC_KEY,
                                     CKO_PRIVATE_KEY};
    for (CK_OBJECT_HANDLE o = 1; o <= 5; ++o) {
        EXPECT_EQ(object(o).objClass, order[o - 1]);
        EXPECT_STREQ(object(o).label, "4142");
    }
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(2).keyType, CKK_VORT_GOST);
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(4).keyType, CK_KEY_TYPE(CKK_RSA));
}

TEST_F(ET72KDriverTest, EmptyContainersAndOverlongNamesAddNoRecords) {
    card->containers().clear();
    card->addContainer({0x01});                                   // index 0: empty
    EToken72KSim::giveGostPair(card->addContainer(Bytes(21, 0x22)));  // index 1: name too long
    EToken72KSim::giveGostPair(card->addContainer(Bytes(20, 0x33)));  // index 2: longest name
    open();
    ASSERT_EQ(ulObjCount, 2u);
    EXPECT_EQ(object(1).id[0], 2);
    EXPECT_EQ(object(1).nameLen, 20u);
    EXPECT_EQ(std::strlen(object(1).label), 40u);
    EXPECT_TRUE(debuglog::anyContains("EToken72K ObjectsInit container name too long"));
    // No probe goes out for the long name.
    for (auto &c : commands()) EXPECT_FALSE(startsWith(c, {0x80, 0x12, 0x44, 0x00, 25}));
}

TEST_F(ET72KDriverTest, ProbeAnswersThatMeanAbsent) {
    card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
        if (c == probeCmd(containerName(0), 2)) return Bytes{0x01, 0x90, 0x00};  // data: absent
        if (c == probeCmd(containerName(0), 3)) return sw(0x6A82);               // unexpected
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = open();
    EXPECT_NE(h, 0u);
    EXPECT_EQ(ulObjCount, 2u);  // the GOST pair only
    EXPECT_TRUE(debuglog::contains("EToken72K ObjectsInit APDU check object type error "));
    EXPECT_TRUE(debuglog::contains("EToken72K ObjectsInit CKR_OK"));
}

TEST_F(ET72KDriverTest, EmptyTokenFreesTheTable) {
    open();
    ASSERT_EQ(ulObjCount, 5u);
    card->containers().clear();
    refresh();
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(ulObjCount, 0u);
    EXPECT_EQ(VORTObj, nullptr);
    EXPECT_TRUE(debuglog::contains("EToken72K ObjectsInit objects count = 0"));
    EXPECT_TRUE(findAll(h).empty());
}

TEST_F(ET72KDriverTest, NoMoreContainersThanOneIndexByteAddresses) {
    card->containers().clear();
    for (unsigned i = 0; i < 257; ++i) card->addContainer({uint8_t(1 + i / 255), uint8_t(1 + i % 255)});
    EToken72KSim::giveGostPair(card->containers()[255]);
    EToken72KSim::giveGostPair(card->containers()[256]);
    open();
    EXPECT_EQ(ulObjCount, 2u);  // the 257th container cannot be named by a one-byte index
    EXPECT_EQ(object(1).id[0], 255);
    size_t names = 0;
    for (auto &c : commands()) names += startsWith(c, {0x80, 0x12, 0x21, 0x00});
    EXPECT_EQ(names, 256u);
}

// Each command of the enumeration failing: the result and what stays.
TEST_F(ET72KDriverTest, EnumerationFailures) {
    CK_SESSION_HANDLE h = open();
    ASSERT_EQ(ulObjCount, 5u);
    const VORT_OBJECT *before = VORTObj;

    refresh();
    failCommand(1, 0x6F00);  // count
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_TRUE(debuglog::contains("EToken72K ObjectsInit APDU get objects count error "));
    EXPECT_EQ(VORTObj, before);  // the previous table stays
    EXPECT_EQ(ulObjCount, 5u);

    failCommand(7, 0x6F00);  // name of the second container
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_TRUE(debuglog::contains("EToken72K ObjectsInit APDU get object name error "));
    EXPECT_EQ(ulObjCount, 3u);  // the first container's records

    // Still stale: the next search enumerates again.
    clearLog();
    EXPECT_EQ(findAll(h).size(), 5u);
    EXPECT_EQ(traffic(), 11u);

    // A count reply without data is no count.
    refresh();
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (c == kCount) return sw(0x9000);
        return std::nullopt;
    };
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(ulObjCount, 5u);
}

TEST_F(ET72KDriverTest, FailedSelectionLeavesTheAppletUnselected) {
    failCommand(1, 0x6A82);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(openRv(h), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("EToken72K select applet APDU error"));
    EXPECT_EQ(sent(), (std::vector<Sent>{{kSelect, 4}, {kCount, 4}}));

    // Init vars failing: the enumeration goes on, the flag stays clear and
    // the next login selects again.
    clearLog();
    failCommand(2, 0x6F00);
    ASSERT_EQ(openRv(h), CKR_OK);
    EXPECT_TRUE(debuglog::contains("EToken72K init vars APDU error"));
    EXPECT_FALSE(VORTSessions[h].bAppletSelected);
    clearLog();
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(commands().front(), kSelect);
}

TEST_F(ET72KDriverTest, SerialShownInTokenInfo) {
    CK_TOKEN_INFO info;
    open();
    ASSERT_EQ(p11->C_GetTokenInfo(kSlot, &info), CKR_OK);
    EXPECT_EQ(tokenSNLen, 12);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.serialNumber), 12), "ET72K0001234");

    // No 00 00 pair in the reply: at most 16 bytes are kept.
    card->setSerial(Bytes(21, 'S'));
    CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(tokenSNLen, 16);
    ASSERT_EQ(p11->C_GetTokenInfo(kSlot, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.serialNumber), 16), std::string(16, 'S'));

    // A failing serial read keeps no serial, the selection still succeeds.
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    failCommand(3, 0x6D00);
    EXPECT_EQ(login(h), CKR_OK);
    EXPECT_EQ(tokenSNLen, 0);
}

TEST_F(ET72KDriverTest, LoginSendsThePinWhole) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    EXPECT_EQ(login(h), CKR_OK);
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0], apdu({0x80, 0x10, 0x20, 0x00}, Bytes(kPin.begin(), kPin.end())));
    EXPECT_TRUE(card->loggedIn());
    EXPECT_TRUE(debuglog::contains("EToken72K Login CKR_OK"));
    for (auto &l : debuglog::lines()) EXPECT_EQ(l.text.find(kPin), std::string::npos);
}

TEST_F(ET72KDriverTest, LoginResults) {
    const struct {
        uint16_t status;
        CK_RV rv;
        const char *text;
    } cases[] = {
        {0x6413, CKR_PIN_INCORRECT, "EToken72K Login CKR_PIN_INCORRECT "},
        {0x6983, CKR_PIN_LOCKED, "EToken72K Login CKR_PIN_LOCKED "},
        {0x6A80, CKR_FUNCTION_FAILED, "EToken72K Login CKR_FUNCTION_FAILED "},
        {0x6700, CKR_FUNCTION_FAILED, "EToken72K Login CKR_FUNCTION_FAILED "},
    };
    CK_SESSION_HANDLE h = open();
    for (auto &c : cases) {
        SCOPED_TRACE(c.status);
        debuglog::clear();
        failCommand(1, c.status);
        EXPECT_EQ(login(h), c.rv);
        EXPECT_TRUE(debuglog::contains(c.text));
        CK_SESSION_INFO info;
        ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(info.ulDeviceError, c.status);
    }
    fakepcsc::failCall(fakepcsc::Call::Transmit, SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(login(h), CKR_DEVICE_ERROR);
    EXPECT_TRUE(debuglog::contains("EToken72K Login CKR_DEVICE_ERROR "));
    EXPECT_EQ(login(h), CKR_OK);
}

TEST_F(ET72KDriverTest, WrongPinsCountDownToLocked) {
    CK_SESSION_HANDLE h = open();
    for (unsigned i = 0; i < EToken72KSim::kMaxRetries; ++i) EXPECT_EQ(login(h, "87654321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(h), CKR_PIN_LOCKED);
    EXPECT_EQ(card->retriesLeft(), 0u);
}

TEST_F(ET72KDriverTest, PinTooLongForOneCommand) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    EXPECT_EQ(login(h, std::string(256, '1')), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(login(h, std::string(255, '1')), CKR_PIN_INCORRECT);
    EXPECT_EQ(commands().back().size(), 260u);
}

TEST_F(ET72KDriverTest, LogoutEndsTheCardLoginAndForcesASelection) {
    CK_SESSION_HANDLE h = openLoggedIn();
    clearLog();
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    EXPECT_EQ(sent(), (std::vector<Sent>{{kInitVars, 4}}));
    EXPECT_FALSE(card->loggedIn());
    EXPECT_TRUE(debuglog::contains("EToken72K Logout CKR_OK"));
    clearLog();
    ASSERT_EQ(login(h), CKR_OK);
    ASSERT_EQ(commands().size(), 4u);
    EXPECT_EQ(commands()[0], kSelect);
}

TEST_F(ET72KDriverTest, FailedLogoutKeepsSelection) {
    CK_SESSION_HANDLE h = openLoggedIn();
    failCommand(1, 0x6F00);
    EXPECT_EQ(p11->C_Logout(h), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("EToken72K Logout error"));
    failCommand(1, 0x6F00);
    EXPECT_EQ(fLogoutET72K(&stVORTTokens, h), CK_RV(0x6F00));  // the raw status
    EXPECT_TRUE(VORTSessions[h].bAppletSelected);
    EXPECT_TRUE(card->loggedIn());
}

// pcscd powers an idle card down after its last connection ends; the next
// connection must select the applet again.
TEST_F(ET72KDriverTest, NewConnectionSelectsTheAppletAgain) {
    CK_SESSION_HANDLE first = openLoggedIn();
    ASSERT_EQ(p11->C_CloseSession(first), CKR_OK);
    fakepcsc::powerCycle(reader);
    ASSERT_FALSE(card->appletSelected());

    clearLog();
    CK_SESSION_HANDLE h = open();  // table not stale: no card traffic
    EXPECT_EQ(traffic(), 0u);
    ASSERT_EQ(login(h), CKR_OK);
    Bytes verify = apdu({0x80, 0x10, 0x20, 0x00}, Bytes(kPin.begin(), kPin.end()));
    EXPECT_EQ(commands(), (std::vector<Bytes>{kSelect, kInitVars, kSerial, verify}));
    refresh();
    EXPECT_EQ(findAll(h).size(), 5u);

    // The same connection stays selected.
    refresh();
    clearLog();
    findAll(h);
    EXPECT_EQ(commands().front(), kCount);
}

TEST_F(ET72KDriverTest, SessionAfterPowerDownEnumerates) {
    open();
    fakepcsc::powerCycle(reader);
    refresh();
    clearLog();
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(commands().front(), kSelect);
    EXPECT_EQ(findAll(h).size(), 5u);
}

TEST_F(ET72KDriverTest, ChangePin) {
    CK_SESSION_HANDLE h = open();
    std::string oldPin = kPin, newPin = "new-pin-99";
    auto setPin = [&](std::string o, std::string n) {
        return p11->C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(o.data()), CK_ULONG(o.size()),
                             reinterpret_cast<CK_UTF8CHAR_PTR>(n.data()), CK_ULONG(n.size()));
    };
    clearLog();
    debuglog::clear();
    ASSERT_EQ(setPin(oldPin, newPin), CKR_OK);
    Bytes data{uint8_t(oldPin.size()), uint8_t(newPin.size())};
    data.insert(data.end(), oldPin.begin(), oldPin.end());
    data.insert(data.end(), newPin.begin(), newPin.end());
    EXPECT_EQ(sent(), (std::vector<Sent>{{apdu({0x80, 0x10, 0x10, 0x00}, data), 2}}));
    EXPECT_EQ(card->pin(), newPin);
    for (auto &l : debuglog::lines()) {
        EXPECT_EQ(l.text.rfind("EToken72K", 0), std::string::npos) << l.text;  // success logs nothing
        EXPECT_EQ(l.text.find(oldPin), std::string::npos);
    }

    EXPECT_EQ(setPin(oldPin, newPin), CKR_PIN_INCORRECT);
    EXPECT_TRUE(debuglog::contains("EToken72K SetPin CKR_PIN_INCORRECT "));
    failCommand(1, 0x6A80);
    EXPECT_EQ(setPin(newPin, oldPin), CKR_GENERAL_ERROR);
    EXPECT_TRUE(debuglog::contains("EToken72K SetPin Login CKR_GENERAL_ERROR"));
    EXPECT_TRUE(debuglog::contains("EToken72K SetPin Login error: "));

    clearLog();
    EXPECT_EQ(setPin(std::string(127, '1'), std::string(127, '2')), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(setPin(std::string(126, '1'), std::string(127, '2')), CKR_PIN_INCORRECT);
    EXPECT_EQ(commands().back().size(), 260u);
}

TEST_F(ET72KDriverTest, DeleteRemovesTheWholeContainer) {
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes name = containerName(0);
    clearLog();
    ASSERT_EQ(p11->C_DestroyObject(h, kCert), CKR_OK);
    EXPECT_EQ(sent().front(), (Sent{apdu({0x80, 0x12, 0x30, 0x00}, named(name)), 2}));
    EXPECT_TRUE(debuglog::contains("EToken72K DestroyObject CKR_OK"));
    ASSERT_EQ(card->containers().size(), 1u);
    ASSERT_EQ(ulObjCount, 2u);  // the GOST pair, rebuilt
    EXPECT_EQ(object(1).objClass, CKO_PRIVATE_KEY);
    EXPECT_EQ(object(1).id[0], 0);

    failCommand(1, 0x6A82);
    EXPECT_EQ(p11->C_DestroyObject(h, 1), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("EToken72K DestroyObject APDU error "));
    EXPECT_EQ(ulObjCount, 2u);
}

TEST_F(ET72KDriverTest, RandomIsRefusedWithoutTraffic) {
    CK_SESSION_HANDLE h = openLoggedIn();
    clearLog();
    CK_BYTE buf[8];
    EXPECT_EQ(p11->C_GenerateRandom(h, buf, sizeof buf), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_TRUE(debuglog::contains("EToken72K GenerateRandom CKR_FUNCTION_NOT_SUPPORTED"));
}

}  // namespace
}  // namespace et72k
