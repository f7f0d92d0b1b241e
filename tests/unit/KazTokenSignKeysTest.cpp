// KAZTOKEN driver: RSA and GOST signing and key-pair generation.
#include <gtest/gtest.h>

#include "KazTokenFixture.h"

namespace {

using namespace kaztoken;

// A SHA-1 DigestInfo: 35 bytes.
const Bytes kDigestInfo = cat({{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14},
                               Bytes(20, 0xA5)});

// Selects the signing key for the PSO command (2A) that follows. The last byte is the container's
// ID, 1 here and 2 in the GOST form, and the tag before 01 40 differs too: 95 for RSA, 91 for
// GOST.
const Bytes kMseRsa1{0x00, 0x22, 0x41, 0xB6, 0x06, 0x95, 0x01, 0x40, 0x84, 0x01, 0x01};
const Bytes kMseGost2{0x00, 0x22, 0x41, 0xB6, 0x06, 0x91, 0x01, 0x40, 0x84, 0x01, 0x02};

// Each case runs under T=0 and under T=1, so the expected commands depend on t0() where the two
// protocols differ. Under T=1 the final signing command carries an Le byte; under T=0 it ends with
// its data.
class KazTokenSign : public BothProtocols {
protected:
    // Signs the way a PKCS#11 host does: a call with a null buffer for the length, then a second
    // call that fills the buffer. The card therefore sees the command sequence twice. If the
    // length query fails, its code is returned and sig keeps its old content.
    CK_RV sign(CK_SESSION_HANDLE h, const Bytes &data, Bytes &sig) {
        CK_ULONG len = 0;
        CK_RV rv = p11->C_Sign(h, const_cast<uint8_t *>(data.data()), CK_ULONG(data.size()), nullptr, &len);
        if (rv != CKR_OK) return rv;
        sig.assign(len, 0);
        rv = p11->C_Sign(h, const_cast<uint8_t *>(data.data()), CK_ULONG(data.size()), sig.data(), &len);
        // The second call may report another length than the query did, so the buffer is cut to
        // what was reported last.
        sig.resize(len);
        return rv;
    }
    // The RSA signature's second command: 00, FF..FF, 01, 00 and Le.
    Bytes secondRsaCommand(size_t dataLen) const {
        // The block goes out last byte first, so the padding that stands before the data ends up
        // in this command. For 35 data bytes Lc is 256 - 35 = 221 (DD): one 00, then 256 - 35 - 3
        // = 218 times FF, then 01 00. With the 35 bytes of the first command that makes 256.
        // dataLen must be at least 1, or Lc would wrap to 0.
        Bytes b = cat({{0x00, 0x2A, 0x9E, 0x9A, uint8_t(256 - dataLen), 0x00}, Bytes(256 - dataLen - 3, 0xFF), {0x01, 0x00}});
        // Le 00 asks for 256 bytes. T=0 cannot send data and Le in one command, so there the
        // signature is fetched with GET RESPONSE.
        if (!t0()) b.push_back(0x00);
        return b;
    }
};
KAZTOKEN_BOTH_PROTOCOLS(KazTokenSign);

TEST_P(KazTokenSign, RsaSignatureSendsTheReversedBlockInTwoCommands) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    clearLog();
    // A buffer of full size lets a single C_Sign call do the work, so each command is expected
    // once. The sign() helper would double the list.
    Bytes sig(256);
    CK_ULONG len = CK_ULONG(sig.size());
    ASSERT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 35, sig.data(), &len), CKR_OK);
    EXPECT_EQ(len, 256u);
    EXPECT_TRUE(sim::rsa::verify(KazTokenSim::testRsaKey(), kDigestInfo, sig));
    // The simulator gives the block back in its natural order: 2 + 218 + 1 + 35 = 256 bytes, the
    // data at the end.
    EXPECT_EQ(card->lastRsaBlock(), cat({{0x00, 0x01}, Bytes(218, 0xFF), {0x00}, kDigestInfo}));
    // The order matters: the key is selected, the modulus size fixes the length of the padding,
    // and then come the two halves of the block. Class byte 10 marks the first half as chained, 00
    // marks the last one.
    const std::vector<Bytes> expected{
        kMseRsa1,
        {0x00, 0x46, 0x81, 0x01, 0x00},  // the modulus size, read once
        cat({{0x10, 0x2A, 0x9E, 0x9A, 0x23}, Bytes(kDigestInfo.rbegin(), kDigestInfo.rend())}),
        secondRsaCommand(35)};
    EXPECT_EQ(commandsWithoutGetResponse(), expected);
    EXPECT_EQ(secondRsaCommand(35)[4], 0xDD);
    // The receive buffer has to hold the reply and its two status bytes, so 256 signature bytes
    // need 258. The chained first half gets the same buffer although it answers with a status
    // alone.
    for (const auto &s : sent()) {
        if (s.command[1] == 0x2A) {
            EXPECT_EQ(s.capacity, 258u);
        }
        if (s.command[1] == 0x22) {
            EXPECT_EQ(s.capacity, 4u);
        }
    }
    EXPECT_TRUE(debuglog::contains("KAZTOKEN Sign CKR_OK"));

    // The completed signature ended the operation, so a new C_SignInit is needed. The modulus size
    // learned before is kept across it.
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    clearLog();
    const Bytes data = text("another message");
    ASSERT_EQ(sign(h, data, sig), CKR_OK);
    EXPECT_TRUE(sim::rsa::verify(KazTokenSim::testRsaKey(), data, sig));
    for (const Bytes &c : commands()) EXPECT_NE(c[1], 0x46) << "the modulus is known now";
}

