// Identity card signing: the key set chosen by a security environment, the
// data sent as it is, the signature fetched on T=0 and handed out by the
// sign output rule; and what each failing step answers.
#include "IdCardFixture.h"

namespace idc {
namespace {

// A SHA-256 DigestInfo, as a host hands CKM_RSA_PKCS.
const Bytes kDigestInfo = cat({{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                0x01, 0x05, 0x00, 0x04, 0x20},
                               Bytes(32, 0xA5)});

class IdCardSignTest : public IdCardTest {
protected:
    // This overload hides the base class method of the same name, so the call has to be qualified
    // to reach it.
    CK_RV signInit(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) { return IdCardTest::signInit(h, CKM_RSA_PKCS, key); }
    // The default capacity exceeds the 256 signature bytes, so the length that comes back is the
    // driver's and not the buffer's. On failure the signature is emptied, which keeps the zero
    // filling from passing for a result.
    CK_RV sign(CK_SESSION_HANDLE h, const Bytes &data, Bytes &signature, CK_ULONG capacity = 512) {
        signature.assign(capacity, 0);
        CK_ULONG len = capacity;
        const CK_RV rv = p11->C_Sign(h, const_cast<CK_BYTE_PTR>(data.data()), CK_ULONG(data.size()),
                                     signature.data(), &len);
        signature.resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    static Trace signing(uint8_t ref, const Bytes &data) {
        // A 256-byte signature needs a single GET RESPONSE: fetch() loops only above 256, and 256
        // cast to one byte is 0, the Le value for 256.
        return Trace{{kSelectMaster, 2}, {kSelectKeyDir, 2}, {setEnvironment(ref), 2}, {authenticate(data), 258}} +
               fetch(256);
    }
};

TEST_F(IdCardSignTest, EachKeySetSignsWithItsOwnKey) {
    CK_SESSION_HANDLE h = openLoggedIn();
    for (size_t set = 0; set < 2; ++set) {
        SCOPED_TRACE(set);
        ASSERT_EQ(signInit(h, set ? kPriv2 : kPriv1), CKR_OK);
        clearLog();
        Bytes sig;
        ASSERT_EQ(sign(h, kDigestInfo, sig), CKR_OK);
        EXPECT_EQ(sent(), signing(keyReference(set), kDigestInfo));
        EXPECT_EQ(sig.size(), 256u);
        EXPECT_TRUE(sim::rsa::verify(IdCardSim::testKey(set), kDigestInfo, sig));
        // Checking against the other set's key shows that the key reference in the security
        // environment really selected the key.
        EXPECT_FALSE(sim::rsa::verify(IdCardSim::testKey(1 - set), kDigestInfo, sig));
    }
    EXPECT_FALSE(debuglog::anyContains("IDCard Sign"));
}

// The modulus is read with the table: a length query and a short buffer
// need no card, and the signature that follows is made once.
TEST_F(IdCardSignTest, LengthQueryAndShortBufferNeedNoCard) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, kPriv1), CKR_OK);
    const Bytes data{0x01, 0x02, 0x03};

    clearLog();
    CK_ULONG len = 0;
    ASSERT_EQ(p11->C_Sign(h, const_cast<CK_BYTE_PTR>(data.data()), 3, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 256u);
    Bytes sig(255);
    for (CK_ULONG small : {1ul, 127ul, 255ul}) {
        len = small;
        EXPECT_EQ(p11->C_Sign(h, const_cast<CK_BYTE_PTR>(data.data()), 3, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, 256u);
    }
    EXPECT_EQ(traffic(), 0u);

    ASSERT_EQ(sign(h, data, sig, 256), CKR_OK);  // still pending
    EXPECT_TRUE(sim::rsa::verify(IdCardSim::testKey(0), data, sig));
    EXPECT_EQ(sent(), signing(0x87, data));
}

TEST_F(IdCardSignTest, KeyDirectoryNotFoundGoesOn) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, kPriv2), CKR_OK);
    // The second command selects the key directory. Status 6A82 is passed over there, while 6A86
    // or 6F00 at the same step ends the signing with CKR_DEVICE_ERROR.
    failCommand(2, 0x6A82);
    Bytes sig;
    EXPECT_EQ(sign(h, kDigestInfo, sig), CKR_OK);
    EXPECT_TRUE(sim::rsa::verify(IdCardSim::testKey(1), kDigestInfo, sig));
}

