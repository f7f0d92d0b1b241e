// Signing with the session's pending signature, and key-pair generation.
#include <functional>

#include "support/CoreFixture.h"

namespace {

using namespace testfamily;

// Drives the PKCS#11 entry points for signing and key-pair generation against a simulated KT
// token. The fixture puts the token in place, starts the module, opens a session and logs in, so a
// test body begins ready to sign. Tests watch two sides: the return codes a caller gets, and the
// family object's call counts, which tell whether a request got as far as the driver. Much of what
// they pin down is when a signature set up by C_SignInit stays pending and when it ends.
class SignKeysTest : public CoreTest {
protected:
    // The token must be added before start(), and the session opened before login. A failed login
    // assertion here makes GoogleTest skip the test body.
    void SetUp() override {
        CoreTest::SetUp();
        // The order of this list fixes the handles: the first entry is 1, the second 2, the blank
        // third 3.
        kt = &addToken(TOKEN_TYPE_KT, {publicKey("k", 1, sim::Bytes(128, 1)), privateKey("k", 1), Object{}});
        start();
        h = open(TOKEN_TYPE_KT);
        ASSERT_EQ(login(h), CKR_OK);
    }

    // The mechanism is a local that is gone when this returns, so a pending signature cannot
    // depend on the pointer. The defaults are the combination that succeeds; tests override one
    // argument at a time.
    CK_RV signInit(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key = PRIV, CK_MECHANISM_TYPE m = CKM_RSA_PKCS) {
        CK_MECHANISM mech{m, nullptr, 0};
        return p11->C_SignInit(s, &mech, key);
    }
    // A null out asks for the length and leaves the signature pending; a real buffer with enough
    // room completes it. The return code goes back unchecked so that failures can be tested.
    CK_RV sign(CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG *len) {
        return p11->C_Sign(s, data, sizeof data, out, len);
    }