TEST_P(KazTokenSign, GostSignatureIsTheCardsValueAsItComes) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    clearLog();
    Bytes hash(32);
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = uint8_t(i + 1);
    Bytes sig;
    ASSERT_EQ(sign(h, hash, sig), CKR_OK);
    EXPECT_EQ(sig, KazTokenSim::gostSignature(KazTokenSim::testGostKey(2), hash));
    Bytes pso = cat({{0x00, 0x2A, 0x9E, 0x9A, 0x20}, hash});
    if (!t0()) pso.push_back(0x40);
    // The length query needs no card: the signature is made once.
    EXPECT_EQ(commandsWithoutGetResponse(), (std::vector<Bytes>{kMseGost2, pso}));
    for (const auto &s : sent()) {
        if (s.command[1] == 0x2A) {
            EXPECT_EQ(s.capacity, 66u);
        }
    }
}

TEST_P(KazTokenSign, LengthQueryAndShortBufferLeaveTheSignaturePending) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    CK_ULONG len = 0;
    clearLog();
    // The modulus is not read yet: the largest RSA length, and no command.
    ASSERT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 35, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(traffic(), 0u);
    // Below the smallest RSA length: too small without the card.
    Bytes sig(256);
    len = 100;
    EXPECT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 35, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(traffic(), 0u);
    // A buffer that may fit: the modulus decides, read once, and no signature.
    len = 255;
    EXPECT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 35, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(commandsWithoutGetResponse(), (std::vector<Bytes>{{0x00, 0x46, 0x81, 0x01, 0x00}}));
    // Known now: a length query and a short buffer send nothing at all.
    clearLog();
    EXPECT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 35, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 256u);
    len = 255;
    EXPECT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 35, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(traffic(), 0u);
    // The one signature, which need not read the modulus again.
    EXPECT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 35, sig.data(), &len), CKR_OK);
    EXPECT_TRUE(sim::rsa::verify(KazTokenSim::testRsaKey(), kDigestInfo, sig));
    const std::vector<Bytes> once{kMseRsa1, cat({{0x10, 0x2A, 0x9E, 0x9A, 0x23}, Bytes(kDigestInfo.rbegin(), kDigestInfo.rend())}),
                                  secondRsaCommand(35)};
    EXPECT_EQ(commandsWithoutGetResponse(), once);

    // GOST: always 64 bytes.
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    clearLog();
    len = 63;
    EXPECT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 32, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(traffic(), 0u);
    ASSERT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 32, sig.data(), &len), CKR_OK);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(commandsWithoutGetResponse().size(), 2u);
}

