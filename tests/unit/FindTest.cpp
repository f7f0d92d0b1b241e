// Object search: an object is found when every template attribute agrees
// with the value it serves; one search per session, handles in table
// order, none twice.
#include "support/CoreFixture.h"

namespace {

using namespace testfamily;
using sim::Bytes;
using Handles = std::vector<CK_OBJECT_HANDLE>;

const Bytes issuer1{0x30, 0x01, 0x01}, issuer2{0x30, 0x01, 0x02};
const Bytes serial1{0x02, 0x02, 0x00, 0x01}, serial2{0x02, 0x02, 0x00, 0x02};
// A whole certificate by its outer shape: what a token takes to store.
const Bytes certBody{0x30, 0x0A, 0x30, 0x03, 0x02, 0x01, 0x05, 0x30, 0x00, 0x03, 0x01, 0x00};

class FindTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        kt = &addToken(TOKEN_TYPE_KT, {
                                          certificate("Alice", 1, certBody, issuer1, serial1),  // 1
                                          publicKey("Alice", 1, Bytes(128, 1)),                  // 2
                                          privateKey("Alice", 1),                                // 3
                                          certificate("Bob", 2, certBody, issuer1, serial2),     // 4
                                          certificate("", 3, certBody, issuer2, serial1),        // 5
                                          Object{},                                              // 6: empty
                                          publicKey("Bob", 2, Bytes(128, 2)),                    // 7
                                          privateKey("Bob", 2),                                  // 8
                                      });
        start();
        h = open(TOKEN_TYPE_KT);
        // The private keys are found only by the logged-in user.
        ASSERT_EQ(login(h), CKR_OK);
    }

    // The library again with other objects on the card: a fresh table.
    void restartWith(std::vector<Object> objects) {
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        kt->objects = std::move(objects);
        start();
        h = open(TOKEN_TYPE_KT);
        ASSERT_EQ(login(h), CKR_OK);
    }

    // Adds up the loads of every handle. Reading kt->certLoads[c] elsewhere may create an entry
    // with count 0, which leaves this sum unchanged.
    unsigned certLoads() const {
        unsigned n = 0;
        for (auto &[handle, count] : kt->certLoads) n += count;
        return n;
    }

    // Points at the simulated token itself, so a test can change its objects or make a load fail
    // after SetUp. New objects are followed by refreshSlots() before the next search.
    Family *kt = nullptr;
    CK_SESSION_HANDLE h = 0;
};

