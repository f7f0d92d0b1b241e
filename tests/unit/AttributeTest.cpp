// Attribute retrieval: what each class answers, the result rule, buffer
// lengths, the private key's pair values and the lazy loads.
#include <map>
#include <optional>

#include "support/CoreFixture.h"

namespace {

using namespace testfamily;
using sim::Bytes;

// Gives the value in the machine's own byte order and CK_ULONG width, as it would lie in a
// caller's variable, so the expected bytes hold on any platform.
Bytes ulong(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
Bytes byte(uint8_t v) { return {v}; }
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// CK_DATE is eight characters with no terminator: four of year, two of month, two of day. The
// string must supply all eight, because sizeof d bytes are copied without a length check.
CK_DATE date(const char *yyyymmdd) {
    CK_DATE d;
    std::memcpy(&d, yyyymmdd, sizeof d);
    return d;
}

// The sizes matter to the expectations below: 128 modulus bytes give the 1024 expected for
// CKA_MODULUS_BITS, and a length query on the certificate must report 40. Issuer, serial and
// subject differ from one another, so serving one in place of another shows.
const Bytes certValue(40, 0x30), issuer{0x30, 0x02, 0x31, 0x00}, serial{0x02, 0x01, 0x07},
    subject{0x30, 0x03, 0x31, 0x01, 0x00}, modulus(128, 0xAB), gostValue(64, 0xEE);

// A handle is the object's position in the token's list plus one, so this order must match the
// list in SetUp: CERT is 1 and lies in VORTObj[0]. EMPTY comes last, which makes EMPTY + 1 the
// first handle out of range.
enum : CK_OBJECT_HANDLE { CERT = 1, RSA_PUB, RSA_PRIV, GOST_PRIV, GOST_PUB, EMPTY };

class AttributeTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        Object cert = certificate("Cert A", 1, certValue, issuer, serial, subject);
        cert.start = date("20240101");
        cert.end = date("20260101");
        // RSA_PRIV directly follows RSA_PUB, which lets the private key answer with its partner's
        // modulus and exponent. The GOST pair is listed the other way round to cover a private key
        // without that neighbour, and Object{} leaves the last position empty.
        kt = &addToken(TOKEN_TYPE_KT, {cert, publicKey("Key A", 1, modulus), privateKey("Key A", 1),
                                       privateKey("Gost", 2, CKK_VORT_GOST),
                                       publicKey("Gost", 2, gostValue, CKK_VORT_GOST), Object{}});
        start();
        h = open(TOKEN_TYPE_KT);
    }

    // Lengths are written back into t, so a second call with the same vector starts from the
    // lengths the first one left. A failed entry then holds CK_UNAVAILABLE_INFORMATION and needs
    // its length set again before reuse.
    CK_RV get(CK_OBJECT_HANDLE o, std::vector<CK_ATTRIBUTE> &t) {
        return p11->C_GetAttributeValue(h, o, t.data(), CK_ULONG(t.size()));
    }

    // Tests read its load counters, which are keyed by object handle, and alter its enumerated
    // list, which is indexed from 0.
    Family *kt = nullptr;
    CK_SESSION_HANDLE h = 0;
};

struct Row {
    CK_OBJECT_HANDLE object;
    CK_ATTRIBUTE_TYPE type;
    std::optional<Bytes> value;  // none: refused with the code below
    CK_RV refused = CKR_ATTRIBUTE_TYPE_INVALID;
};