TEST_P(KazTokenSign, DataThatLeavesNoRoomForThePaddingIsRefused) {
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes sig;
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    clearLog();
    EXPECT_EQ(sign(h, Bytes(246, 0x11), sig), CKR_DATA_LEN_RANGE);
    for (const Bytes &c : commands()) EXPECT_NE(c[1], 0x2A) << "no block is built";
    const Bytes most(245, 0x11);
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);  // the refusal ended the operation
    ASSERT_EQ(sign(h, most, sig), CKR_OK);
    EXPECT_TRUE(sim::rsa::verify(KazTokenSim::testRsaKey(), most, sig));
    EXPECT_EQ(card->lastRsaBlock(), cat({{0x00, 0x01}, Bytes(8, 0xFF), {0x00}, most}));

    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    clearLog();
    EXPECT_EQ(sign(h, Bytes(256, 0x22), sig), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(traffic(), 0u);
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    EXPECT_EQ(sign(h, Bytes(255, 0x22), sig), CKR_OK);
}

TEST_P(KazTokenSign, RsaSignatureWithoutAKnownModulusIsRefused) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    // The tweak sees each command before the card does. A value it returns is the reply, and
    // nullopt lets the simulator answer. Here it blocks just the query for the modulus size.
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (startsWith(c, {0x00, 0x46, 0x81})) return sw(0x6A88);
        return std::nullopt;
    };
    clearLog();
    Bytes sig;
    EXPECT_EQ(sign(h, kDigestInfo, sig), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN Sign RSA modulus unknown"));
    // Without the modulus size the padding cannot be measured, so no part of a block may reach the
    // card.
    for (const Bytes &c : commands()) EXPECT_NE(c[1], 0x2A);

    // A key whose record before it is no RSA public key of its container.
    card->tweak = nullptr;
    // C_SignInit accepts the GOST key under the RSA mechanism. The mismatch is found in C_Sign,
    // when the public key that belongs to the private one is looked up.
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kGostPriv), CKR_OK);
    EXPECT_EQ(sign(h, kDigestInfo, sig), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN Sign RSA public key not found"));
}

TEST_P(KazTokenSign, EachFailingCommandFailsTheSignature) {
    CK_SESSION_HANDLE h = openLoggedIn();
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        Bytes command;
        const char *text;
    };
    const Case cases[] = {
        {CKM_RSA_PKCS, kRsaPriv, kMseRsa1, "KAZTOKEN Sign APDU RSA select key error "},
        {CKM_RSA_PKCS, kRsaPriv, {0x10, 0x2A}, "KAZTOKEN Sign 1 APDU sign RSA error "},
        {CKM_RSA_PKCS, kRsaPriv, {0x00, 0x2A}, "KAZTOKEN Sign 2 APDU sign RSA error "},
        {CKM_VORT_GOST_SIGN, kGostPriv, kMseGost2, "KAZTOKEN Sign APDU GOST select key error "},
        {CKM_VORT_GOST_SIGN, kGostPriv, {0x00, 0x2A}, "KAZTOKEN Sign APDU sign GOST error "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(signInit(h, c.mechanism, c.key), CKR_OK);
        card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
            if (startsWith(cmd, c.command)) return sw(0x6982);
            return std::nullopt;
        };
        debuglog::clear();
        Bytes sig(256);
        CK_ULONG len = CK_ULONG(sig.size());
        // Security status not satisfied: the card holds no verification now.
        EXPECT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 35, sig.data(), &len),
                  CKR_USER_NOT_LOGGED_IN);
        EXPECT_TRUE(loggedWith(c.text, 0x6982));
        EXPECT_TRUE(loggedWith("KAZTOKEN Sign key handle ", c.key));
        card->tweak = nullptr;
        ASSERT_EQ(login(h), CKR_OK);
    }
    // A sign context of another mechanism (the core only ever loads the
    // session's own) is refused by the driver.
    card->tweak = nullptr;
    ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    pSignMechanismKT.mechanism = CKM_SHA256_RSA_PKCS;
    CK_ULONG len = 0;
    EXPECT_EQ(fSignKT(&stVORTTokens, h, const_cast<uint8_t *>(kDigestInfo.data()), 35, nullptr, &len),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN Sign Unknown mechanism"));
}