TEST_F(FindTest, TemplateAttributesMustAllAgree) {
    // An attribute carries a pointer to its value, not the value, so these variables have to
    // outlive the table of cases below.
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE, pub = CKO_PUBLIC_KEY, priv = CKO_PRIVATE_KEY;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE id2 = 2, id9 = 9;
    // The empty label is a value to compare, not a wildcard: it finds object 5, whose label is
    // empty, and not object 6, which has no attributes at all. The long label starts with the same
    // letter as "Alice" but must still match nothing.
    const std::string alice = "Alice", empty, longLabel(60, 'A');
    struct Case {
        const char *name;
        std::vector<CK_ATTRIBUTE> templ;
        Handles found;
    };
    // Each further attribute narrows the result, in whatever order the template lists them. Serial
    // number serial1 alone fits 1 and 5, issuer1 alone fits 1 and 4, so together they leave 1. An
    // attribute that an object does not serve counts as a disagreement, hence no public key for a
    // serial number. The last case passes a valid class but a length of 1, and the differing
    // length is enough to reject it.
    const Case cases[] = {
        {"empty template", {}, {1, 2, 3, 4, 5, 7, 8}},
        {"class only", {attr(CKA_CLASS, cert)}, {1, 4, 5}},
        {"class and certificate type", {attr(CKA_CLASS, cert), attr(CKA_CERTIFICATE_TYPE, x509)}, {1, 4, 5}},
        {"certificate type first", {attr(CKA_CERTIFICATE_TYPE, x509), attr(CKA_CLASS, cert)}, {1, 4, 5}},
        {"class and id", {attr(CKA_CLASS, priv), attr(CKA_ID, id2)}, {8}},
        {"id nobody has", {attr(CKA_ID, id9)}, {}},
        {"label", {attrText(CKA_LABEL, alice)}, {1, 2, 3}},
        {"empty label", {attrText(CKA_LABEL, empty)}, {5}},
        {"label longer than any", {attrText(CKA_LABEL, longLabel)}, {}},
        {"issuer before class", {attrBytes(CKA_ISSUER, issuer1), attr(CKA_CLASS, cert)}, {1, 4}},
        {"class and serial number", {attr(CKA_CLASS, cert), attrBytes(CKA_SERIAL_NUMBER, serial1)}, {1, 5}},
        {"serial number of keys", {attr(CKA_CLASS, pub), attrBytes(CKA_SERIAL_NUMBER, serial1)}, {}},
        {"issuer and serial", {attrBytes(CKA_SERIAL_NUMBER, serial1), attrBytes(CKA_ISSUER, issuer1)}, {1}},
        {"certificate value", {attrBytes(CKA_VALUE, certBody)}, {1, 4, 5}},
        {"key type", {attr(CKA_KEY_TYPE, rsa)}, {2, 3, 7, 8}},
        {"sign flag", {attr(CKA_SIGN, yes)}, {3, 8}},
        {"private flag", {attr(CKA_PRIVATE, yes)}, {3, 8}},
        {"token flag", {attr(CKA_TOKEN, yes)}, {1, 2, 3, 4, 5, 7, 8}},
        {"unknown attribute", {attr(CKA_APPLICATION, yes)}, {}},
        {"class of the wrong size", {CK_ATTRIBUTE{CKA_CLASS, &cert, 1}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(h, c.templ), c.found);
    }
}

TEST_F(FindTest, CertificateFieldsLoadEachCertificateOnce) {
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE, pub = CKO_PUBLIC_KEY;
    EXPECT_EQ(find(h, {attr(CKA_CLASS, cert), attrBytes(CKA_ISSUER, issuer1)}), (Handles{1, 4}));
    EXPECT_EQ(certLoads(), 3u);
    for (CK_OBJECT_HANDLE c : {1, 4, 5}) EXPECT_EQ(kt->certLoads[c], 1u);

    EXPECT_EQ(find(h, {attrBytes(CKA_SUBJECT, Bytes{}), attr(CKA_CLASS, cert)}), (Handles{1, 4, 5}));
    EXPECT_EQ(certLoads(), 3u);

    // Objects that disagree elsewhere cost no card read; a slot list that
    // sees the same card keeps what was read.
    refreshSlots();
    EXPECT_EQ(find(h, {attrBytes(CKA_ISSUER, issuer1), attr(CKA_CLASS, pub)}), Handles{});
    EXPECT_EQ(find(h, {attrBytes(CKA_ISSUER, issuer2)}), Handles{5});
    EXPECT_EQ(certLoads(), 3u);
    // The table rebuilt for the first session after none reads them again, once.
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    h = open(TOKEN_TYPE_KT);
    EXPECT_EQ(find(h, {attrBytes(CKA_ISSUER, issuer2)}), Handles{5});
    EXPECT_EQ(certLoads(), 6u);
}

// A certificate the card does not deliver is no certificate without
// fields: the search answers the card's failure, stays at it, and reads it
// again on the next call.
TEST_F(FindTest, UnreadableCertificateAnswersTheFailureAndIsTriedAgain) {
    kt->enumerated[0].loadFails = true;
    CK_ATTRIBUTE byIssuer = attrBytes(CKA_ISSUER, issuer1);
    ASSERT_EQ(p11->C_FindObjectsInit(h, &byIssuer, 1), CKR_OK);
    CK_OBJECT_HANDLE got[8];
    CK_ULONG n = 99;
    EXPECT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_DEVICE_ERROR);
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_DEVICE_ERROR);
    EXPECT_EQ(kt->certLoads[1], 2u);
    EXPECT_EQ(kt->certLoads[4], 0u);
    kt->enumerated[0].loadFails = false;
    ASSERT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_OK);
    EXPECT_EQ(Handles(got, got + n), (Handles{1, 4}));
    EXPECT_EQ(kt->certLoads[1], 3u);
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);

    // Found before the failing one are handed out first; the failure comes
    // with the next call, and the search goes on from it.
    kt->enumerated[3].loadFails = true;  // "Bob"
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    start();
    h = open(TOKEN_TYPE_KT);
    kt->enumerated[3].loadFails = true;
    ASSERT_EQ(p11->C_FindObjectsInit(h, &byIssuer, 1), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_OK);
    EXPECT_EQ(Handles(got, got + n), Handles{1});
    EXPECT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_DEVICE_ERROR);
    kt->enumerated[3].loadFails = false;
    ASSERT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_OK);
    EXPECT_EQ(Handles(got, got + n), Handles{4});
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
}

