// eToken 72K driver: GOST and RSA signing, key-pair generation.
#include <set>

#include "EToken72KFixture.h"

namespace et72k {
namespace {

class ET72KSignTest : public ET72KTest {
protected:
    const Bytes &gostKey() const { return *card->containers()[1].gostPrivate; }
};

TEST_F(ET72KSignTest, GostFailures) {
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes sig(64);
    for (unsigned n : {1u, 2u}) {
        ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);  // a failure ends the operation
        failCommand(n, 0x6A88);
        EXPECT_EQ(sign(h, {0x01}, sig), CKR_FUNCTION_FAILED);
    }
    EXPECT_TRUE(debuglog::contains("EToken72K Sign 1 APDU GOST error "));
    EXPECT_TRUE(debuglog::contains("EToken72K Sign 2 APDU GOST error "));
    EXPECT_TRUE(debuglog::contains("EToken72K Sign key handle "));
}

TEST_F(ET72KSignTest, RsaWithoutItsPublicKeyFails) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    Bytes sig(256);
    failCommand(1, 0x6A88);  // the public key header
    clearLog();
    EXPECT_EQ(sign(h, {0x01}, sig), CKR_FUNCTION_FAILED);
    EXPECT_EQ(traffic(), 1u);  // nothing uploaded

    // A key whose preceding record is not an RSA public key; a certificate is no key.
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kGostPriv), CKR_OK);
    clearLog();
    EXPECT_EQ(sign(h, {0x01}, sig), CKR_FUNCTION_FAILED);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(signInit(h, CKM_RSA_PKCS, kCert), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(ET72KSignTest, RsaFailures) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, kRsaPub), CKR_OK);
    Bytes sig(256);
    const struct {
        unsigned command;
        const char *text;
    } cases[] = {{1, "EToken72K Sign 1 APDU RSA error "},
                 {8, "EToken72K Sign 1 APDU RSA error "},
                 {9, "EToken72K Sign 2 APDU RSA error "},
                 {10, "EToken72K Sign 3 APDU RSA error "},
                 {17, "EToken72K Sign 3 APDU RSA error "}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);  // a failure ends the operation
        debuglog::clear();
        clearLog();
        failCommand(c.command, 0x6F00);
        EXPECT_EQ(sign(h, {0x01}, sig), CKR_FUNCTION_FAILED);
        EXPECT_EQ(traffic(), c.command);
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_TRUE(debuglog::contains("EToken72K Sign key handle "));
    }
}

// ------------------------------------------------------------ key pairs

class ET72KKeyPairTest : public ET72KSignTest {
protected:
    // Checks that the command ends in a 12-byte name, starting at the given offset, without a zero
    // byte. A failed ASSERT leaves just this helper; the calling test goes on.
    static void expectNewName(const Bytes &cmd, size_t at) {
        ASSERT_EQ(cmd.size(), at + 12);
        for (size_t i = at; i < cmd.size(); ++i) EXPECT_NE(cmd[i], 0);
    }
};

TEST_F(ET72KKeyPairTest, GostPairInANewContainer) {
    CK_SESSION_HANDLE h = openLoggedIn();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    clearLog();
    ASSERT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_OK);
    auto s = sent();
    ASSERT_FALSE(s.empty());
    // The length byte 0x0F is 15: three bytes ahead of the name and the 12 of the name itself,
    // which therefore starts at offset 8.
    EXPECT_TRUE(startsWith(s[0].command, {0x80, 0x11, 0x20, 0x00, 0x0F, 0x01, 0x00, 0x0C}));
    EXPECT_EQ(s[0].capacity, 34u);
    expectNewName(s[0].command, 8);
    Bytes name(s[0].command.begin() + 8, s[0].command.end());
    // One generation, one count, then five commands for each of the three containers, a name and
    // four probes: 17 in all. Selecting the applet again would add to this and would also end the
    // card's login.
    EXPECT_EQ(s.size(), 1u + 1 + 3 * 5);  // generation, then the enumeration alone
    EXPECT_EQ(s[1].command, kCount);

    EXPECT_TRUE(debuglog::contains("EToken72K GenerateKeyPair CKR_OK"));
    EXPECT_EQ(object(pub).nameLen, 12u);
    expectNewGostPair(h, pub, priv, name);
}

TEST_F(ET72KKeyPairTest, RsaPairSignsVerifiably) {
    CK_SESSION_HANDLE h = openLoggedIn();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    clearLog();
    ASSERT_EQ(generate(h, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv), CKR_OK);
    Bytes gen = commands()[0];
    // The length byte 0x11 is 17: five bytes ahead of the name and the 12 of the name, which
    // starts at offset 10.
    EXPECT_TRUE(startsWith(gen, {0x80, 0x11, 0x26, 0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x0C}));
    EXPECT_EQ(sent()[0].capacity, 4u);
    expectNewName(gen, 10);
    expectNewRsaPair(h, pub, priv, Bytes(gen.begin() + 10, gen.end()));
}

TEST_F(ET72KKeyPairTest, NamesDoNotRepeat) {
    CK_SESSION_HANDLE h = openLoggedIn();
    std::set<Bytes> names;
    for (int i = 0; i < 20; ++i) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        // Clearing the log makes commands()[0] this round's generation and not one from an earlier
        // round.
        clearLog();
        ASSERT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_OK);
        Bytes gen = commands()[0];
        names.insert(Bytes(gen.begin() + 8, gen.end()));
    }
    // A repeated name would make the set smaller than 20. The card then holds these 20 containers
    // and the two it started with.
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(card->containers().size(), 22u);
}

TEST_F(ET72KKeyPairTest, Failures) {
    CK_SESSION_HANDLE h = openLoggedIn();
    CK_OBJECT_HANDLE pub = 0x55, priv = 0x66;
    clearLog();
    EXPECT_EQ(generate(h, CKM_RSA_X9_31_KEY_PAIR_GEN, pub, priv), CKR_MECHANISM_INVALID);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_TRUE(debuglog::contains("EToken72K GenerateKeyPair CKR_MECHANISM_INVALID"));

    failCommand(1, 0x6414);
    EXPECT_EQ(generate(h, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(traffic(), 1u);  // no reload
    EXPECT_TRUE(debuglog::contains("EToken72K GenerateKeyPair CKR_USER_NOT_LOGGED_IN"));
    // The card said the login is gone: the next login verifies again.
    CK_SESSION_INFO info{};
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(login(h), CKR_OK);

    failCommand(1, 0x6A84);
    EXPECT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("EToken72K GenerateKeyPair CKR_FUNCTION_FAILED"));
    EXPECT_EQ(ulObjCount, 5u);

    failCommand(2, 0x6F00);  // the count of the reload
    EXPECT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_DEVICE_ERROR);
    EXPECT_EQ(pub, 0x55u);
    EXPECT_EQ(priv, 0x66u);
}

TEST_F(ET72KKeyPairTest, CardRefusesWithoutItsLogin) {
    CK_SESSION_HANDLE h = openLoggedIn();
    // Calling the driver directly goes round C_Logout, so the module still takes the session as
    // logged in. The refusal then has to come from the card's own status.
    ASSERT_EQ(fLogoutET72K(&stVORTTokens, h), CKR_OK);  // the card forgets, the session does not
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(card->containers().size(), 2u);
}

}  // namespace
}  // namespace et72k