// Two sessions' pending signatures, interleaved: each signs with its own key.
TEST_P(KazTokenSign, InterleavedSessionsSignWithTheirOwnKeys) {
    CK_SESSION_HANDLE rsa = openLoggedIn(), gost = open();
    ASSERT_EQ(signInit(rsa, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    ASSERT_EQ(signInit(gost, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    Bytes rsaSig, gostSig;
    clearLog();
    ASSERT_EQ(sign(rsa, kDigestInfo, rsaSig), CKR_OK);
    EXPECT_TRUE(sim::rsa::verify(KazTokenSim::testRsaKey(), kDigestInfo, rsaSig));
    EXPECT_EQ(commands().front(), kMseRsa1);
    clearLog();
    ASSERT_EQ(sign(gost, kDigestInfo, gostSig), CKR_OK);
    EXPECT_EQ(gostSig.size(), 64u);
    EXPECT_EQ(commands().front(), kMseGost2);
}

// A rebuild keeps the handles of the keys still there: a pending signature
// with such a key signs with it; one whose key went is refused and ends.
TEST_P(KazTokenSign, PendingSignaturesAcrossARebuild) {
    CK_SESSION_HANDLE h = openLoggedIn(), other = open();
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    ASSERT_EQ(signInit(other, CKM_RSA_PKCS, kRsaPriv), CKR_OK);
    ASSERT_EQ(p11->C_DestroyObject(h, kRsaCert), CKR_OK);  // the whole RSA container goes
    ASSERT_EQ(ulObjCount, 2u);
    Bytes sig;
    clearLog();
    EXPECT_EQ(sign(other, kDigestInfo, sig), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(sign(other, kDigestInfo, sig), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(signInit(other, CKM_RSA_PKCS, kRsaPriv), CKR_KEY_HANDLE_INVALID);
    ASSERT_EQ(sign(h, kDigestInfo, sig), CKR_OK);
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_EQ(commands().front(), kMseGost2);  // the GOST container's key
}

// ---------------------------------------------------------------- key pairs

class KazTokenKeys : public BothProtocols {
protected:
    using KazTokenTest::generate;
    // For tests that need the return code alone; the new handles are dropped. The using
    // declaration above keeps the four-argument form visible, which this overload would otherwise
    // hide.
    CK_RV generate(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE m) {
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        return generate(h, m, pub, priv);
    }
    // Commands that change the card.
    size_t writes() const {
        size_t n = 0;
        // Counts create (E0), delete (E4), update (D6) and key generation (46 00). The other form,
        // 46 81, reads public key data and changes nothing, so it must not be counted.
        for (const Bytes &c : commands()) n += c[1] == 0xE0 || c[1] == 0xE4 || c[1] == 0xD6 || startsWith(c, {0x00, 0x46, 0x00});
        return n;
    }
};
KAZTOKEN_BOTH_PROTOCOLS(KazTokenKeys);

// Builds the CREATE FILE command expected for one key file. Lc 27 covers tag 62, its length 25 and
// 37 template bytes. The size is written high byte first, so 0x0288 becomes 02 88. t1 and t2 open
// the 85 object that tells the key kinds apart, and priv changes three bytes of the 86 object.
Bytes keyCreate(uint8_t id, uint16_t size, uint8_t t1, uint8_t t2, bool priv) {
    return cat({{0x00, 0xE0, 0x00, 0x00, 0x27, 0x62, 0x25, 0x82, 0x02, 0x10, 0x00, 0x80, 0x02, uint8_t(size >> 8),
                 uint8_t(size), 0x83, 0x02, 0x00, id, 0x85, 0x06, t1, t2, 0x00, 0xFF, 0x00, 0x00, 0x86, 0x0F,
                 uint8_t(priv ? 0x47 : 0x46), uint8_t(priv ? 0x02 : 0x00), 0x02, uint8_t(priv ? 0x02 : 0x00), 0x00,
                 0x00, 0x00, 0x02},
                Bytes(7, 0x00)});
}

TEST_P(KazTokenKeys, RsaKeyPairInANewContainer) {
    CK_SESSION_HANDLE h = openLoggedIn();
    clearLog();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(h, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv), CKR_OK);
    // The standard layout holds five objects, so the new container takes handles 6 and 7, in an
    // RSA container the public key first.
    EXPECT_EQ(pub, 6u);
    EXPECT_EQ(priv, 7u);
    ASSERT_EQ(card->mapEntries().size(), 3u);
    const auto [id, label] = card->mapEntries()[2];
    EXPECT_EQ(id, 3);
    // The label is the "%02x" form of the 16 bytes the card drew.
    const auto &log = fakepcsc::apduLog();
    // The raw log is searched instead of the command list, because the label has to be compared
    // with the bytes the card answered.
    const auto challenge = std::find_if(log.begin(), log.end(), [](auto &r) { return r.command[1] == 0x84; });
    ASSERT_NE(challenge, log.end());
    EXPECT_EQ(challenge->command, (Bytes{0x00, 0x84, 0x00, 0x00, 0x10}));
    EXPECT_EQ(challenge->capacity, 18u);
    std::string expected;
    for (size_t i = 0; i < 16; ++i) {
        // Two hex digits and the terminating null. Sixteen rounds give a label of 32 characters.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", challenge->response[i]);
        expected += two;
    }
    EXPECT_EQ(label, expected);
    EXPECT_EQ(labelOf(pub), label);
    EXPECT_EQ(object(priv).id[0], 3);

    // After the map rewrite: the two key files and GENERATE, no SELECT between.
    const auto c = commandsWithoutGetResponse();
    const auto create = std::find(c.begin(), c.end(), keyCreate(3, 0x0288, 0x23, 0x00, true));
    ASSERT_NE(create, c.end());
    // The command just before the first key file is an UPDATE BINARY, which shows that the map was
    // written before any key file was created.
    EXPECT_EQ(create[-1][1], 0xD6);  // the map's last piece
    EXPECT_EQ(create[1], keyCreate(3, 0x0180, 0x33, 0x00, false));
    EXPECT_EQ(create[2], (Bytes{0x00, 0x46, 0x00, 0x03}));
    EXPECT_TRUE(debuglog::contains("KAZTOKEN GenerateKeyPair CKR_OK"));

    // The new key signs, and the signature verifies against the card's key.
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(h, &m, priv), CKR_OK);
    const Bytes data = text("signed by a generated key");
    Bytes sig(256);
    CK_ULONG len = 256;
    ASSERT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(data.data()), CK_ULONG(data.size()), sig.data(), &len), CKR_OK);
    // The private key is taken straight from the simulator's file. It differs from the built-in
    // test key, so a signature that verifies against it must come from the generated pair.
    const Bytes key = card->containerFile(kPriv, 3)->data;
    EXPECT_NE(key, KazTokenSim::testRsaKey());
    EXPECT_TRUE(sim::rsa::verify(key, data, sig));
    EXPECT_EQ(attribute(h, pub, CKA_MODULUS), sim::rsa::modulus(key));
}

TEST_P(KazTokenKeys, GostKeyPairInANewContainer) {
    CK_SESSION_HANDLE h = openLoggedIn();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    clearLog();
    ASSERT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_OK);
    EXPECT_EQ(priv, 6u);  // the private key first in a GOST container
    EXPECT_EQ(pub, 7u);
    const auto c = commandsWithoutGetResponse();
    // The GOST files are smaller, 0x20 = 32 bytes for the private key and 0x40 = 64 for the public
    // one. Their kind bytes are 03 and 13 where RSA has 23 and 33.
    const auto create = std::find(c.begin(), c.end(), keyCreate(3, 0x0020, 0x03, 0x20, true));
    ASSERT_NE(create, c.end());
    EXPECT_EQ(create[1], keyCreate(3, 0x0040, 0x13, 0x20, false));
    const Bytes key = card->containerFile(kPriv, 3)->data;
    EXPECT_EQ(attribute(h, pub, CKA_VALUE), KazTokenSim::gostPublic(key));
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE a{CKA_KEY_TYPE, &type, sizeof type};
    ASSERT_EQ(p11->C_GetAttributeValue(h, priv, &a, 1), CKR_OK);
    EXPECT_EQ(type, CKK_VORT_GOST);
    CK_MECHANISM m{CKM_VORT_GOST_SIGN, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(h, &m, priv), CKR_OK);
    Bytes sig(64);
    CK_ULONG len = 64;
    // The 35 bytes are signed as they are: the expected value is computed over the same input,
    // with no hashing and no padding in between.
    ASSERT_EQ(p11->C_Sign(h, const_cast<uint8_t *>(kDigestInfo.data()), 35, sig.data(), &len), CKR_OK);
    EXPECT_EQ(sig, KazTokenSim::gostSignature(key, kDigestInfo));
}

TEST_P(KazTokenKeys, OtherMechanismsAreRefusedUnsent) {
    CK_SESSION_HANDLE h = openLoggedIn();
    clearLog();
    EXPECT_EQ(generate(h, CKM_EC_KEY_PAIR_GEN), CKR_MECHANISM_INVALID);
    EXPECT_TRUE(debuglog::contains("KAZTOKEN GenerateKeyPair CKR_MECHANISM_INVALID"));
    EXPECT_EQ(traffic(), 0u);
}

class KazTokenKeysEmpty : public KazTokenKeys {
protected:
    // The empty override leaves the token without containers, so the map starts with no entry to
    // count from.
    void layOut(KazTokenSim &) override {}
};
KAZTOKEN_BOTH_PROTOCOLS(KazTokenKeysEmpty);

TEST_P(KazTokenKeysEmpty, FirstContainerOfANewTokenTakesId1) {
    CK_SESSION_HANDLE h = openLoggedIn();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_OK);
    ASSERT_EQ(card->mapEntries().size(), 1u);
    EXPECT_EQ(card->mapEntries()[0].first, 1);
    EXPECT_EQ(card->mapFile()->size(), 38u);
    EXPECT_EQ(priv, 1u);
    EXPECT_EQ(pub, 2u);
}