// Until the user logs in, the private objects are hidden from search and
// attribute queries; the handles stay what they are.
TEST_F(FindTest, PrivateObjectsOnlyForTheLoggedInUser) {
    const Handles all{1, 2, 3, 4, 5, 7, 8}, publicOnes{1, 2, 4, 5, 7};
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    const auto visible = [&](CK_OBJECT_HANDLE o) {
        CK_OBJECT_CLASS cls = 0;
        CK_ATTRIBUTE a = attr(CKA_CLASS, cls);
        return p11->C_GetAttributeValue(h, o, &a, 1);
    };
    EXPECT_EQ(find(h, {}), all);
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    const CK_SESSION_HANDLE other = open(TOKEN_TYPE_KT, CKF_SERIAL_SESSION);
    for (CK_SESSION_HANDLE session : {h, other}) {
        SCOPED_TRACE(session);
        EXPECT_EQ(find(session, {}), publicOnes);
        EXPECT_EQ(find(session, {attr(CKA_CLASS, priv)}), Handles{});
        EXPECT_EQ(find(session, {attr(CKA_PRIVATE, yes)}), Handles{});
    }
    EXPECT_EQ(visible(3), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(visible(8), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(visible(2), CKR_OK);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(h, &rsa, 3), CKR_USER_NOT_LOGGED_IN);

    // A search begun before the login hands out the private keys after it.
    ASSERT_EQ(p11->C_FindObjectsInit(other, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE got[8];
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_FindObjects(other, got, 2, &n), CKR_OK);
    EXPECT_EQ(Handles(got, got + n), (Handles{1, 2}));
    ASSERT_EQ(login(h), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(other, got, 8, &n), CKR_OK);
    EXPECT_EQ(Handles(got, got + n), (Handles{3, 4, 5, 7, 8}));
    ASSERT_EQ(p11->C_FindObjectsFinal(other), CKR_OK);
    EXPECT_EQ(find(other, {attr(CKA_CLASS, priv)}), (Handles{3, 8}));
    EXPECT_EQ(visible(3), CKR_OK);
    EXPECT_EQ(label(other, 8), "Bob");
}

// Each search walks the objects that were on the token when it began: a
// write of another session that moves table positions neither skips an
// object nor hands one out twice.
TEST_F(FindTest, AnotherSessionsWriteMovesNoObjectOfASearch) {
    std::vector<Object> five;
    for (uint8_t i = 1; i <= 5; ++i) five.push_back(certificate("c" + std::to_string(i), i, certBody));
    restartWith(five);
    const CK_SESSION_HANDLE writer = open(TOKEN_TYPE_KT);
    CK_OBJECT_HANDLE got[8];
    CK_ULONG n = 0;

    ASSERT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(h, got, 3, &n), CKR_OK);
    EXPECT_EQ(Handles(got, got + n), (Handles{1, 2, 3}));
    ASSERT_EQ(p11->C_DestroyObject(writer, 1), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_OK);
    EXPECT_EQ(Handles(got, got + n), (Handles{4, 5}));
    ASSERT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
    EXPECT_EQ(label(h, 4), "c4");

    // A certificate stored in front of the others moves them up: still
    // each once, and what went since the search began is skipped.
    ASSERT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(h, got, 2, &n), CKR_OK);
    EXPECT_EQ(Handles(got, got + n), (Handles{2, 3}));
    kt->createAt = 0;
    const std::string name = "new";
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE id = 9;
    std::vector<CK_ATTRIBUTE> templ{attr(CKA_CLASS, cert), attr(CKA_TOKEN, yes), attrBytes(CKA_VALUE, certBody),
                                    attrText(CKA_LABEL, name), attr(CKA_ID, id)};
    CK_OBJECT_HANDLE stored = 0;
    ASSERT_EQ(p11->C_CreateObject(writer, templ.data(), CK_ULONG(templ.size()), &stored), CKR_OK);
    EXPECT_EQ(stored, 6u);
    ASSERT_EQ(p11->C_DestroyObject(writer, 5), CKR_OK);
    Handles rest;
    do {
        ASSERT_EQ(p11->C_FindObjects(h, got, 1, &n), CKR_OK);
        rest.insert(rest.end(), got, got + n);
    } while (n);
    EXPECT_EQ(rest, Handles{4});
    ASSERT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
    EXPECT_EQ(find(h, {}), (Handles{6, 2, 3, 4}));
}