TEST_F(IdCardSignTest, EachFailingStepHasItsResult) {
    const struct {
        unsigned command;  // 1 master file ... 5 GET RESPONSE
        uint16_t status;
        CK_RV rv;
        const char *text;
    } cases[] = {
        {1, 0x6A82, CKR_OK, nullptr},  // the master file's result is not looked at
        {2, 0x6A86, CKR_DEVICE_ERROR, "IDCard Sign 1 APDU error "},
        {2, 0x6F00, CKR_DEVICE_ERROR, "IDCard Sign 1 APDU error "},
        {3, 0x6A88, CKR_DEVICE_ERROR, "IDCard Sign 2 APDU error "},
        {4, 0x6982, CKR_USER_NOT_LOGGED_IN, "IDCard Sign 3 APDU error "},
        {5, 0x6F00, CKR_FUNCTION_FAILED, "IDCard Sign 3 APDU error "},
    };
    CK_SESSION_HANDLE h = openLoggedIn();
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << " " << std::hex << c.status);
        ASSERT_EQ(signInit(h, kPriv1), CKR_OK);
        debuglog::clear();
        failCommand(c.command, c.status);
        Bytes sig;
        EXPECT_EQ(sign(h, kDigestInfo, sig), c.rv);
        if (c.text) {
            EXPECT_TRUE(loggedWith(c.text, c.status));
        }
        if (c.rv == CKR_USER_NOT_LOGGED_IN) {
            ASSERT_EQ(login(h), CKR_OK);
        }
    }
}

TEST_F(IdCardSignTest, DataBeyondWhatOneCommandCarriesIsRefusedBeforeTheCard) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, kPriv1), CKR_OK);
    clearLog();
    Bytes sig;
    EXPECT_EQ(sign(h, Bytes(252, 0x11), sig), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(traffic(), 0u);
    // 251 bytes still go out whole, with Lc FB; this card's key takes at
    // most 245 and says so. Each failure ends the operation.
    ASSERT_EQ(signInit(h, kPriv1), CKR_OK);
    EXPECT_EQ(sign(h, Bytes(251, 0x11), sig), CKR_FUNCTION_FAILED);
    ASSERT_EQ(sent().size(), 4u);
    EXPECT_EQ(sent()[3], (Sent{authenticate(Bytes(251, 0x11)), 258}));
    ASSERT_EQ(signInit(h, kPriv1), CKR_OK);
    EXPECT_EQ(sign(h, Bytes(245, 0x11), sig), CKR_OK);
}

TEST_F(IdCardSignTest, EmptySignatureIsNoSignature) {
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (startsWith(c, {0x00, 0x88})) return sw(0x9000);
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, kPriv1), CKR_OK);
    Bytes sig;
    EXPECT_EQ(sign(h, kDigestInfo, sig), CKR_FUNCTION_FAILED);
}

TEST_F(IdCardSignTest, KeyGoneSinceSignInitNamesNoKeySet) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, kPriv2), CKR_OK);
    card->keySet(1).rsaKey.reset();
    reenumerate(h);
    ASSERT_EQ(ulObjCount, 4u);
    clearLog();
    Bytes sig;
    EXPECT_EQ(sign(h, kDigestInfo, sig), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(traffic(), 0u);

    // Still within the table but no longer an object: its handle went with it.
    IdCardSim::layOutStandard(*card);
    reenumerate(h);
    ASSERT_EQ(signInit(h, kPriv1), CKR_OK);
    card->keySet(0).rsaKey.reset();
    reenumerate(h);
    ASSERT_EQ(object(kPriv1).hObject, OBJECT_HANDLE_UNUSED);
    ASSERT_GT(ulObjCount, CK_ULONG(kPriv1));
    EXPECT_EQ(sign(h, kDigestInfo, sig), CKR_KEY_HANDLE_INVALID);
    EXPECT_TRUE(debuglog::contains("Sign CKR_KEY_HANDLE_INVALID"));
}

TEST_F(IdCardSignTest, NoSignatureWithoutLogin) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    EXPECT_EQ(signInit(h, kPriv1), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(traffic(), 0u);
}

