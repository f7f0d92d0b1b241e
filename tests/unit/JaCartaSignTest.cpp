// JaCarta driver: RSA and GOST signing, key-pair generation in containers
// the card names.
#include <utility>

#include "JaCartaFixture.h"

namespace jacarta {
namespace {

using JCSignTest = JCTest;

// The card signs a 256-byte block: a reply of any other length, none or
// one byte short or long, is no signature.
TEST_F(JCSignTest, RsaRepliesThatAreNoSignature) {
    CK_SESSION_HANDLE h = openLoggedIn();
    // Signature parts of 0, 255 and 257 bytes, each with a good status, so only the length check
    // can refuse them. The trace shows 2, 257 and 259 because it counts the status word too.
    for (Bytes reply : {sw(0x9000), cat({Bytes(255, 0x5A), sw(0x9000)}), cat({Bytes(257, 0x5A), sw(0x9000)})}) {
        SCOPED_TRACE(reply.size());
        ASSERT_EQ(signInit(h, CKM_RSA_PKCS, kRsaPriv), CKR_OK);  // each failure ends the operation
        card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
            // Only the four header bytes are compared, since the rest of the command depends on
            // the data being signed.
            if (startsWith(c, {0x80, 0x14, 0x23, 0x24})) return reply;
            return std::nullopt;
        };
        // The buffer is larger than the longest reply, so a lack of room cannot be the reason for
        // the refusal. The EE filling shows that no byte is copied before the length is checked.
        Bytes sig(300, 0xEE);
        CK_ULONG len = CK_ULONG(sig.size());
        Bytes data{0x01};
        EXPECT_EQ(p11->C_Sign(h, data.data(), 1, sig.data(), &len), CKR_FUNCTION_FAILED);
        EXPECT_EQ(sig, Bytes(300, 0xEE));
        EXPECT_TRUE(debuglog::contains("JaCarta Sign RSA signature length "));
    }
}

// A reply of another length than two halves is no signature.
TEST_F(JCSignTest, GostReplyOfAnotherLength) {
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes sig(64);
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        // One half only: 32 bytes where the signature takes 64. The length logged below leaves out
        // the two status bytes.
        if (startsWith(c, {0x80, 0x14, 0x20, 0x00})) return cat({Bytes(32, 0x11), sw(0x9000)});
        return std::nullopt;
    };
    ASSERT_EQ(signInit(h, CKM_VORT_GOST_SIGN, kGostPriv), CKR_OK);
    EXPECT_EQ(sign(h, {0x01}, sig), CKR_FUNCTION_FAILED);
    EXPECT_EQ(loggedNumber("JaCarta Sign GOST signature length "), 32u);
}

TEST_F(JCSignTest, FailuresLogTheResultAndTheKey) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const struct {
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        const char *text;
    } cases[] = {{CKM_RSA_PKCS, kRsaPriv, "JaCarta Sign APDU sign RSA error "},
                 {CKM_VORT_GOST_SIGN, kGostPriv, "JaCarta Sign APDU sign GOST error "}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(signInit(h, c.mechanism, c.key), CKR_OK);
        // Cleared after signInit, so the search below sees only what the signing itself logs.
        debuglog::clear();
        failCommand(1, 0x6A88);
        Bytes sig(256);
        EXPECT_EQ(sign(h, {0x01}, sig), CKR_FUNCTION_FAILED);
        auto lines = debuglog::lines();
        bool found = false;
        // The key handle must stand in the line right after the error, so neighbouring lines are
        // compared in pairs. Writing the bound as i + 1 < size keeps an empty log from wrapping
        // around.
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].text == c.text && lines[i].number == 0x6A88 && lines[i + 1].text == "JaCarta Sign key handle " &&
                lines[i + 1].number == c.key)
                found = true;
        EXPECT_TRUE(found);
    }
}

// ------------------------------------------------------------ key pairs

class JCKeyPairTest : public JCSignTest {
protected:
    void SetUp() override {
        // The base class goes first because the card used on the next line comes from its set-up.
        JCSignTest::SetUp();
        card->setRandomSource([this](size_t n) {
            Bytes b(n);
            // Each 16-byte draw continues where the one before ended: draw 0 gives 00 to 0F, draw
            // 1 gives 10 to 1F. Names are thus predictable and differ between pairs.
            for (size_t i = 0; i < n; ++i) b[i] = uint8_t(draws * 16 + i);  // 00 in the first name
            ++draws;
            return b;
        });
    }
    // The name of the first draw.
    static Bytes firstName() {
        // Matches the card's name only if nothing has drawn random bytes before the generation, as
        // draws must still be 0.
        Bytes name;
        for (uint8_t i = 0; i < 16; ++i) name.push_back(i);
        return name;
    }
    unsigned draws = 0;
};