TEST_F(AttributeTest, EveryClassAnswersItsAttributes) {
    ASSERT_EQ(login(h), CKR_OK);  // the private keys are the user's
    const auto no = std::nullopt;
    const CK_RV secret = CKR_ATTRIBUTE_SENSITIVE;
    const Row rows[] = {
        // Every entry.
        {CERT, CKA_CLASS, ulong(CKO_CERTIFICATE)}, {RSA_PUB, CKA_CLASS, ulong(CKO_PUBLIC_KEY)},
        {RSA_PRIV, CKA_CLASS, ulong(CKO_PRIVATE_KEY)}, {CERT, CKA_TOKEN, byte(1)}, {RSA_PRIV, CKA_PRIVATE, byte(1)},
        {CERT, CKA_PRIVATE, byte(0)}, {CERT, CKA_LABEL, text("Cert A")}, {GOST_PUB, CKA_ID, byte(2)},
        {RSA_PUB, CKA_MODIFIABLE, byte(0)},
        // Certificate.
        {CERT, CKA_VALUE, certValue}, {CERT, CKA_CERTIFICATE_TYPE, ulong(CKC_X_509)}, {CERT, CKA_ISSUER, issuer},
        {CERT, CKA_SERIAL_NUMBER, serial}, {CERT, CKA_TRUSTED, byte(0)}, {CERT, CKA_SUBJECT, subject},
        {CERT, CKA_START_DATE, text("20240101")}, {CERT, CKA_END_DATE, text("20260101")},
        {CERT, CKA_VORT_CERTIFICATE, byte(1)}, {CERT, CKA_KEY_TYPE, no}, {CERT, CKA_MODULUS_BITS, no},
        {CERT, CKA_SIGN, no}, {CERT, CKA_LOCAL, no},
        // Public key.
        {RSA_PUB, CKA_KEY_TYPE, ulong(CKK_RSA)}, {RSA_PUB, CKA_ENCRYPT, byte(1)}, {RSA_PUB, CKA_WRAP, byte(0)},
        {RSA_PUB, CKA_VERIFY, byte(1)}, {RSA_PUB, CKA_LOCAL, byte(1)}, {RSA_PUB, CKA_MODULUS, modulus},
        {RSA_PUB, CKA_MODULUS_BITS, ulong(1024)}, {RSA_PUB, CKA_PUBLIC_EXPONENT, (Bytes{1, 0, 1})},
        {RSA_PUB, CKA_DERIVE, byte(0)}, {RSA_PUB, CKA_VALUE, no}, {RSA_PUB, CKA_START_DATE, no},
        {RSA_PUB, CKA_SIGN, no}, {RSA_PUB, CKA_ISSUER, no}, {RSA_PUB, CKA_VORT_CERTIFICATE, no},
        {RSA_PUB, CKA_PRIVATE_EXPONENT, no},
        // A GOST public key serves its value and none of the RSA values.
        {GOST_PUB, CKA_KEY_TYPE, ulong(CKK_VORT_GOST)}, {GOST_PUB, CKA_VALUE, gostValue},
        {GOST_PUB, CKA_DERIVE, byte(0)}, {GOST_PUB, CKA_MODULUS, no}, {GOST_PUB, CKA_MODULUS_BITS, no},
        {GOST_PUB, CKA_PUBLIC_EXPONENT, no},
        // Private key.
        {RSA_PRIV, CKA_KEY_TYPE, ulong(CKK_RSA)}, {RSA_PRIV, CKA_SENSITIVE, byte(1)},
        {RSA_PRIV, CKA_DECRYPT, byte(1)}, {RSA_PRIV, CKA_UNWRAP, byte(0)}, {RSA_PRIV, CKA_SIGN, byte(1)},
        {RSA_PRIV, CKA_SIGN_RECOVER, byte(0)}, {RSA_PRIV, CKA_DERIVE, byte(0)},
        {RSA_PRIV, CKA_EXTRACTABLE, byte(0)}, {RSA_PRIV, CKA_LOCAL, byte(1)},
        {RSA_PRIV, CKA_NEVER_EXTRACTABLE, byte(1)}, {RSA_PRIV, CKA_ALWAYS_SENSITIVE, byte(1)},
        {RSA_PRIV, CKA_ALWAYS_AUTHENTICATE, byte(0)}, {RSA_PRIV, CKA_WRAP_WITH_TRUSTED, byte(0)},
        {RSA_PRIV, CKA_MODULUS, modulus}, {RSA_PRIV, CKA_PUBLIC_EXPONENT, (Bytes{1, 0, 1})},
        {RSA_PRIV, CKA_MODULUS_BITS, no}, {RSA_PRIV, CKA_END_DATE, no}, {RSA_PRIV, CKA_ENCRYPT, no},
        // The private values are held on the card and never handed out.
        {RSA_PRIV, CKA_VALUE, no, secret}, {RSA_PRIV, CKA_PRIVATE_EXPONENT, no, secret},
        {RSA_PRIV, CKA_PRIME_1, no, secret}, {RSA_PRIV, CKA_PRIME_2, no, secret},
        {RSA_PRIV, CKA_EXPONENT_1, no, secret}, {RSA_PRIV, CKA_EXPONENT_2, no, secret},
        {RSA_PRIV, CKA_COEFFICIENT, no, secret}, {GOST_PRIV, CKA_VALUE, no, secret},
        {GOST_PRIV, CKA_PRIVATE_EXPONENT, no}, {CERT, CKA_PRIME_1, no}, {GOST_PUB, CKA_COEFFICIENT, no},
        {GOST_PRIV, CKA_KEY_TYPE, ulong(CKK_VORT_GOST)}, {GOST_PRIV, CKA_DERIVE, byte(0)},
        // A GOST private key is not preceded by its public key: no pair values.
        {GOST_PRIV, CKA_MODULUS, no}, {GOST_PRIV, CKA_PUBLIC_EXPONENT, no},
        // Unknown everywhere.
        {CERT, CKA_APPLICATION, no}, {RSA_PRIV, CKA_OBJECT_ID, no}, {RSA_PUB, 0x80000001UL, no},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "object " << r.object << " attribute 0x" << std::hex << r.type);
        std::vector<CK_ATTRIBUTE> t{{r.type, nullptr, 0}};
        if (!r.value) {
            EXPECT_EQ(get(r.object, t), r.refused);
            EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
            continue;
        }
        ASSERT_EQ(get(r.object, t), CKR_OK);
        ASSERT_EQ(t[0].ulValueLen, r.value->size());
        Bytes got(r.value->size() + 1, 0xCC);
        t[0].pValue = got.data();
        ASSERT_EQ(get(r.object, t), CKR_OK);
        EXPECT_EQ(Bytes(got.begin(), got.end() - 1), *r.value);
        EXPECT_EQ(got.back(), 0xCC);
    }
}

