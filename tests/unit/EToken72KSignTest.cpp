// eToken 72K driver: GOST and RSA signing, key-pair generation.
#include <set>

#include "EToken72KFixture.h"

namespace et72k {
namespace {

class ET72KSignTest : public ET72KTest {
protected:
    const Bytes &gostKey() const { return *card->containers()[1].gostPrivate; }
};

TEST_F(ET72KSignTest, GostSendsTheDataReversedAndReversesBothHalves) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    Bytes data{0x01, 0x02, 0x03}, sig(64);
    clearLog();
    ASSERT_EQ(sign(h, data, sig), CKR_OK);
    EXPECT_EQ(sig, EToken72KSim::gostSignature(gostKey(), data));
    EXPECT_EQ(sent(), (std::vector<Sent>{
                          {apdu({0x80, 0x14, 0x10, 0x00}, cat({named(containerName(1)), {0x03, 0x02, 0x01}})), 34},
                          {{0x80, 0x11, 0x25, 0x00, 0x00}, 34}}));
    EXPECT_TRUE(debuglog::contains("EToken72K Sign CKR_OK"));
}

TEST_F(ET72KSignTest, LengthQueryAndShortBufferStillSignOnTheCard) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    Bytes data = pattern(20), sig;
    clearLog();
    ASSERT_EQ(sign(h, data, sig, false), CKR_OK);
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_EQ(traffic(), 2u);
    Bytes small(32);
    CK_ULONG len = 32;
    debuglog::clear();
    EXPECT_EQ(p11->C_Sign(h, data.data(), CK_ULONG(data.size()), small.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(traffic(), 4u);
    EXPECT_FALSE(debuglog::contains("EToken72K Sign CKR_OK"));
    sig.assign(64, 0);
    ASSERT_EQ(sign(h, data, sig), CKR_OK);  // still pending
    EXPECT_EQ(sig, EToken72KSim::gostSignature(gostKey(), data));
}

TEST_F(ET72KSignTest, GostDataBeyondOneCommand) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    Bytes sig(64);
    clearLog();
    EXPECT_EQ(sign(h, pattern(255 - 2 - 12 + 1), sig), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(traffic(), 0u);
    ASSERT_EQ(sign(h, pattern(255 - 2 - 12), sig), CKR_OK);
    EXPECT_EQ(commands()[0].size(), 260u);
}

TEST_F(ET72KSignTest, GostFailures) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    Bytes sig(64);
    for (unsigned n : {1u, 2u}) {
        failCommand(n, 0x6A88);
        EXPECT_EQ(sign(h, {0x01}, sig), CKR_FUNCTION_FAILED);
    }
    EXPECT_TRUE(debuglog::contains("EToken72K Sign 1 APDU GOST error "));
    EXPECT_TRUE(debuglog::contains("EToken72K Sign 2 APDU GOST error "));
    EXPECT_TRUE(debuglog::contains("EToken72K Sign key handle "));
}

TEST_F(ET72KSignTest, RsaUploadsTheType1BlockAndReadsTheSignature) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    Bytes data = pattern(35), sig(256);
    clearLog();
    ASSERT_EQ(sign(h, data, sig), CKR_OK);
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(EToken72KSim::rsaVerify(EToken72KSim::testRsaKey(), data, sig));

    Bytes block{0x00, 0x01};
    block.resize(2 + 218, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), data.begin(), data.end());
    EXPECT_EQ(Bytes(card->uploadedBlock().begin(), card->uploadedBlock().end()), block);

    // Public key first (not read yet), then 8 pieces, the signature, 8 reads.
    auto s = sent();
    ASSERT_EQ(s.size(), 9u + 8 + 1 + 8);
    for (size_t i = 0; i < 8; ++i) {
        Bytes piece = cat({{0x80, 0x12, 0x49, 0x00, 0x22, 0x00, uint8_t(i * 32)},
                           Bytes(block.begin() + long(i * 32), block.begin() + long(i * 32 + 32))});
        EXPECT_EQ(s[9 + i].command, piece);
    }
    EXPECT_EQ(s[9].capacity, 4u);
    EXPECT_EQ(s[17], (Sent{apdu({0x80, 0x14, 0x52, 0x77}, cat({{0x01, 0x00}, named(containerName(0))})), 4}));
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(s[18 + i], (Sent{{0x80, 0x12, 0x48, 0x00, 0x02, 0x00, uint8_t(i * 32)}, 34}));

    // With the key read: the signature alone.
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    clearLog();
    ASSERT_EQ(sign(h, data, sig), CKR_OK);
    EXPECT_EQ(traffic(), 17u);
}