// The login is the application's on the token: a session opened beside a
// logged-in one signs too, and a logout on any ends it for all. The card's
// reset for that logout is the module's own: the other connections go on.
TEST_F(IdCardSignTest, AfterLogoutNoSessionSignsWithoutThePin) {
    CK_SESSION_HANDLE user = openLoggedIn();
    CK_SESSION_HANDLE before = open();
    Bytes sig;
    ASSERT_EQ(signInit(user, kPriv1), CKR_OK);
    ASSERT_EQ(sign(user, kDigestInfo, sig), CKR_OK);
    ASSERT_EQ(signInit(before, kPriv1), CKR_OK);
    ASSERT_EQ(sign(before, kDigestInfo, sig), CKR_OK);

    ASSERT_EQ(p11->C_Logout(user), CKR_OK);
    ASSERT_FALSE(card->pinVerified());
    CK_SESSION_HANDLE fresh = open();
    clearLog();
    for (CK_SESSION_HANDLE s : {fresh, user, before}) EXPECT_EQ(signInit(s, kPriv1), CKR_USER_NOT_LOGGED_IN) << s;
    EXPECT_EQ(traffic(), 0u);
    // A connection made before the reset logs in and signs again.
    ASSERT_EQ(login(before), CKR_OK);
    ASSERT_EQ(signInit(before, kPriv1), CKR_OK);
    EXPECT_EQ(sign(before, kDigestInfo, sig), CKR_OK);
    EXPECT_TRUE(sim::rsa::verify(IdCardSim::testKey(0), kDigestInfo, sig));
}

// Another process resets the card: every session goes on, as not logged in.
TEST_F(IdCardSignTest, ResetByAnotherProcessEndsTheLogin) {
    CK_SESSION_HANDLE user = openLoggedIn(), other = open();
    fakepcsc::resetByOtherProcess(reader);
    Bytes sig;
    // Nothing goes to the card at the initialisation; the signature sees the reset.
    ASSERT_EQ(signInit(user, kPriv1), CKR_OK);
    EXPECT_EQ(sign(user, kDigestInfo, sig), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(signInit(other, kPriv1), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(state(other), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(p11->C_Logout(user), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(other), CKR_OK);
    EXPECT_EQ(state(user), CKS_RW_USER_FUNCTIONS);
    ASSERT_EQ(signInit(user, kPriv1), CKR_OK);
    EXPECT_EQ(sign(user, kDigestInfo, sig), CKR_OK);
    EXPECT_EQ(fakepcsc::heldTransactions(), 0u);
}

// Other mechanisms are turned down at signInit, so signing never starts with one.
TEST_F(IdCardSignTest, OnlyRsaPkcsIsTaken) {
    CK_SESSION_HANDLE h = openLoggedIn();
    CK_MECHANISM gost{CKM_VORT_GOST_SIGN, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(h, &gost, kPriv1), CKR_MECHANISM_INVALID);
    EXPECT_TRUE(debuglog::contains("IDCard SignInit CKR_MECHANISM_INVALID"));
}

// The signature is as long as the key set's modulus: a reply one byte
// short or long (fetched on T=0 in a chain of GET RESPONSE) is refused.
TEST_F(IdCardSignTest, SignatureOfAnotherLengthIsRefused) {
    CK_SESSION_HANDLE h = openLoggedIn();
    for (size_t length : {255u, 257u}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(signInit(h, kPriv1), CKR_OK);  // each failure ends the operation
        Bytes rest;
        auto announce = [](size_t n) { return sw(uint16_t(0x6100 | (std::min<size_t>(n, 256) & 0xFF))); };
        card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
            if (startsWith(c, {0x00, 0x88, 0x02, 0x00})) {
                rest = Bytes(length, 0x5A);
                return announce(length);
            }
            if (rest.empty() || !startsWith(c, {0x00, 0xC0})) return std::nullopt;
            const size_t n = std::min<size_t>(rest.size(), 256);
            Bytes part(rest.begin(), rest.begin() + long(n));
            rest.erase(rest.begin(), rest.begin() + long(n));
            return cat({part, rest.empty() ? sw(0x9000) : announce(rest.size())});
        };
        debuglog::clear();
        Bytes sig;
        EXPECT_EQ(sign(h, kDigestInfo, sig), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(loggedWith("IDCard Sign signature length error ", length));
    }
}

}  // namespace
}  // namespace idc