TEST_F(FindTest, HandlesComeOutAtMostCountAtATime) {
    // A null template is accepted when its count is 0, and it matches every object that is not
    // empty.
    ASSERT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    // Seven objects: 2, 2, 2, 1, 0.
    Handles all;
    for (CK_ULONG expected : {2u, 2u, 2u, 1u, 0u}) {
        CK_OBJECT_HANDLE got[3] = {};
        // No call here can return 99, so a count that was never written shows up. The last round
        // still answers CKR_OK, and its count of 0 is what tells the caller that the search is
        // exhausted.
        CK_ULONG n = 99;
        ASSERT_EQ(p11->C_FindObjects(h, got, 2, &n), CKR_OK);
        EXPECT_EQ(n, expected);
        all.insert(all.end(), got, got + n);
    }
    EXPECT_EQ(all, (Handles{1, 2, 3, 4, 5, 7, 8}));
    CK_ULONG n = 99;
    CK_OBJECT_HANDLE one;
    EXPECT_EQ(p11->C_FindObjects(h, &one, 0, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    // Running out of handles does not end the search. It stays active until this call, which
    // therefore succeeds.
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
}

TEST_F(FindTest, FiveMatchesTwoAtATime) {
    restartWith(std::vector<Object>(5, certificate("same", 1, certBody)));
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE t = attr(CKA_CLASS, cert);
    ASSERT_EQ(p11->C_FindObjectsInit(h, &t, 1), CKR_OK);
    for (CK_ULONG expected : {2u, 2u, 1u, 0u}) {
        CK_OBJECT_HANDLE got[2];
        CK_ULONG n = 0;
        ASSERT_EQ(p11->C_FindObjects(h, got, 2, &n), CKR_OK);
        EXPECT_EQ(n, expected);
    }
}

TEST_F(FindTest, MoreThanSixtyMatches) {
    std::vector<Object> many;
    for (int i = 0; i < 150; ++i) many.push_back(certificate("c" + std::to_string(i), uint8_t(i), certBody));
    restartWith(many);
    Handles expected;
    for (CK_OBJECT_HANDLE i = 1; i <= 150; ++i) expected.push_back(i);
    EXPECT_EQ(find(h, {}, 200), expected);
    EXPECT_EQ(find(h, {}, 25), expected);
    EXPECT_EQ(find(h, {}, 1), expected);
}

TEST_F(FindTest, SearchStateRules) {
    CK_OBJECT_HANDLE got[8];
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);

    CK_OBJECT_CLASS cert = CKO_CERTIFICATE, priv = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE certs = attr(CKA_CLASS, cert), privs = attr(CKA_CLASS, priv);
    ASSERT_EQ(p11->C_FindObjectsInit(h, &certs, 1), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(h, got, 1, &n), CKR_OK);
    EXPECT_EQ(got[0], 1u);
    // A second init while one is active is refused and leaves it as it was.
    EXPECT_EQ(p11->C_FindObjectsInit(0, &privs, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_FindObjectsInit(h, &privs, 1), CKR_OPERATION_ACTIVE);
    EXPECT_TRUE(debuglog::contains("FindObjectsInit CKR_OPERATION_ACTIVE"));
    ASSERT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_OK);
    EXPECT_EQ(Handles(got, got + n), (Handles{4, 5}));
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);

    // C_Finalize ends it.
    ASSERT_EQ(p11->C_FindObjectsInit(h, &certs, 1), CKR_OK);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    start();
    h = open(TOKEN_TYPE_KT);
    EXPECT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_OPERATION_NOT_INITIALIZED);
}