TEST_F(ET72KSignTest, RsaDataLimitLeavesRoomForThePadding) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    Bytes sig(256);
    clearLog();
    EXPECT_EQ(sign(h, pattern(246), sig), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(traffic(), 0u);
    Bytes data = pattern(245);
    ASSERT_EQ(sign(h, data, sig), CKR_OK);
    EXPECT_TRUE(EToken72KSim::rsaVerify(EToken72KSim::testRsaKey(), data, sig));
    const auto &b = card->uploadedBlock();
    EXPECT_EQ(b[2 + 7], 0xFF);
    EXPECT_EQ(b[2 + 8], 0x00);
}

TEST_F(ET72KSignTest, RsaWithoutItsPublicKeyFails) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    Bytes sig(256);
    failCommand(1, 0x6A88);  // the public key header
    clearLog();
    EXPECT_EQ(sign(h, {0x01}, sig), CKR_FUNCTION_FAILED);
    EXPECT_EQ(traffic(), 1u);  // nothing uploaded

    // A key whose preceding record is not an RSA public key.
    for (CK_OBJECT_HANDLE key : {kCert, kGostPriv}) {
        ASSERT_EQ(signInit(h, CKM_RSA_PKCS, key), CKR_OK);
        clearLog();
        EXPECT_EQ(sign(h, {0x01}, sig), CKR_FUNCTION_FAILED);
        EXPECT_EQ(traffic(), 0u);
    }
}

TEST_F(ET72KSignTest, RsaFailures) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, kRsaPub), CKR_OK);
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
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
        debuglog::clear();
        clearLog();
        failCommand(c.command, 0x6F00);
        EXPECT_EQ(sign(h, {0x01}, sig), CKR_FUNCTION_FAILED);
        EXPECT_EQ(traffic(), c.command);
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_TRUE(debuglog::contains("EToken72K Sign key handle "));
    }
}

TEST_F(ET72KSignTest, KeyHandleGoneAfterARebuild) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPub), CKR_OK);
    card->containers().pop_back();
    refresh();
    findAll(h);
    ASSERT_EQ(ulObjCount, 3u);
    Bytes sig(64);
    clearLog();
    EXPECT_EQ(sign(h, {0x01}, sig), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(traffic(), 0u);
}

// ------------------------------------------------------------ key pairs

class ET72KKeyPairTest : public ET72KSignTest {
protected:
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
    EXPECT_TRUE(startsWith(s[0].command, {0x80, 0x11, 0x20, 0x00, 0x0F, 0x01, 0x00, 0x0C}));
    EXPECT_EQ(s[0].capacity, 34u);
    expectNewName(s[0].command, 8);
    Bytes name(s[0].command.begin() + 8, s[0].command.end());
    EXPECT_EQ(s.size(), 1u + 1 + 3 * 5);  // generation, then the enumeration alone
    EXPECT_EQ(s[1].command, kCount);

    ASSERT_NE(card->find(name), nullptr);
    EXPECT_EQ(object(priv).objClass, CKO_PRIVATE_KEY);
    EXPECT_EQ(object(pub).objClass, CKO_PUBLIC_KEY);
    EXPECT_EQ(Bytes(object(pub).name, object(pub).name + 12), name);
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(pub).keyType, CKK_VORT_GOST);
    EXPECT_TRUE(debuglog::contains("EToken72K GenerateKeyPair CKR_OK"));

    Bytes data{0x0A, 0x0B}, sig(64);
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, priv), CKR_OK);
    ASSERT_EQ(sign(h, data, sig), CKR_OK);
    EXPECT_EQ(sig, EToken72KSim::gostSignature(*card->find(name)->gostPrivate, data));
}

TEST_F(ET72KKeyPairTest, RsaPairSignsVerifiably) {
    CK_SESSION_HANDLE h = openLoggedIn();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    clearLog();
    ASSERT_EQ(generate(h, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv), CKR_OK);
    Bytes gen = commands()[0];
    EXPECT_TRUE(startsWith(gen, {0x80, 0x11, 0x26, 0x00, 0x11, 0x08, 0x00, 0x08, 0x00, 0x0C}));
    EXPECT_EQ(sent()[0].capacity, 4u);
    expectNewName(gen, 10);
    EXPECT_EQ(priv, pub + 1);
    Bytes data = pattern(32), sig(256);
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, priv), CKR_OK);
    ASSERT_EQ(sign(h, data, sig), CKR_OK);
    Bytes name(gen.begin() + 10, gen.end());
    EXPECT_TRUE(EToken72KSim::rsaVerify(*card->find(name)->rsaKey, data, sig));
}

TEST_F(ET72KKeyPairTest, NamesDoNotRepeat) {
    CK_SESSION_HANDLE h = openLoggedIn();
    std::set<Bytes> names;
    for (int i = 0; i < 20; ++i) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        clearLog();
        ASSERT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_OK);
        Bytes gen = commands()[0];
        names.insert(Bytes(gen.begin() + 8, gen.end()));
    }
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
    ASSERT_EQ(fLogoutET72K(&stVORTTokens, h), CKR_OK);  // the card forgets, the session does not
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(card->containers().size(), 2u);
}

}  // namespace
}  // namespace et72k