    // One-based positions in the SetUp list. With three entries, 4 is the first handle that names
    // nothing.
    static constexpr CK_OBJECT_HANDLE PUB = 1, PRIV = 2, EMPTY = 3;
    CK_BYTE data[20] = {1, 2, 3};
    // Stays usable across C_Finalize and start(), and its call counts carry on through such a
    // restart.
    Family *kt = nullptr;
    CK_SESSION_HANDLE h = 0;
};

TEST_F(SignKeysTest, LengthQueryKeepsTheSignaturePending) {
    CK_ULONG len = 0;
    EXPECT_EQ(sign(h, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(signInit(h), CKR_OK);
    EXPECT_EQ(kt->signKey, PRIV);
    EXPECT_EQ(sign(h, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 128u);
    std::vector<CK_BYTE> sig(len);
    EXPECT_EQ(sign(h, sig.data(), &len), CKR_OK);
    EXPECT_EQ(sig, std::vector<CK_BYTE>(128, 0x5A));
    EXPECT_EQ(sign(h, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    // Four calls were made but two reached the driver: the length query and the real signature.
    // The calls with nothing pending were turned away earlier.
    EXPECT_EQ(kt->count("Sign"), 2u);
}

TEST_F(SignKeysTest, BufferTooSmallKeepsItPending) {
    ASSERT_EQ(signInit(h), CKR_OK);
    std::vector<CK_BYTE> sig(128);
    // One octet less than the 128 needed. The refused call writes 128 back into len, which is why
    // the same variable works for the retry.
    CK_ULONG len = 127;
    EXPECT_EQ(sign(h, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(sign(h, sig.data(), &len), CKR_OK);

    // A failing card ends it.
    ASSERT_EQ(signInit(h), CKR_OK);
    kt->signResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(sign(h, sig.data(), &len), CKR_DEVICE_ERROR);
    // The driver is set to succeed again before the next call, so the refusal there can come only
    // from the operation having ended.
    kt->signResult = CKR_OK;
    EXPECT_EQ(sign(h, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SignKeysTest, SignInitChecks) {
    EXPECT_EQ(signInit(h, 0), CKR_KEY_HANDLE_INVALID);
    // One past the last of the three entries.
    EXPECT_EQ(signInit(h, 4), CKR_KEY_HANDLE_INVALID);
    // An entry that holds no object is no key; a public key signs nothing.
    EXPECT_EQ(signInit(h, EMPTY), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(signInit(h, PUB), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // Called directly because the helper cannot pass a null mechanism.
    EXPECT_EQ(p11->C_SignInit(h, nullptr, PRIV), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(signInit(0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(kt->count("SignInit"), 0u);

    // The driver's refusal leaves no signature pending.
    EXPECT_EQ(signInit(h, PRIV, CKM_SHA256_RSA_PKCS), CKR_MECHANISM_INVALID);
    CK_ULONG len = 0;
    EXPECT_EQ(sign(h, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
    // A second initialisation while one is pending is refused and leaves it.
    ASSERT_EQ(signInit(h), CKR_OK);
    EXPECT_EQ(signInit(h), CKR_OPERATION_ACTIVE);
    // This mechanism got CKR_MECHANISM_INVALID above; now the pending signature is reported
    // instead, so that check comes before the driver sees the mechanism.
    EXPECT_EQ(signInit(h, PRIV, CKM_SHA256_RSA_PKCS), CKR_OPERATION_ACTIVE);
    // The two counted calls are the refused mechanism and the one successful start. Both attempts
    // made while a signature was pending stopped short of the driver.
    EXPECT_EQ(kt->count("SignInit"), 2u);
    EXPECT_EQ(sign(h, nullptr, &len), CKR_OK);
}

// Signing and key generation need the token's login: refused before any
// card command in a fresh session and after a logout.
TEST_F(SignKeysTest, LoginStateRules) {
    ASSERT_EQ(signInit(h), CKR_OK);
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    fakepcsc::clearApduLog();
    CK_ULONG len = 0;
    // The order of these three calls matters. The first finds a pending signature but no login,
    // and ends it. The last is still logged out yet reports the missing operation, so C_Sign looks
    // for a pending signature before it looks at the login.
    EXPECT_EQ(sign(h, nullptr, &len), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(signInit(h), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(sign(h, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);  // the failed sign ended it

    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    start();
    const CK_SESSION_HANDLE fresh = open(TOKEN_TYPE_KT);
    // Cleared after the session is open, so that the log holds just what the refused calls below
    // might send.
    fakepcsc::clearApduLog();
    EXPECT_EQ(signInit(fresh), CKR_USER_NOT_LOGGED_IN);
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(p11->C_GenerateKeyPair(fresh, &gen, nullptr, 0, nullptr, 0, &pub, &priv), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(fakepcsc::apduLog().empty());
    EXPECT_EQ(kt->count("SignInit"), 1u);  // only the one made while logged in
}

// Every failure of C_Sign but a short buffer ends the operation.
TEST_F(SignKeysTest, SignChecks) {
    CK_BYTE sig[128];
    CK_ULONG len = 128;
    const struct {
        const char *name;
        std::function<CK_RV()> call;
        CK_RV rv;
    } bad[] = {
        {"no data", [&] { return p11->C_Sign(h, nullptr, 20, sig, &len); }, CKR_ARGUMENTS_BAD},
        {"empty data", [&] { return p11->C_Sign(h, data, 0, sig, &len); }, CKR_ARGUMENTS_BAD},
        {"no length", [&] { return p11->C_Sign(h, data, 20, sig, nullptr); }, CKR_ARGUMENTS_BAD},
    };
    // Each round needs its own signInit, since the bad call uses the signature up. That signInit
    // succeeding also shows the round before left nothing pending.
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(signInit(h), CKR_OK);
        EXPECT_EQ(c.call(), c.rv);
        // Valid arguments this time, so the answer reflects the session's state and not the call.
        EXPECT_EQ(sign(h, sig, &len), CKR_OPERATION_NOT_INITIALIZED);
    }
    EXPECT_EQ(p11->C_Sign(0, data, 20, sig, &len), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(kt->count("Sign"), 0u);

    // The pending signature is its session's and ends with it.
    const CK_SESSION_HANDLE other = open(TOKEN_TYPE_KT);
    ASSERT_EQ(signInit(h), CKR_OK);
    // Both sessions share the token's login, but a signature begun in one is not visible in the
    // other.
    EXPECT_EQ(sign(other, sig, &len), CKR_OPERATION_NOT_INITIALIZED);
    // The second session stays open, which keeps the token logged in for the signInit made on it
    // further down.
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(p11->C_Sign(h, data, 20, sig, &len), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(sign(other, sig, &len), CKR_OPERATION_NOT_INITIALIZED);

    // The card went away: the session with it.
    ASSERT_EQ(signInit(other), CKR_OK);
    fakepcsc::removeCard(readers[TOKEN_TYPE_KT]);
    // Lets the module notice the removal. The signature pending on that session is then reported
    // as an invalid session handle, not as a device error.
    refreshSlots();
    EXPECT_EQ(sign(other, sig, &len), CKR_SESSION_HANDLE_INVALID);
}

// Multi-part signing is not offered; trying it ends the pending signature.
TEST_F(SignKeysTest, MultiPartCallsEndThePendingSignature) {
    CK_BYTE sig[128];
    const struct {
        const char *name;
        std::function<CK_RV()> call;
    } calls[] = {
        {"C_SignUpdate", [&] { return p11->C_SignUpdate(h, data, sizeof data); }},
        {"C_SignFinal", [&] {
             CK_ULONG len = sizeof sig;
             return p11->C_SignFinal(h, sig, &len);
         }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(signInit(h), CKR_OK);
        // The refusal still changes state: although the function is unsupported, the next C_Sign
        // finds nothing pending.
        EXPECT_EQ(c.call(), CKR_FUNCTION_NOT_SUPPORTED);
        CK_ULONG len = sizeof sig;
        EXPECT_EQ(sign(h, sig, &len), CKR_OPERATION_NOT_INITIALIZED);
    }
    EXPECT_EQ(kt->count("Sign"), 0u);
}

TEST_F(SignKeysTest, FinalizeClearsThePendingSignature) {
    ASSERT_EQ(signInit(h), CKR_OK);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    start();
    const CK_SESSION_HANDLE again = open(TOKEN_TYPE_KT);
    // Logging in again leaves the lost signature as the one thing that can make the call below
    // fail.
    ASSERT_EQ(login(again), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(sign(again, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SignKeysTest, GenerateKeyPairChecks) {
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    auto generate = [&](CK_SESSION_HANDLE s) {
        return p11->C_GenerateKeyPair(s, &gen, nullptr, 0, nullptr, 0, &pub, &priv);
    };
    // Without CKF_RW_SESSION the session is read-only. The token is already logged in through h,
    // so read-only access is the reason for the refusal.
    const CK_SESSION_HANDLE ro = open(TOKEN_TYPE_KT, CKF_SERIAL_SESSION);
    EXPECT_EQ(generate(ro), CKR_SESSION_READ_ONLY);
    CK_ATTRIBUTE t{CKA_TOKEN, nullptr, 0};
    EXPECT_EQ(p11->C_GenerateKeyPair(h, nullptr, &t, 1, &t, 1, &pub, &priv), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &gen, &t, 1, &t, 1, nullptr, &priv), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &gen, &t, 1, &t, 1, &pub, nullptr), CKR_ARGUMENTS_BAD);
    // A null template is accepted with a count of 0, as in generate above, but not with a count of
    // 1.
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &gen, nullptr, 1, &t, 1, &pub, &priv), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &gen, &t, 1, nullptr, 1, &pub, &priv), CKR_ARGUMENTS_BAD);
    // Claims four octets of value but points to none.
    CK_ATTRIBUTE noValue{CKA_LABEL, nullptr, 4};
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &gen, &t, 1, &noValue, 1, &pub, &priv), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateKeyPair(0, &gen, &t, 1, &t, 1, &pub, &priv), CKR_SESSION_HANDLE_INVALID);
    // Must stay ahead of the GOST call below, which does reach the driver.
    EXPECT_EQ(kt->count("GenerateKeyPair"), 0u);

    // The driver's result is handed on.
    CK_MECHANISM gost{CKM_VORT_GOST_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &gost, nullptr, 0, nullptr, 0, &pub, &priv), CKR_MECHANISM_INVALID);
    EXPECT_TRUE(debuglog::contains("GenerateKeyPair error "));

    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    EXPECT_EQ(generate(h), CKR_USER_NOT_LOGGED_IN);
}

// What the token cannot make is refused before the card is asked: session
// keys, a key type or class other than the mechanism's. No template, or
// one that agrees, generates.
TEST_F(SignKeysTest, KeyPairTemplatesTheTokenCannotHonour) {
    // CK_ATTRIBUTE holds a pointer to its value, so these locals have to outlive the templates
    // built from them.
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_KEY_TYPE ec = CKK_EC, rsa = CKK_RSA, gost = CKK_VORT_GOST;
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY, cert = CKO_CERTIFICATE;
    CK_BYTE oneByte = 0;
    using Template = std::vector<CK_ATTRIBUTE>;
    // A value of the wrong length gives CKR_ATTRIBUTE_VALUE_INVALID, as does CKA_TOKEN false; a
    // well-formed key type or class that does not fit gives CKR_TEMPLATE_INCONSISTENT. The
    // two-byte CKA_TOKEN case borrows rsa's storage merely to have something to point at.
    const struct Case {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        Template pub, priv;
        CK_RV rv;
    } cases[] = {
        {"public CKA_TOKEN false", CKM_RSA_PKCS_KEY_PAIR_GEN, {attr(CKA_TOKEN, no)}, {}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"private CKA_TOKEN false", CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {attr(CKA_TOKEN, no)}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"CKA_TOKEN of two bytes", CKM_RSA_PKCS_KEY_PAIR_GEN, {CK_ATTRIBUTE{CKA_TOKEN, &rsa, 2}}, {},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"EC key type with RSA", CKM_RSA_PKCS_KEY_PAIR_GEN, {attr(CKA_KEY_TYPE, ec)}, {}, CKR_TEMPLATE_INCONSISTENT},
        {"GOST private key type with RSA", CKM_RSA_PKCS_KEY_PAIR_GEN, {attr(CKA_KEY_TYPE, rsa)},
         {attr(CKA_KEY_TYPE, gost)}, CKR_TEMPLATE_INCONSISTENT},
        {"RSA key type with GOST", CKM_VORT_GOST_KEY_PAIR_GEN, {}, {attr(CKA_KEY_TYPE, rsa)},
         CKR_TEMPLATE_INCONSISTENT},
        {"key type of one byte", CKM_RSA_PKCS_KEY_PAIR_GEN, {attr(CKA_KEY_TYPE, oneByte)}, {},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"private class in the public template", CKM_RSA_PKCS_KEY_PAIR_GEN, {attr(CKA_CLASS, privClass)}, {},
         CKR_TEMPLATE_INCONSISTENT},
        {"public class in the private template", CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {attr(CKA_CLASS, pubClass)},
         CKR_TEMPLATE_INCONSISTENT},
        {"certificate class", CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {attr(CKA_CLASS, cert)}, CKR_TEMPLATE_INCONSISTENT},
    };
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        // Cleared per case, so a stray card command is blamed on the case that sent it.
        fakepcsc::clearApduLog();
        // Copied because the case is const while the call takes pointers to modifiable attributes.
        Template pt = c.pub, vt = c.priv;
        EXPECT_EQ(p11->C_GenerateKeyPair(h, &m, pt.empty() ? nullptr : pt.data(), CK_ULONG(pt.size()),
                                         vt.empty() ? nullptr : vt.data(), CK_ULONG(vt.size()), &pub, &priv),
                  c.rv);
        EXPECT_TRUE(fakepcsc::apduLog().empty());
    }
    EXPECT_EQ(kt->count("GenerateKeyPair"), 0u);

    // Templates that agree with what the token makes.
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Template pt{attr(CKA_TOKEN, yes), attr(CKA_CLASS, pubClass), attr(CKA_KEY_TYPE, rsa)};
    Template vt{attr(CKA_TOKEN, yes), attr(CKA_CLASS, privClass), attr(CKA_KEY_TYPE, rsa)};
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &gen, pt.data(), CK_ULONG(pt.size()), vt.data(), CK_ULONG(vt.size()), &pub,
                                     &priv),
              CKR_OK);
    // A mechanism the family does not have is its driver's to refuse, key
    // type or not.
    CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    Template ecType{attr(CKA_KEY_TYPE, ec)};
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &ecGen, ecType.data(), 1, nullptr, 0, &pub, &priv), CKR_MECHANISM_INVALID);
    // One for the agreeing RSA templates and one for the EC request, which passed the template
    // checks and was refused by the driver.
    EXPECT_EQ(kt->count("GenerateKeyPair"), 2u);
}

TEST_F(SignKeysTest, GeneratedKeysAreInTheTable) {
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(p11->C_GenerateKeyPair(h, &gen, nullptr, 0, nullptr, 0, &pub, &priv), CKR_OK);
    // The token starts with three entries, so the new pair takes the next two handles, public key
    // first.
    EXPECT_EQ(pub, 4u);
    EXPECT_EQ(priv, 5u);
    EXPECT_EQ(label(h, priv), "generated");
    EXPECT_EQ(oiFlags & 1, 0u);
    // The new private key can be used at once, in the same session and without another login.
    EXPECT_EQ(signInit(h, priv), CKR_OK);
}

}  // namespace