TEST_F(JCKeyPairTest, GostPairInAContainerTheCardNames) {
    CK_SESSION_HANDLE h = openLoggedIn();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    clearLog();
    ASSERT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_OK);
    const Bytes name = firstName();
    auto s = sent();
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0], (Sent{randomCmd(16), 18}));
    // The 16 bytes just drawn become the container's name, sent behind their length 00 10.
    EXPECT_EQ(s[1], (Sent{apdu({0x80, 0x11, 0x20, 0x00}, cat({{0x01, 0x00, 0x10}, name})), 2050}));
    // Draw and generation are followed by one full enumeration and nothing else. With three
    // containers that is 1 count and 3 times 5 commands (a name and four probes), so 18 commands
    // in total.
    EXPECT_EQ(s.size(), 2 + enumeration({containerName(0), containerName(1), name}).size());
    EXPECT_EQ(s[2].command, kCount);

    EXPECT_TRUE(debuglog::contains("JaCarta GenerateKeyPair CKR_OK"));
    expectNewGostPair(h, pub, priv, name);
}

TEST_F(JCKeyPairTest, RsaPairSignsVerifiably) {
    CK_SESSION_HANDLE h = openLoggedIn();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    clearLog();
    ASSERT_EQ(generate(h, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv), CKR_OK);
    const Bytes name = firstName();
    // Same layout as for GOST, a parameter block and then the name behind its length 00 10, but
    // with another instruction parameter and a longer block.
    EXPECT_EQ(sent()[1], (Sent{apdu({0x80, 0x11, 0x23, 0x00}, cat({{0x08, 0x00, 0x08, 0x00, 0x10}, name})), 2050}));
    expectNewRsaPair(h, pub, priv, name);
}

TEST_F(JCKeyPairTest, Failures) {
    CK_SESSION_HANDLE h = openLoggedIn();
    // Values no call here should produce: they must still be there after the last failure, which
    // shows that the handles are written only on success.
    CK_OBJECT_HANDLE pub = 0x55, priv = 0x66;

    // The name is drawn before the mechanism is looked at.
    clearLog();
    debuglog::clear();
    EXPECT_EQ(generate(h, CKM_RSA_X9_31_KEY_PAIR_GEN, pub, priv), CKR_MECHANISM_INVALID);
    EXPECT_EQ(sent(), (std::vector<Sent>{{randomCmd(16), 18}}));
    EXPECT_FALSE(debuglog::anyContains("JaCarta GenerateKeyPair"));

    // No name from the card: no generation.
    // 64 14 says the card's verification is gone: the login ends with it.
    for (auto [status, rv] : {std::pair<uint16_t, CK_RV>{0x6414, CKR_USER_NOT_LOGGED_IN}, {0x6A80, CKR_FUNCTION_FAILED}}) {
        SCOPED_TRACE(status);
        clearLog();
        failCommand(1, status);
        EXPECT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), rv);
        EXPECT_TRUE(debuglog::contains("JaCarta GenerateKeyPair gen label error "));
        EXPECT_EQ(traffic(), 1u);
        // Without this login the next case would start without the verification that 64 14 has
        // just ended, and could not reach its own status.
        if (rv == CKR_USER_NOT_LOGGED_IN) {
            ASSERT_EQ(login(h), CKR_OK);
        }
    }

    // Command 1 is now the successful draw, so the refusal hits the generation command itself.
    failCommand(2, 0x6414);
    EXPECT_EQ(generate(h, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(debuglog::contains("JaCarta GenerateKeyPair CKR_USER_NOT_LOGGED_IN"));
    ASSERT_EQ(login(h), CKR_OK);
    failCommand(2, 0x6A84);
    clearLog();
    EXPECT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_FUNCTION_FAILED);
    EXPECT_EQ(traffic(), 2u);  // no reload
    EXPECT_EQ(loggedNumber("JaCarta GenerateKeyPair CKR_FUNCTION_FAILED"), 0x6A84u);
    // The table still has the five records of the standard token, because a refused generation
    // does not touch it.
    EXPECT_EQ(ulObjCount, 5u);

    // Draw and generation succeed and only the reading of the table fails. The result differs from
    // that of a refused generation, and the caller gets no handles although the container exists.
    failCommand(3, 0x6F00);  // the count of the reload
    EXPECT_EQ(generate(h, CKM_VORT_GOST_KEY_PAIR_GEN, pub, priv), CKR_DEVICE_ERROR);
    EXPECT_EQ(pub, 0x55u);
    EXPECT_EQ(priv, 0x66u);
    EXPECT_EQ(card->containers().size(), 3u);  // the pair is on the card
}

}  // namespace
}  // namespace jacarta