TEST_P(KazTokenKeys, IdsGrowFromTheLastEntryAndAreReusedAfterItsDeletion) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN), CKR_OK);
    EXPECT_EQ(card->mapEntries().back().first, 3);
    // Object 6 is just the private key, yet its whole container goes with it. The last entry is
    // then ID 2 again, and the next pair gets 2 + 1 = 3.
    ASSERT_EQ(p11->C_DestroyObject(h, 6), CKR_OK);
    ASSERT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN), CKR_OK);
    EXPECT_EQ(card->mapEntries().back().first, 3);
    EXPECT_EQ(card->mapEntries().size(), 3u);
}

TEST_P(KazTokenKeys, AFullMapIsRefusedBeforeAnyWrite) {
    struct Case {
        const char *what;
        unsigned entries, lastId;
        const char *text;
    };
    // Each case reaches one limit and stays clear of the other: two entries are far from a full
    // map, and a last ID of 50 is far from 254.
    const Case cases[] = {
        {"last ID 254", 2, 254, "KAZTOKEN GenerateKeyPair Max ID has been reached"},
        {"50 entries", 50, 50, "KAZTOKEN GenerateKeyPair map file is full"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        card = std::make_shared<TweakableSim>(protocol());
        // The last container gets lastId and the others count up from 1. The first case has IDs 1
        // and 254, the second 1 to 50.
        for (unsigned i = 1; i <= c.entries; ++i)
            card->addContainer(uint8_t(i == c.entries ? c.lastId : i), hexLabel(i), KazTokenSim::KeyKind::Gost);
        fakepcsc::insertCard(reader, card);
        refresh();
        CK_SESSION_HANDLE h = openLoggedIn();
        // A GOST container holds two keys, so 4 and 100 objects are expected. This confirms that
        // the new card was read before the refusal is tested.
        ASSERT_EQ(ulObjCount, 2 * c.entries);
        const Bytes before = card->mapFile().value();
        clearLog();
        debuglog::clear();
        EXPECT_EQ(generate(h, CKM_RSA_PKCS_KEY_PAIR_GEN), CKR_DEVICE_MEMORY);
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_EQ(writes(), 0u);
        EXPECT_EQ(card->mapFile(), before);
    }
}

TEST_P(KazTokenKeys, AFailureAfterTheMapRewriteTakesTheContainerAwayAgain) {
    // text may be null; the log is then not checked, while the return code and the rollback still
    // are.
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        Bytes failing;  // the command the card refuses
        const char *text;
    };
    const Case cases[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, keyCreate(3, 0x0288, 0x23, 0x00, true), "KAZTOKEN GenerateKeyPair 1 APDU gen key pair rsa error "},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, keyCreate(3, 0x0180, 0x33, 0x00, false), "KAZTOKEN GenerateKeyPair 2 APDU gen key pair rsa error "},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, {0x00, 0x46, 0x00, 0x03}, "KAZTOKEN GenerateKeyPair 3 APDU gen key pair rsa error "},
        {CKM_VORT_GOST_KEY_PAIR_GEN, keyCreate(3, 0x0020, 0x03, 0x20, true), "KAZTOKEN GenerateKeyPair 1 APDU gen key pair gost error "},
        {CKM_VORT_GOST_KEY_PAIR_GEN, keyCreate(3, 0x0040, 0x13, 0x20, false), nullptr},
        {CKM_VORT_GOST_KEY_PAIR_GEN, {0x00, 0x46, 0x00, 0x03}, nullptr},
    };
    CK_SESSION_HANDLE h = openLoggedIn();
    const Bytes before = card->mapFile().value();
    for (const Case &c : cases) {
        // Byte 21 of a create command is its kind byte, for example 0x23, traced as 35. The
        // four-byte GENERATE command has no such byte and is traced as -1.
        SCOPED_TRACE(c.failing.size() > 20 ? int(c.failing[21]) : -1);
        card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
            // The whole command is compared, not a prefix. The two key files differ only inside
            // the template, and the commands of the rollback must get through.
            if (cmd == c.failing) return sw(0x6A84);
            return std::nullopt;
        };
        debuglog::clear();
        EXPECT_EQ(generate(h, c.mechanism), CKR_FUNCTION_FAILED);
        if (c.text) {
            EXPECT_TRUE(loggedWith(c.text, 0x6A84));
        }
        // The map must be back byte for byte, and neither key file may remain, even when the first
        // had been created before the second was refused.
        EXPECT_EQ(card->mapFile(), before);
        EXPECT_EQ(card->containerFile(kPriv, 3), nullptr);
        EXPECT_EQ(card->containerFile(kPub, 3), nullptr);
        // The token stays usable: the enumeration finds every listed container.
        EXPECT_EQ(fObjectsInitKT(&stVORTTokens, h), 0u);
        EXPECT_EQ(ulObjCount, 5u);
    }
    card->tweak = nullptr;
    // With the refusal gone the same ID 3 is used again, so the six failed attempts have used up
    // no IDs.
    EXPECT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN), CKR_OK);
    EXPECT_EQ(card->mapEntries().back().first, 3);
}

TEST_P(KazTokenKeys, FailuresBeforeTheMapRewriteChangeNothing) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const Bytes before = card->mapFile().value();
    struct Case {
        Bytes failing;
        const char *text;
    };
    // The cases follow the order of the work: reading the objects, drawing the label, opening the
    // map for its update. All of them come before the first write.
    const Case cases[] = {
        {kSelectMapPath, "KAZTOKEN GenerateKeyPair Objects initialize error "},
        {{0x00, 0x84}, "KAZTOKEN GenerateKeyPair gen label error"},
        {kSelectMapDir, "KAZTOKEN GenerateKeyPair Update map file error "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
            if (startsWith(cmd, c.failing)) return sw(0x6F00);
            return std::nullopt;
        };
        debuglog::clear();
        // writes() counts over the log, so it has to start empty for each case.
        clearLog();
        EXPECT_EQ(generate(h, CKM_RSA_PKCS_KEY_PAIR_GEN), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_EQ(writes(), 0u);
        EXPECT_EQ(card->mapFile(), before);
    }
}

}  // namespace