// A missing attribute fails the call as a whole without stopping the rest: the class is still
// written, while the unknown entry keeps its buffer untouched and has its length marked.
TEST_F(AttributeTest, OkOnlyWhenEveryAttributeWasServed) {
    CK_OBJECT_CLASS cls = 0;
    CK_BYTE junk[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    std::vector<CK_ATTRIBUTE> t{attr(CKA_CLASS, cls), {CKA_APPLICATION, junk, sizeof junk}};
    EXPECT_EQ(get(CERT, t), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(cls, CKO_CERTIFICATE);
    EXPECT_EQ(t[0].ulValueLen, sizeof cls);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(junk[0], 0xCC);
    EXPECT_TRUE(debuglog::contains("GetAttributeValue UNKNOWN ATTRIBUTE: "));
    EXPECT_TRUE(debuglog::contains("C_GetAttributeValue CKR_ATTRIBUTE_TYPE_INVALID"));
}

// Both entries fail, for different reasons: a certificate has no CKA_MODULUS_BITS, and one byte is
// too few for the six of "Cert A". The later entry's error is returned, so swapping the entries
// swaps the result.
TEST_F(AttributeTest, TheLastFailureDecides) {
    CK_ULONG bits = 0;
    char oneByte[1] = {'\x7F'};
    std::vector<CK_ATTRIBUTE> t{attr(CKA_MODULUS_BITS, bits), {CKA_LABEL, oneByte, 1}};
    EXPECT_EQ(get(CERT, t), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(oneByte[0], '\x7F');
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_TRUE(debuglog::contains("GetAttributeValue CKA_LABEL error CKR_BUFFER_TOO_SMALL"));

    // The label entry needs its length of 1 stated anew, because the call above overwrote it in t.
    std::vector<CK_ATTRIBUTE> reversed{{CKA_LABEL, oneByte, 1}, attr(CKA_MODULUS_BITS, bits)};
    EXPECT_EQ(get(CERT, reversed), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_F(AttributeTest, BufferLengthsAreCheckedBeforeCopying) {
    // Exactly the label's length: served, no terminator written.
    char exact[7] = {0, 0, 0, 0, 0, 0, '#'};
    std::vector<CK_ATTRIBUTE> t{{CKA_LABEL, exact, 6}};
    EXPECT_EQ(get(CERT, t), CKR_OK);
    EXPECT_EQ(std::string(exact, 7), "Cert A#");

    // One byte short of the certificate: nothing is written.
    Bytes buf(certValue.size() - 1, 0xCC);
    std::vector<CK_ATTRIBUTE> v{{CKA_VALUE, buf.data(), CK_ULONG(buf.size())}};
    EXPECT_EQ(get(CERT, v), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(v[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(buf, Bytes(buf.size(), 0xCC));
    EXPECT_TRUE(debuglog::contains("GetAttributeValue pTemplate.ulValueLen = "));

    // A fixed-size value needs its whole size.
    CK_BYTE small[2];
    std::vector<CK_ATTRIBUTE> c{{CKA_CLASS, small, sizeof small}};
    EXPECT_EQ(get(CERT, c), CKR_BUFFER_TOO_SMALL);
}

TEST_F(AttributeTest, LengthsFromTheCardAreBoundedByTheirFields) {
    ASSERT_EQ(login(h), CKR_OK);  // the private keys are the user's
    CK_ATTRIBUTE probe{CKA_ISSUER, nullptr, 0};
    ASSERT_EQ(p11->C_GetAttributeValue(h, CERT, &probe, 1), CKR_OK);  // loads the certificate
    auto *cert = static_cast<VORT_CERT_ATTRS *>(VORTObj[CERT - 1].pAttrs);
    cert->issuerLen = 5000;
    cert->valueLen = 100000;
    auto *pub = static_cast<VORT_PUBKEY_ATTRS *>(VORTObj[RSA_PUB - 1].pAttrs);
    pub->modulusBits = 4096 * 8;
    pub->publicExponentLen = 9;
    std::vector<CK_ATTRIBUTE> t{{CKA_ISSUER, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    ASSERT_EQ(get(CERT, t), CKR_OK);
    EXPECT_EQ(t[0].ulValueLen, sizeof cert->issuer);
    EXPECT_EQ(t[1].ulValueLen, sizeof cert->value);
    std::vector<CK_ATTRIBUTE> k{{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    ASSERT_EQ(get(RSA_PRIV, k), CKR_OK);
    EXPECT_EQ(k[0].ulValueLen, sizeof pub->modulus);
    EXPECT_EQ(k[1].ulValueLen, sizeof pub->publicExponent);
}

TEST_F(AttributeTest, CertificateIsLoadedOnceOnFirstNeed) {
    CK_OBJECT_CLASS cls;
    std::vector<CK_ATTRIBUTE> c{attr(CKA_CLASS, cls), {CKA_LABEL, nullptr, 0}};
    ASSERT_EQ(get(CERT, c), CKR_OK);
    EXPECT_EQ(kt->certLoads[CERT], 0u);

    // A length query reads the card.
    std::vector<CK_ATTRIBUTE> t{{CKA_VALUE, nullptr, 0}};
    ASSERT_EQ(get(CERT, t), CKR_OK);
    EXPECT_EQ(t[0].ulValueLen, certValue.size());
    EXPECT_EQ(kt->certLoads[CERT], 1u);
    std::vector<CK_ATTRIBUTE> rest{{CKA_ISSUER, nullptr, 0}, {CKA_SUBJECT, nullptr, 0},
                                   {CKA_SERIAL_NUMBER, nullptr, 0}, {CKA_START_DATE, nullptr, 0}};
    ASSERT_EQ(get(CERT, rest), CKR_OK);
    EXPECT_EQ(kt->certLoads[CERT], 1u);

    // A slot list that sees the same card keeps the table and what it loaded.
    refreshSlots();
    ASSERT_EQ(get(CERT, t), CKR_OK);
    EXPECT_EQ(kt->certLoads[CERT], 1u);
    // A rebuilt table (the first session after none) reads it again.
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    h = open(TOKEN_TYPE_KT);
    ASSERT_EQ(get(CERT, t), CKR_OK);
    EXPECT_EQ(kt->certLoads[CERT], 2u);
}

// A value the card does not deliver is not served empty: the call answers
// the failure, and the next query reads the card again.
TEST_F(AttributeTest, UnreadableValueAnswersTheFailureAndIsTriedAgain) {
    ASSERT_EQ(login(h), CKR_OK);
    struct Case {
        CK_OBJECT_HANDLE object, loaded;
        CK_ATTRIBUTE_TYPE type;
        const std::map<CK_OBJECT_HANDLE, unsigned> &loads;
        Bytes value;
    };
    const Case cases[] = {
        {CERT, CERT, CKA_VALUE, kt->certLoads, certValue},
        {CERT, CERT, CKA_ISSUER, kt->certLoads, issuer},
        {RSA_PUB, RSA_PUB, CKA_MODULUS, kt->publicKeyLoads, modulus},
        {RSA_PRIV, RSA_PUB, CKA_MODULUS, kt->publicKeyLoads, modulus},
        {GOST_PUB, GOST_PUB, CKA_VALUE, kt->publicKeyLoads, gostValue},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        start();
        h = open(TOKEN_TYPE_KT);
        ASSERT_EQ(login(h), CKR_OK);
        kt->enumerated[c.loaded - 1].loadFails = true;
        const auto count = [&] {
            auto it = c.loads.find(c.loaded);
            return it == c.loads.end() ? 0u : it->second;
        };
        const unsigned before = count();
        const auto loads = [&] { return count() - before; };
        std::vector<CK_ATTRIBUTE> t{{CKA_LABEL, nullptr, 0}, {c.type, nullptr, 0}};
        EXPECT_EQ(get(c.object, t), CKR_DEVICE_ERROR);
        EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(get(c.object, t), CKR_DEVICE_ERROR);
        EXPECT_EQ(loads(), 2u);
        // What needs no card read is still served.
        std::vector<CK_ATTRIBUTE> label{{CKA_LABEL, nullptr, 0}};
        EXPECT_EQ(get(c.object, label), CKR_OK);
        kt->enumerated[c.loaded - 1].loadFails = false;
        Bytes got(c.value.size() + 8);
        std::vector<CK_ATTRIBUTE> v{{c.type, got.data(), CK_ULONG(got.size())}};
        ASSERT_EQ(get(c.object, v), CKR_OK);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + long(v[0].ulValueLen)), c.value);
        EXPECT_EQ(loads(), 3u);
    }
}

TEST_F(AttributeTest, PrivateKeyModulusComesFromItsPublicKey) {
    ASSERT_EQ(login(h), CKR_OK);  // the private keys are the user's
    Bytes got(modulus.size());
    std::vector<CK_ATTRIBUTE> t{{CKA_MODULUS, got.data(), CK_ULONG(got.size())}};
    ASSERT_EQ(get(RSA_PRIV, t), CKR_OK);
    EXPECT_EQ(got, modulus);
    EXPECT_EQ(kt->publicKeyLoads[RSA_PUB], 1u);
    EXPECT_EQ(kt->publicKeyLoads.count(RSA_PRIV), 0u);
    ASSERT_EQ(get(RSA_PUB, t), CKR_OK);
    EXPECT_EQ(kt->publicKeyLoads[RSA_PUB], 1u);
}

// The RSA values of a GOST public key are refused without reading the
// card; its own value is read once.
TEST_F(AttributeTest, GostPublicKeyReadsOnlyItsValueOnce) {
    for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT}) {
        std::vector<CK_ATTRIBUTE> t{{type, nullptr, 0}};
        EXPECT_EQ(get(GOST_PUB, t), CKR_ATTRIBUTE_TYPE_INVALID);
    }
    EXPECT_EQ(kt->publicKeyLoads[GOST_PUB], 0u);
    std::vector<CK_ATTRIBUTE> v{{CKA_VALUE, nullptr, 0}};
    ASSERT_EQ(get(GOST_PUB, v), CKR_OK);
    ASSERT_EQ(get(GOST_PUB, v), CKR_OK);
    EXPECT_EQ(kt->publicKeyLoads[GOST_PUB], 1u);
}

// A sensitive value beside served ones: the others are served, the
// sensitive one is unavailable and the call says why.
TEST_F(AttributeTest, SensitiveValueBesideServedOnes) {
    ASSERT_EQ(login(h), CKR_OK);  // the private keys are the user's
    CK_BBOOL sign = CK_FALSE;
    CK_BYTE exponent[256];
    std::vector<CK_ATTRIBUTE> t{{CKA_SIGN, &sign, sizeof sign}, {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent}};
    EXPECT_EQ(get(RSA_PRIV, t), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(sign, CK_TRUE);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_TRUE(debuglog::contains("C_GetAttributeValue CKR_ATTRIBUTE_SENSITIVE"));
}

TEST_F(AttributeTest, CallChecks) {
    CK_OBJECT_CLASS cls;
    CK_ATTRIBUTE a = attr(CKA_CLASS, cls);
    EXPECT_EQ(p11->C_GetAttributeValue(0, CERT, &a, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_GetAttributeValue(h, 0, &a, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11->C_GetAttributeValue(h, EMPTY + 1, &a, 1), CKR_OBJECT_HANDLE_INVALID);
    // A position the family left empty holds no object.
    EXPECT_EQ(p11->C_GetAttributeValue(h, EMPTY, &a, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11->C_GetAttributeValue(h, CERT, &a, 0), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(p11->C_GetAttributeValue(h, CERT, nullptr, 1), CKR_ARGUMENTS_BAD);
    // A private key is no object to a session without the user's login.
    EXPECT_EQ(p11->C_GetAttributeValue(h, RSA_PRIV, &a, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11->C_GetAttributeValue(h, GOST_PRIV, &a, 1), CKR_OBJECT_HANDLE_INVALID);
    // Public objects need no login, and a slot list that sees the same card costs no re-reading.
    refreshSlots();
    EXPECT_EQ(p11->C_GetAttributeValue(h, CERT, &a, 1), CKR_OK);
    EXPECT_EQ(kt->count("ObjectsInit"), 1u);
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(p11->C_GetAttributeValue(h, CERT, &a, 1), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