// Each session has its own search: two interleaved searches keep their
// templates and cursors, and ending one leaves the other.
TEST_F(FindTest, SearchesOfTwoSessionsAreIndependent) {
    const CK_SESSION_HANDLE other = open(TOKEN_TYPE_KT);
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE, priv = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE certs = attr(CKA_CLASS, cert), privs = attr(CKA_CLASS, priv);
    ASSERT_EQ(p11->C_FindObjectsInit(h, &certs, 1), CKR_OK);
    ASSERT_EQ(p11->C_FindObjectsInit(other, &privs, 1), CKR_OK);
    const struct {
        CK_SESSION_HANDLE session;
        CK_ULONG max;
        Handles found;
    } steps[] = {
        {h, 1, {1}}, {other, 1, {3}}, {h, 1, {4}}, {other, 8, {8}}, {h, 8, {5}}, {other, 8, {}}, {h, 8, {}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.session);
        CK_OBJECT_HANDLE got[8];
        CK_ULONG n = 0;
        ASSERT_EQ(p11->C_FindObjects(step.session, got, step.max, &n), CKR_OK);
        EXPECT_EQ(Handles(got, got + n), step.found);
    }
    EXPECT_EQ(p11->C_FindObjectsFinal(other), CKR_OK);
    CK_OBJECT_HANDLE got[8];
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_FindObjects(other, got, 8, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_OK);
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
    // Closing a session ends only its own search.
    ASSERT_EQ(p11->C_FindObjectsInit(h, &certs, 1), CKR_OK);
    ASSERT_EQ(p11->C_FindObjectsInit(other, &certs, 1), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(other), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(h, got, 8, &n), CKR_OK);
    EXPECT_EQ(Handles(got, got + n), (Handles{1, 4, 5}));
}

TEST_F(FindTest, BadInput) {
    CK_OBJECT_HANDLE got[4];
    CK_ULONG n = 0;
    CK_ATTRIBUTE noValue{CKA_LABEL, nullptr, 5};
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 2), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjectsInit(h, &noValue, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjectsInit(h + 1, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    EXPECT_EQ(p11->C_FindObjects(h, nullptr, 4, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjects(h, got, 4, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjects(0, got, 4, &n), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
    // An over-long value in the template matches nothing and is not copied.
    CK_BYTE one = 0;
    CK_ATTRIBUTE huge{CKA_VALUE, &one, 0x7FFFFFFF};
    ASSERT_EQ(p11->C_FindObjectsInit(h, &huge, 1), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(h, got, 4, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(FindTest, SessionAndTokenChecks) {
    ASSERT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    // The card went away: the session and its search with it.
    fakepcsc::removeCard(readers[TOKEN_TYPE_KT]);
    refreshSlots();
    CK_OBJECT_HANDLE got[4];
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_FindObjects(h, got, 4, &n), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(debuglog::contains("FindObjects CKR_SESSION_HANDLE_INVALID"));
}

}  // namespace
