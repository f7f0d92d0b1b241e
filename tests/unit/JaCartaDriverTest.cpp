// JaCarta driver through the function table: applet selection, login,
// logout, enumeration, PIN change, deletion and random bytes.
#include <cstring>

#include "JaCartaFixture.h"

namespace jacarta {
namespace {

using JCDriverTest = JCTest;

const std::vector<Sent> kSelection{{kSelect, 4}, {kInitVars, 4}};

std::vector<Sent> operator+(std::vector<Sent> a, const std::vector<Sent> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool loggedWith(const std::string &prefix) {
    for (auto &l : debuglog::lines())
        if (l.text.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST_F(JCDriverTest, OpenSelectsTheAppletAndEnumeratesOnly) {
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(sent(), kSelection + enumeration({containerName(0), containerName(1)}));
    EXPECT_TRUE(debuglog::contains("JaCarta ObjectsInit CKR_OK"));
    EXPECT_EQ(loggedNumber("JaCarta ObjectsInit Objects Count = "), 5u);

    // Selected on this connection: a rebuild sends the enumeration alone.
    refresh();
    clearLog();
    findAll(h);
    EXPECT_EQ(sent(), enumeration({containerName(0), containerName(1)}));
}

TEST_F(JCDriverTest, RecordsFollowTheContainerOrder) {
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
        EXPECT_EQ(object(o).tokenType, CK_ULONG(TOKEN_TYPE_JC));
        EXPECT_EQ(object(o).objClass, w.cls);
        EXPECT_EQ(object(o).bPrivate, w.priv);
        EXPECT_EQ(attribute(h, o, CKA_ID), Bytes{w.id});
        // The whole name, its zero byte included.
        const Bytes &name = containerName(w.id);
        ASSERT_EQ(object(o).nameLen, 16u);
        EXPECT_EQ(Bytes(object(o).name, object(o).name + 16), name);
        if (w.cls == CKO_PUBLIC_KEY) {
            EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(o).keyType, w.key);
        } else if (w.cls == CKO_PRIVATE_KEY) {
            EXPECT_EQ(attrs<VORT_PRIVKEY_ATTRS>(o).keyType, w.key);
        }
    }
    // "JC-RSA", 00 01 .. 09 in upper-case hexadecimal.
    EXPECT_STREQ(object(kCert).label, "4A432D525341000102030405060708" "09");
    EXPECT_EQ(attribute(h, kRsaPriv, CKA_LABEL), Bytes(object(kCert).label, object(kCert).label + 32));
    // Values are read later, on demand.
    EXPECT_EQ(attrs<VORT_CERT_ATTRS>(kCert).valueLen, 0u);
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 0u);
}

TEST_F(JCDriverTest, TableHoldsAllFiveKindsOfOneContainer) {
    card->containers().clear();
    auto &full = card->addContainer({0x41, 0x42});
    JaCartaSim::giveGostPair(full);
    JaCartaSim::giveTestRsaKey(full);
    JaCartaSim::giveCertificate(full, JaCartaSim::testCertificate());
    open();
    ASSERT_EQ(ulObjCount, 5u);
    const CK_OBJECT_CLASS order[] = {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_PUBLIC_KEY,
                                     CKO_PRIVATE_KEY};
    for (CK_OBJECT_HANDLE o = 1; o <= 5; ++o) {
        EXPECT_EQ(object(o).objClass, order[o - 1]);
        EXPECT_STREQ(object(o).label, "4142");
    }
}

TEST_F(JCDriverTest, NamesBeyondTwentyBytesAreSkipped) {
    card->containers().clear();
    card->addContainer({0x01});                                      // index 0: empty
    JaCartaSim::giveGostPair(card->addContainer(Bytes(21, 0x22)));    // index 1: too long
    JaCartaSim::giveGostPair(card->addContainer(Bytes(1024, 0x44)));  // index 2: fills the reply
    JaCartaSim::giveGostPair(card->addContainer(Bytes(20, 0x00)));    // index 3: longest, all zero
    open();
    ASSERT_EQ(ulObjCount, 2u);
    EXPECT_EQ(object(1).id[0], 3);
    EXPECT_EQ(object(1).nameLen, 20u);
    EXPECT_EQ(std::string(object(1).label), std::string(40, '0'));
    size_t skipped = 0;
    for (auto &l : debuglog::lines()) {
        if (l.text != "JaCarta ObjectsInit container name too long, skipped: ") continue;
        EXPECT_TRUE(l.number == 21 || l.number == 1024);
        ++skipped;
    }
    EXPECT_EQ(skipped, 2u);
    for (auto &c : commands()) EXPECT_LE(c.size(), 5u + 24);  // no probe for a long name
}

TEST_F(JCDriverTest, ProbeAnswersThatMeanAbsent) {
    card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
        if (c == probeCmd(containerName(0), 2)) return sw(0x6419);
        if (c == probeCmd(containerName(0), 3)) return Bytes{0x01, 0x90, 0x00};  // data: absent
        if (c == probeCmd(containerName(1), 0)) return sw(0x6428);
        if (c == probeCmd(containerName(1), 1)) return sw(0x6A82);                // logged
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = open();
    EXPECT_NE(h, 0u);
    EXPECT_EQ(ulObjCount, 0u);
    size_t logged = 0;
    for (auto &l : debuglog::lines()) logged += l.text == "JaCarta ObjectsInit APDU check object type error ";
    EXPECT_EQ(logged, 1u);
    EXPECT_EQ(loggedNumber("JaCarta ObjectsInit APDU check object type error "), 0x6A82u);
    EXPECT_TRUE(debuglog::contains("JaCarta ObjectsInit CKR_OK"));
}

TEST_F(JCDriverTest, EmptyTokenFreesTheTable) {
    open();
    ASSERT_EQ(ulObjCount, 5u);
    card->containers().clear();
    refresh();
    debuglog::clear();
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(ulObjCount, 0u);
    EXPECT_EQ(VORTObj, nullptr);
    EXPECT_FALSE(loggedWith("JaCarta ObjectsInit"));
    EXPECT_TRUE(findAll(h).empty());
}

// The applet that cannot be selected ends the enumeration: the card is not
// asked for its containers and the previous table stays.
TEST_F(JCDriverTest, UnselectedAppletEndsTheEnumeration) {
    CK_SESSION_HANDLE h = 0;
    failCommand(1, 0x6A82);
    EXPECT_EQ(openRv(h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(sent(), (std::vector<Sent>{{kSelect, 4}}));
    EXPECT_TRUE(debuglog::contains("JaCarta select applet APDU error"));
    EXPECT_EQ(loggedNumber("JaCarta ObjectsInit select applet error "), 0x6A82u);

    ASSERT_EQ(openRv(h), CKR_OK);
    const VORT_OBJECT *before = VORTObj;
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    fakepcsc::powerCycle(reader);
    refresh();
    clearLog();
    failCommand(2, 0x6F00);  // the initialisation
    EXPECT_EQ(openRv(h), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("JaCarta init vars APDU error"));
    EXPECT_EQ(sent(), kSelection);
    EXPECT_EQ(VORTObj, before);
    EXPECT_EQ(ulObjCount, 5u);
}

// Each later command of the enumeration failing: the result and what stays.
TEST_F(JCDriverTest, EnumerationFailures) {
    CK_SESSION_HANDLE h = open();
    const VORT_OBJECT *before = VORTObj;

    refresh();
    failCommand(1, 0x6F00);  // count
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_TRUE(debuglog::contains("JaCarta ObjectsInit APDU get objects count error "));
    EXPECT_EQ(VORTObj, before);
    EXPECT_EQ(ulObjCount, 5u);

    failCommand(7, 0x6F00);  // name of the second container
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_TRUE(debuglog::contains("JaCarta ObjectsInit APDU get object name error "));
    EXPECT_EQ(ulObjCount, 3u);

    clearLog();  // still stale
    EXPECT_EQ(findAll(h).size(), 5u);
    EXPECT_EQ(traffic(), 11u);

    refresh();  // a count reply without data is no count
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (c == kCount) return Bytes{0x01, 0x90, 0x00};
        return std::nullopt;
    };
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
    EXPECT_EQ(ulObjCount, 5u);
}

TEST_F(JCDriverTest, LoginSendsThePinWhole) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    debuglog::clear();
    EXPECT_EQ(login(h), CKR_OK);
    // The capacity is the one the last probe left: a bare status word.
    EXPECT_EQ(sent(), (std::vector<Sent>{{verifyCmd(kPin), 2}}));
    EXPECT_TRUE(card->loggedIn());
    EXPECT_TRUE(debuglog::contains("JaCarta Login CKR_OK"));
    for (auto &l : debuglog::lines()) EXPECT_EQ(l.text.find(kPin), std::string::npos);
}

// Only 90 00 logs the user in.
TEST_F(JCDriverTest, LoginResults) {
    const struct {
        uint16_t status;
        CK_RV rv;
        const char *text;
    } cases[] = {
        {0x6413, CKR_PIN_INCORRECT, "JaCarta Login CKR_PIN_INCORRECT "},
        {0x6983, CKR_PIN_LOCKED, "JaCarta Login CKR_PIN_LOCKED "},
        {0x6A80, CKR_FUNCTION_FAILED, "JaCarta Login CKR_FUNCTION_FAILED "},
        {0x6D00, CKR_FUNCTION_FAILED, "JaCarta Login CKR_FUNCTION_FAILED "},
    };
    CK_SESSION_HANDLE h = open();
    for (auto &c : cases) {
        SCOPED_TRACE(c.status);
        debuglog::clear();
        failCommand(1, c.status);
        EXPECT_EQ(login(h), c.rv);
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_FALSE(debuglog::contains("JaCarta Login CKR_OK"));
        CK_SESSION_INFO info;
        ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    }
    fakepcsc::failCall(fakepcsc::Call::Transmit, SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(login(h), CKR_DEVICE_ERROR);
    EXPECT_TRUE(debuglog::contains("JaCarta Login CKR_DEVICE_ERROR "));
    EXPECT_EQ(login(h), CKR_OK);
}

TEST_F(JCDriverTest, WrongPinsCountDownToLocked) {
    CK_SESSION_HANDLE h = open();
    for (unsigned i = 0; i < JaCartaSim::kMaxRetries; ++i) EXPECT_EQ(login(h, "87654321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(h), CKR_PIN_LOCKED);
    EXPECT_EQ(card->retriesLeft(), 0u);
}

TEST_F(JCDriverTest, PinTooLongForOneCommand) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    EXPECT_EQ(login(h, std::string(256, '1')), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(debuglog::contains("JaCarta Login CKR_PIN_LEN_RANGE"));
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(login(h, std::string(255, '1')), CKR_PIN_INCORRECT);
    EXPECT_EQ(commands().back(), verifyCmd(std::string(255, '1')));
}

TEST_F(JCDriverTest, LogoutEndsTheCardLoginAndForcesASelection) {
    CK_SESSION_HANDLE h = openLoggedIn();
    clearLog();
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    EXPECT_EQ(sent(), (std::vector<Sent>{{kInitVars, 4}}));
    EXPECT_FALSE(card->loggedIn());
    EXPECT_TRUE(debuglog::contains("JaCarta Logout CKR_OK"));
    clearLog();
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(commands(), (std::vector<Bytes>{kSelect, kInitVars, verifyCmd(kPin)}));
}

TEST_F(JCDriverTest, FailedLogoutReturnsTheStatusAndKeepsSelection) {
    CK_SESSION_HANDLE h = openLoggedIn();
    debuglog::clear();
    failCommand(1, 0x6F00);
    EXPECT_EQ(fLogoutJC(&stVORTTokens, h), CK_RV(0x6F00));
    EXPECT_FALSE(loggedWith("JaCarta Logout"));
    EXPECT_TRUE(VORTSessions[h].bAppletSelected);
    EXPECT_TRUE(card->loggedIn());
}

// pcscd powers an idle card down after its last connection ends; the next
// connection selects the applet again.
TEST_F(JCDriverTest, NewConnectionSelectsTheAppletAgain) {
    CK_SESSION_HANDLE first = openLoggedIn();
    ASSERT_EQ(p11->C_CloseSession(first), CKR_OK);
    fakepcsc::powerCycle(reader);
    ASSERT_FALSE(card->appletSelected());

    clearLog();
    CK_SESSION_HANDLE h = open();  // table not stale: no card traffic
    EXPECT_EQ(traffic(), 0u);
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(commands(), (std::vector<Bytes>{kSelect, kInitVars, verifyCmd(kPin)}));
    refresh();
    EXPECT_EQ(findAll(h).size(), 5u);

    refresh();  // the same connection stays selected
    clearLog();
    findAll(h);
    EXPECT_EQ(commands().front(), kCount);
}

TEST_F(JCDriverTest, ChangePin) {
    CK_SESSION_HANDLE h = open();
    const std::string newPin = "new-pin-9";
    clearLog();
    debuglog::clear();
    ASSERT_EQ(setPin(h, kPin, newPin), CKR_OK);
    Bytes data = cat({{uint8_t(kPin.size()), uint8_t(newPin.size())}, pinBytes(kPin), pinBytes(newPin)});
    EXPECT_EQ(sent(), (std::vector<Sent>{{apdu({0x80, 0x10, 0x20, 0x00}, data), 2}}));
    EXPECT_EQ(card->pin(), newPin);
    EXPECT_FALSE(loggedWith("JaCarta"));  // no text for the PIN change
    for (auto &l : debuglog::lines()) EXPECT_EQ(l.text.find(kPin), std::string::npos);

    EXPECT_EQ(setPin(h, kPin, newPin), CKR_PIN_INCORRECT);
    failCommand(1, 0x6A80);
    EXPECT_EQ(setPin(h, newPin, kPin), CKR_GENERAL_ERROR);
    failCommand(1, 0x6983);
    EXPECT_EQ(setPin(h, newPin, kPin), CKR_GENERAL_ERROR);
    EXPECT_FALSE(loggedWith("JaCarta"));

    clearLog();
    EXPECT_EQ(setPin(h, std::string(127, '1'), std::string(127, '2')), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(setPin(h, std::string(126, '1'), std::string(127, '2')), CKR_PIN_INCORRECT);
    EXPECT_EQ(commands().back().size(), 5u + 255);
}

// The first command on a connection to a powered-down card: the applet is
// selected before the PIN change goes out.
TEST_F(JCDriverTest, ChangePinOnANewConnectionSelectsFirst) {
    ASSERT_EQ(p11->C_CloseSession(open()), CKR_OK);
    fakepcsc::powerCycle(reader);
    CK_SESSION_HANDLE h = open();
    clearLog();
    ASSERT_EQ(setPin(h, kPin, "87654321"), CKR_OK);
    auto c = commands();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], kSelect);
    EXPECT_TRUE(startsWith(c[2], {0x80, 0x10, 0x20, 0x00}));
    EXPECT_EQ(card->pin(), "87654321");
}

TEST_F(JCDriverTest, DeleteRemovesTheWholeContainer) {
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes name = containerName(0);
    clearLog();
    ASSERT_EQ(p11->C_DestroyObject(h, kCert), CKR_OK);
    EXPECT_EQ(sent().front(), (Sent{apdu({0x80, 0x12, 0x23, 0x00}, named(name)), 2}));
    EXPECT_EQ(sent().size(), 1 + enumeration({containerName(0)}).size());
    EXPECT_TRUE(debuglog::contains("JaCarta DestroyObject CKR_OK"));
    ASSERT_EQ(card->containers().size(), 1u);
    ASSERT_EQ(ulObjCount, 2u);  // the GOST pair, rebuilt at index 0
    EXPECT_EQ(object(1).objClass, CKO_PRIVATE_KEY);
    EXPECT_EQ(object(1).id[0], 0);

    failCommand(1, 0x6A82);
    EXPECT_EQ(p11->C_DestroyObject(h, 1), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("JaCarta DestroyObject APDU error "));
    EXPECT_EQ(card->containers().size(), 1u);
}

TEST_F(JCDriverTest, RandomBytesFromTheCard) {
    uint8_t next = 0;
    card->setRandomSource([&](size_t n) {
        Bytes b(n);
        for (auto &x : b) x = next++;
        return b;
    });
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes buf(256, 0xEE);
    clearLog();
    ASSERT_EQ(p11->C_GenerateRandom(h, buf.data(), 16), CKR_OK);
    EXPECT_EQ(sent(), (std::vector<Sent>{{randomCmd(16), 18}}));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(buf[16], 0xEE);
    EXPECT_TRUE(debuglog::contains("JaCarta GenerateRandom CKR_OK"));

    clearLog();
    ASSERT_EQ(p11->C_GenerateRandom(h, buf.data(), 256), CKR_OK);
    EXPECT_EQ(sent(), (std::vector<Sent>{{randomCmd(256), 258}}));
    EXPECT_EQ(buf[255], uint8_t(16 + 255));
}

TEST_F(JCDriverTest, RandomBytesRefused) {
    CK_SESSION_HANDLE h = open();
    Bytes buf(300, 0xEE);
    clearLog();
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 257), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(loggedNumber("JaCarta GenerateRandom error too big len "), 257u);

    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 8), CKR_USER_NOT_LOGGED_IN);  // the card's 64 14
    EXPECT_TRUE(debuglog::contains("JaCarta GenerateRandom CKR_USER_NOT_LOGGED_IN"));

    ASSERT_EQ(login(h), CKR_OK);
    failCommand(1, 0x6A80);
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 8), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("JaCarta GenerateRandom CKR_FUNCTION_FAILED"));

    // Fewer bytes than asked for: refused, the buffer untouched.
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (c == randomCmd(16)) return Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
        return std::nullopt;
    };
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 16), CKR_FUNCTION_FAILED);
    EXPECT_EQ(buf, Bytes(300, 0xEE));
}

}  // namespace
}  // namespace jacarta
