// Identity card writing: certificates stored into a key set's file in
// pieces of 255 bytes, key pairs generated in a key set with its alias
// written over the certificate's length, and every failing step.
#include "IdCardFixture.h"
#include "support/GzipValue.h"

namespace idc {
namespace {


// Stores certificates and generates key pairs through the driver, then compares the commands the
// card received, the card's files, the returned handles and the log texts. A store selects the key
// set's file, writes the compressed length and then the body in pieces; a generation selects the
// key directory, generates, and writes an alias into the certificate file. Both end by enumerating
// the card again, so an expected trace closes with enumeration(). Failures are made by
// failCommand(), which picks a command by its position, or by card->tweak, which answers in the
// card's place. A change in the driver's command order therefore shifts the positions in the
// failure tables.
CK_OBJECT_CLASS kCertClass = CKO_CERTIFICATE;
// CK_ATTRIBUTE holds a pointer to non-const data, so this value and the class above are plain
// variables and need no cast in a template.
CK_BBOOL kTrue = CK_TRUE;

// 87 names the first key set and 88 the second; 89 names neither and is there to be refused. They
// are variables because templates point at them.
const uint8_t k87 = 0x87, k88 = 0x88, k89 = 0x89;

// The template points at der and id: both must outlive it.
std::vector<CK_ATTRIBUTE> certTemplate(const Bytes &der, const uint8_t &id) {
    // The order matters to the tests below, which replace entry 3, the ID, and copy entry 2, the
    // value.
    return {{CKA_CLASS, &kCertClass, sizeof kCertClass},
            {CKA_TOKEN, &kTrue, sizeof kTrue},
            {CKA_VALUE, const_cast<uint8_t *>(der.data()), CK_ULONG(der.size())},
            {CKA_ID, const_cast<uint8_t *>(&id), 1}};
}

// The UPDATE BINARY pieces of a body written from offset 2.
Trace pieces(const Bytes &body, size_t offset = 2) {
    Trace out;
    // A one-byte length field carries at most 255 bytes. A 256-byte body gives a piece of 255 and
    // a piece of 1, and an empty body gives no piece at all.
    for (size_t at = 0; at < body.size(); at += 255) {
        const size_t n = std::min<size_t>(255, body.size() - at);
        out.push_back({update(offset + at, Bytes(body.begin() + long(at), body.begin() + long(at + n))), 2});
    }
    return out;
}

// The READ BINARY commands that keep the first n bytes of the file before
// a certificate is written over them.
Trace keptReads(size_t n) {
    Trace out;
    for (size_t at = 0; at < n; at += 256) {
        const size_t k = std::min<size_t>(256, n - at);
        out.push_back({readBody(at, uint8_t(k)), static_cast<unsigned long>(k + 2)});
    }
    return out;
}

using gzipvalue::valueCompressingTo;

// Shared by the store tests and, through IdCardKeyPairTest, by the key pair tests.
class IdCardWriteTest : public IdCardTest {
protected:
    // C_CreateObject of the certificate template for der and key reference id.
    CK_RV store(CK_SESSION_HANDLE h, const Bytes &der, const uint8_t &id, CK_OBJECT_HANDLE &handle) {
        // The local vector has to stay alive during the call. The reference id is handed on as a
        // reference because the template keeps its address.
        auto templ = certTemplate(der, id);
        return p11->C_CreateObject(h, templ.data(), CK_ULONG(templ.size()), &handle);
    }
};

TEST_F(IdCardWriteTest, CertificateGoesIntoTheKeySetsFile) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const Bytes der = IdCardSim::testCertificate(0);  // key set 1's certificate, now for key set 2
    const Bytes body = gzipvalue::gzipped(der);
    CK_OBJECT_HANDLE handle = 0;
    clearLog();
    ASSERT_EQ(store(h, der, k88, handle), CKR_OK);
    EXPECT_EQ(handle, CK_OBJECT_HANDLE(kCert2));
    const Trace expected = Trace{{kSelectMaster, 2},
                                 {kSelectCertDir, 2},
                                 {selectCertFile(1), 2}} +
                           keptReads(2 + body.size()) +
                           Trace{{{0x00, 0xD6, 0x00, 0x00, 0x02, uint8_t(body.size() >> 8), uint8_t(body.size())}, 2}} +
                           pieces(body) + enumeration();
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(card->certificateBody(1), body);
    EXPECT_EQ(attribute(h, kCert2, CKA_VALUE), der);
    EXPECT_EQ(card->storedCertificate(0), IdCardSim::testCertificate(0));  // key set 1 untouched
}

TEST_F(IdCardWriteTest, TemplatesRefusedBeforeTheCard) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const Bytes der = IdCardSim::testCertificate(1);
    std::string label = kAlias1;
    CK_ATTRIBUTE labelAttr{CKA_LABEL, label.data(), CK_ULONG(label.size())};
    auto wrongId = certTemplate(der, k89);
    auto labelled = certTemplate(der, k87);
    // Entry 3 was the ID, so this template still has four attributes but no key reference.
    labelled[3] = labelAttr;
    auto valueTwice = certTemplate(der, k87);
    // The value now stands twice. A check that only counted four known attributes would let this
    // template through without an ID.
    valueTwice[3] = valueTwice[2];
    const struct {
        const char *what;
        std::vector<CK_ATTRIBUTE> templ;
        CK_RV rv;
        std::vector<std::string> texts;  // the driver's log texts
    } cases[] = {
        {"key reference 89", wrongId, CKR_ATTRIBUTE_VALUE_INVALID, {}},
        {"label in place of the ID",
         labelled,
         CKR_TEMPLATE_INCOMPLETE,
         {"IDCard CreateObject unknown type:", "IDCard CreateObject CKR_TEMPLATE_INCOMPLETE"}},
        {"four counted, none an ID", valueTwice, CKR_TEMPLATE_INCOMPLETE, {"IDCard CreateObject CKR_TEMPLATE_INCOMPLETE"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clearLog();
        debuglog::clear();
        // A value that is no result of a store; it must still be there after the refusal.
        CK_OBJECT_HANDLE handle = 77;
        // The table's entries are const, while the call takes a pointer to non-const attributes.
        auto templ = c.templ;
        EXPECT_EQ(p11->C_CreateObject(h, templ.data(), CK_ULONG(templ.size()), &handle), c.rv);
        EXPECT_EQ(traffic(), 0u);
        EXPECT_EQ(handle, 77u);
        std::vector<std::string> texts;
        for (const auto &l : debuglog::lines()) {
            // Lines with another beginning are passed over, so the comparison below covers the
            // number and order of the driver's own lines.
            if (!l.text.starts_with("IDCard")) continue;
            texts.push_back(l.text);
            if (l.text == "IDCard CreateObject unknown type:") {
                // The number logged is the type of the attribute that was not recognised.
                EXPECT_EQ(l.number, CKA_LABEL);
            }
        }
        EXPECT_EQ(texts, c.texts);
    }
    EXPECT_EQ(card->storedCertificate(0), IdCardSim::testCertificate(0));
}

TEST_F(IdCardWriteTest, BodiesGoOutInPiecesOf255) {
    // The card takes every piece; only the pieces are looked at here.
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (startsWith(c, {0x00, 0xD6})) return sw(0x9000);
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = open();
    // One byte, exactly one full piece, one byte more than a piece, and nine pieces.
    for (size_t n : {1, 255, 256, 2048}) {
        SCOPED_TRACE(n);
        Bytes body(n);
        // Neighbouring pieces start with different values: index 0 gives 1 and index 255 gives
        // 1786 mod 256 = 250. A piece sent twice or out of place would therefore show in the data
        // and not only in the offset.
        for (size_t i = 0; i < n; ++i) body[i] = uint8_t(i * 7 + 1);
        clearLog();
        ASSERT_EQ(VORT_WriteBinaryIDC(h, body.data(), 2, uint16_t(n)), 0u);
        EXPECT_EQ(sent(), pieces(body));
    }
    // 2048 bytes from offset 2: P1 P2 of the nine pieces.
    std::vector<uint16_t> offsets;
    // The log was last cleared before the 2048-byte write, so it holds that write alone.
    for (const auto &s : sent()) offsets.push_back(uint16_t(s.command[2] << 8 | s.command[3]));
    // Each offset is 255 above the one before: 2 + 255 = 0x0101, and the ninth is 2 + 8 * 255 =
    // 2042 = 0x07FA.
    EXPECT_EQ(offsets, (std::vector<uint16_t>{0x0002, 0x0101, 0x0200, 0x02FF, 0x03FE, 0x04FD, 0x05FC, 0x06FB, 0x07FA}));
    // Eight full pieces take 2040 of the 2048 bytes and leave 8.
    EXPECT_EQ(sent().back().command[4], 8);
}

TEST_F(IdCardWriteTest, FailingPieceEndsTheWrite) {
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (startsWith(c, {0x00, 0xD6})) return sw(0x9000);
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = open();
    const Bytes body(1000, 0x42);
    clearLog();
    // The set failure goes ahead of the tweak, which would have accepted this piece too.
    failCommand(3, 0x6581);
    EXPECT_EQ(VORT_WriteBinaryIDC(h, body.data(), 2, uint16_t(body.size())), 10u);
    // 1000 bytes make four pieces. The third one is in the log although it failed, and the fourth
    // is not sent.
    EXPECT_EQ(sent(), slice(pieces(body), 0, 3));
    EXPECT_TRUE(loggedWith("IDCard WriteBinary error ", 0x6581));
    // A range whose offset would reach the short-file-identifier bit is not sent.
    clearLog();
    // 0x7F00 + 0x200 = 0x8100, while fifteen offset bits end at 0x7FFF. The range is checked as a
    // whole: not even the pieces that would fit go out.
    EXPECT_EQ(VORT_WriteBinaryIDC(h, body.data(), 0x7F00, 0x200), 10u);
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(IdCardWriteTest, CompressedBodiesOfTheEdgeLengths) {
    CK_SESSION_HANDLE h = openLoggedIn();
    for (size_t target : {255, 256, 2048}) {
        SCOPED_TRACE(target);
        const Bytes value = valueCompressingTo(target);
        CK_OBJECT_HANDLE handle = 0;
        clearLog();
        ASSERT_EQ(store(h, value, k87, handle), CKR_OK);
        EXPECT_EQ(handle, CK_OBJECT_HANDLE(kCert1));
        const Trace expected = pieces(gzipvalue::gzipped(value));
        EXPECT_EQ(slice(sent(), 4 + keptReads(2 + target).size(), expected.size()), expected);
        EXPECT_EQ(card->certificateBody(0).size(), target);
    }
    const Bytes tooLong = valueCompressingTo(2049);
    CK_OBJECT_HANDLE handle = 0;
    clearLog();
    EXPECT_EQ(store(h, tooLong, k87, handle), CKR_DEVICE_MEMORY);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_TRUE(debuglog::contains("IDCard CreateObject error gzipped cert length "));
}

TEST_F(IdCardWriteTest, EachFailingStepOfTheStoreIsAFunctionFailure) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const Bytes der = IdCardSim::testCertificate(1);
    // The selections, the reads that keep what the write overwrites, the
    // length and the pieces.
    const unsigned reads = unsigned(keptReads(2 + gzipvalue::gzipped(der).size()).size());
    const struct {
        unsigned command;
        const char *text;
        CK_ULONG number;
    } cases[] = {
        {1, "IDCard CreateObject 1 APDU error ", 0x6A82},
        {2, "IDCard CreateObject 2 APDU error ", 0x6A82},
        {3, "IDCard CreateObject 3 APDU error ", 0x6A82},
        {4, "IDCard CreateObject read old certificate error", 0},
        {4 + reads, "IDCard CreateObject 4 APDU error ", 0x6A82},
        {6 + reads, "IDCard CreateObject write binary APDU error ", 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        findAll(h);  // the failed store before marked the table: read it now
        debuglog::clear();
        CK_OBJECT_HANDLE handle = 0;
        failCommand(c.command, 0x6A82);
        EXPECT_EQ(store(h, der, k88, handle), CKR_FUNCTION_FAILED);
        if (c.number) {
            EXPECT_TRUE(loggedWith(c.text, c.number));
        } else {
            EXPECT_TRUE(debuglog::contains(c.text));
        }
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_TRUE(debuglog::contains("IDCard WriteBinary error "));
}

TEST_F(IdCardWriteTest, NoStoreWithoutLogin) {
    CK_SESSION_HANDLE h = open();
    CK_OBJECT_HANDLE handle = 0;
    clearLog();
    EXPECT_EQ(store(h, IdCardSim::testCertificate(1), k88, handle), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(card->storedCertificate(1), IdCardSim::testCertificate(1));
}

// ---------------------------------------------------------------- key pairs

class IdCardKeyPairTest : public IdCardWriteTest {
protected:
    CK_RV generateKeyPair(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> pub, std::vector<CK_ATTRIBUTE> priv,
                          CK_MECHANISM_TYPE type = CKM_RSA_PKCS_KEY_PAIR_GEN) {
        CK_MECHANISM m{type, nullptr, 0};
        // Clears the handles of an earlier call, so that a failed generation cannot seem to return
        // them.
        hPub = hPriv = 0;
        // An empty template is passed as a null pointer with count 0.
        return p11->C_GenerateKeyPair(h, &m, pub.empty() ? nullptr : pub.data(), CK_ULONG(pub.size()),
                                      priv.empty() ? nullptr : priv.data(), CK_ULONG(priv.size()), &hPub, &hPriv);
    }
    // The attribute keeps the address of b, so b must be a variable that outlives the call; a
    // temporary would leave a dangling pointer.
    static CK_ATTRIBUTE id(const uint8_t &b) { return {CKA_ID, const_cast<uint8_t *>(&b), 1}; }

    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
};

// Begins with a valid key reference, so looking at the first byte without the length would wrongly
// accept it.
const uint8_t kTwoBytes[] = {0x88, 0x00};

TEST_F(IdCardKeyPairTest, GeneratesInTheNamedKeySetAndWritesItsAlias) {
    CK_SESSION_HANDLE h = openLoggedIn();
    // A copy, because the generation changes the file in place.
    const Bytes before = card->keySet(1).certFile;
    clearLog();
    ASSERT_EQ(generateKeyPair(h, {id(k88)}, {id(k88)}), CKR_OK);
    EXPECT_EQ(hPub, CK_OBJECT_HANDLE(kPub2));
    EXPECT_EQ(hPriv, CK_OBJECT_HANDLE(kPriv2));
    EXPECT_EQ(card->keysGenerated(), 1u);
    // After the generation the driver starts again at the master file, because the alias belongs
    // in the certificate directory. It writes length 0 first and then the alias from offset 2,
    // where a certificate body would begin.
    const Trace expected = Trace{{kSelectMaster, 2},     {kSelectKeyDir, 2},
                                 {idc::generate(0x88), 2},    {kSelectMaster, 2},
                                 {kSelectCertDir, 2},    {selectCertFile(1), 2},
                                 {{0x00, 0xD6, 0x00, 0x00, 0x02, 0x00, 0x00}, 2},
                                 {update(2, text(kAlias2)), 2}} +
                           enumeration();
    EXPECT_EQ(sent(), expected);

    // The file: length 0, the alias, then what was there before.
    const Bytes &file = card->keySet(1).certFile;
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 2), (Bytes{0x00, 0x00}));
    // The alias is 22 bytes long and fills offsets 2 to 23.
    EXPECT_EQ(Bytes(file.begin() + 2, file.begin() + 24), text(kAlias2));
    // The rest of the old body stays on the card; the length of 0 is what makes it no longer count
    // as a certificate.
    EXPECT_EQ(Bytes(file.begin() + 24, file.end()), Bytes(before.begin() + 24, before.end()));

    // The new keys replace the set's certificate; key set 1 stays.
    EXPECT_EQ(present(), (std::vector<CK_OBJECT_HANDLE>{kCert1, kPub1, kPriv1, kPub2, kPriv2}));
    EXPECT_EQ(attribute(h, kPub2, CKA_MODULUS), sim::rsa::modulus(*card->keySet(1).rsaKey));
    // Shows that a new key was made, which the modulus comparison above could not tell.
    EXPECT_NE(*card->keySet(1).rsaKey, IdCardSim::testKey(1));
    EXPECT_EQ(*card->keySet(0).rsaKey, IdCardSim::testKey(0));
    EXPECT_EQ(card->storedCertificate(0), IdCardSim::testCertificate(0));
}

TEST_F(IdCardKeyPairTest, KeyReferenceFromEitherTemplate) {
    const CK_ATTRIBUTE twoBytes{CKA_ID, const_cast<uint8_t *>(kTwoBytes), 2};
    const struct {
        const char *what;
        std::vector<CK_ATTRIBUTE> pub, priv;
        uint8_t ref;
    } cases[] = {
        {"public template", {id(k87)}, {}, 0x87},
        {"private template", {}, {id(k88)}, 0x88},
        {"later public ID wins", {id(k88), id(k87)}, {id(k87)}, 0x87},
        {"other IDs passed over", {id(k89), twoBytes, id(k88)}, {twoBytes}, 0x88},
    };
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (startsWith(c, {0x00, 0x46})) return sw(0x9000);  // skip the slow generation
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = openLoggedIn();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clearLog();
        ASSERT_EQ(generateKeyPair(h, c.pub, c.priv), CKR_OK);
        // Guards the access to the third command below.
        ASSERT_GE(sent().size(), 3u);
        // The two selections come first, so the generation is the third command.
        EXPECT_EQ(sent()[2].command, idc::generate(c.ref));
        EXPECT_EQ(hPub, c.ref == 0x87 ? CK_OBJECT_HANDLE(kPub1) : CK_OBJECT_HANDLE(kPub2));
        // In the object table the private key directly follows the public key of its set.
        EXPECT_EQ(hPriv, hPub + 1);
    }
}

TEST_F(IdCardKeyPairTest, TemplatesRefusedBeforeTheCard) {
    const CK_ATTRIBUTE twoBytes{CKA_ID, const_cast<uint8_t *>(kTwoBytes), 2};
    // An ID that is not one byte long counts as no key reference. The last case has a valid ID, so
    // the mechanism alone causes its refusal.
    const struct {
        const char *what;
        std::vector<CK_ATTRIBUTE> pub, priv;
        CK_MECHANISM_TYPE mechanism;
        CK_RV rv;
        const char *text;
    } cases[] = {
        {"87 then 88", {id(k87)}, {id(k88)}, CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_TEMPLATE_INCONSISTENT,
         "IDCard GenerateKeyPair CKR_TEMPLATE_INCONSISTENT"},
        {"two-byte ID only", {twoBytes}, {}, CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_ATTRIBUTE_VALUE_INVALID,
         "IDCard GenerateKeyPair CKR_ATTRIBUTE_VALUE_INVALID"},
        {"no ID", {}, {}, CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_ATTRIBUTE_VALUE_INVALID,
         "IDCard GenerateKeyPair CKR_ATTRIBUTE_VALUE_INVALID"},
        {"GOST", {id(k87)}, {}, CKM_VORT_GOST_KEY_PAIR_GEN, CKR_MECHANISM_INVALID,
         "IDCard GenerateKeyPair unknown mechanism "},
    };
    CK_SESSION_HANDLE h = openLoggedIn();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clearLog();
        EXPECT_EQ(generateKeyPair(h, c.pub, c.priv, c.mechanism), c.rv);
        EXPECT_EQ(traffic(), 0u);
        EXPECT_TRUE(debuglog::contains(c.text));
    }
    EXPECT_EQ(card->keysGenerated(), 0u);
}

TEST_F(IdCardKeyPairTest, EachFailingStepHasItsResult) {
    const struct {
        unsigned command;  // counted from the first command of the generation
        CK_RV rv;
        std::vector<std::pair<const char *, CK_ULONG>> texts;
        bool generateSent;
    } cases[] = {
        {1, CKR_FUNCTION_FAILED, {{"IDCard GenerateKeyPair 1 APDU error ", 0x6A82}}, false},
        {2, CKR_FUNCTION_FAILED, {{"IDCard GenerateKeyPair 2 APDU error ", 0x6A82}}, false},
        {3, CKR_FUNCTION_FAILED, {{"IDCard GenerateKeyPair 3 APDU error ", 0x6A82}}, true},
        // Emptying the certificate: a failure is tried once more (and succeeds here).
        {4, CKR_OK, {{"IDCard WriteAlias 1 APDU error ", 0x6A82}, {"IDCard GenerateKeyPair write alias error ", 1}}, true},
        {5, CKR_OK, {{"IDCard WriteAlias 2 APDU error ", 0x6A82}, {"IDCard GenerateKeyPair write alias error ", 2}}, true},
        {6, CKR_OK, {{"IDCard WriteAlias 3 APDU error ", 0x6A82}, {"IDCard GenerateKeyPair write alias error ", 3}}, true},
        {7, CKR_OK, {{"IDCard WriteAlias 4 APDU error ", 0x6A82}, {"IDCard GenerateKeyPair write alias error ", 4}}, true},
        {8, CKR_OK,
         {{"IDCard WriteBinary error ", 0x6A82},
          {"IDCard WriteAlias error ", 10},
          {"IDCard GenerateKeyPair write alias error ", 10}},
         true},
        // The re-reading: its certificate directory fails.
        {8 + 4, CKR_DEVICE_ERROR, {{"IDCard GenerateKeyPair CKR_DEVICE_ERROR", 0}}, true},
        // Its card data object: the enumeration ends without objects, the
        // generation does not fail.
        {8 + 2, CKR_OK, {}, true},
    };
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (startsWith(c, {0x00, 0x46})) return sw(0x9000);
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = openLoggedIn();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        IdCardSim::layOutStandard(*card);
        debuglog::clear();
        clearLog();
        failCommand(c.command, 0x6A82);
        EXPECT_EQ(generateKeyPair(h, {id(k87)}, {}), c.rv);
        for (auto &[t, n] : c.texts) {
            EXPECT_TRUE(loggedWith(t, n)) << t;
        }
        // Nothing is undone on the card: the GENERATE went out unless a
        // failure came before it.
        bool generateSent = false;
        for (const auto &s : sent()) generateSent |= s.command == idc::generate(0x87);
        EXPECT_EQ(generateSent, c.generateSent);
    }
}

// The generation replaced key set 1's key; the card refuses emptying its
// certificate once (tried again: done) or twice (the old certificate, which
// names the replaced key, is left out of the table until one is stored).
TEST_F(IdCardKeyPairTest, CertificateEmptyingThatFails) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    const std::vector<CK_ATTRIBUTE> certs{{CKA_CLASS, &cls, sizeof cls}};
    // The key sets of the certificates listed.
    auto certKeySets = [&](CK_SESSION_HANDLE h) {
        Bytes ids;
        for (CK_OBJECT_HANDLE c : findAll(h, certs)) ids.push_back(attribute(h, c, CKA_ID).at(0));
        return ids;
    };
    for (unsigned refusals : {1u, 2u}) {
        SCOPED_TRACE(refusals);
        IdCardSim::layOutStandard(*card);
        unsigned refused = 0;
        card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
            if (!startsWith(c, {0x00, 0xD6, 0x00, 0x00, 0x02}) || refused == refusals) return std::nullopt;
            ++refused;
            return sw(0x6581);
        };
        CK_SESSION_HANDLE h = openLoggedIn();
        const Bytes oldModulus = attribute(h, kPub1, CKA_MODULUS);
        ASSERT_EQ(certKeySets(h), (Bytes{k87, k88}));

        EXPECT_EQ(generateKeyPair(h, {id(k87)}, {}), refusals == 1 ? CKR_OK : CKR_FUNCTION_FAILED);
        EXPECT_EQ(refused, refusals);
        EXPECT_EQ(card->storedCertificate(0).has_value(), refusals == 2);  // still on the card
        // Either way the table lists the new key and no certificate beside it.
        EXPECT_NE(attribute(h, kPub1, CKA_MODULUS), oldModulus);
        EXPECT_EQ(certKeySets(h), Bytes{k88});

        // A certificate stored for the key set is listed again.
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(store(h, IdCardSim::testCertificate(0), k87, handle), CKR_OK);
        EXPECT_EQ(certKeySets(h), (Bytes{k87, k88}));
        EXPECT_EQ(attribute(h, handle, CKA_VALUE), IdCardSim::testCertificate(0));
        card->tweak = nullptr;
        ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    }
}

TEST_F(IdCardKeyPairTest, AliasesAreReadAgainWhenEmpty) {
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (startsWith(c, {0x00, 0x46})) return sw(0x9000);
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = openLoggedIn();
    Alias2[0] = 0;
    clearLog();
    ASSERT_EQ(generateKeyPair(h, {id(k87)}, {}), CKR_OK);
    EXPECT_EQ(slice(sent(), 3, 2), (Trace{{kSelectMaster, 2}, {kGetCardData, 11}}));
    EXPECT_EQ(Bytes(card->keySet(0).certFile.begin() + 2, card->keySet(0).certFile.begin() + 24), text(kAlias1));

    Alias1[0] = 0;
    debuglog::clear();
    failCommand(5, 0x6A88);  // the card data object; the second try reads it
    EXPECT_EQ(generateKeyPair(h, {id(k87)}, {}), CKR_OK);
    EXPECT_TRUE(debuglog::contains("IDCard WriteAlias CKR_FUNCTION_FAILED"));
    EXPECT_TRUE(loggedWith("IDCard GenerateKeyPair write alias error ", 6));
}

TEST_F(IdCardKeyPairTest, CardRefusesWithoutThePin) {
    CK_SESSION_HANDLE h = openLoggedIn();
    card->powerOff();  // the card forgets the verification; the session does not
    card->powerOn();
    EXPECT_EQ(generateKeyPair(h, {id(k87)}, {}), CKR_USER_NOT_LOGGED_IN);
    EXPECT_TRUE(debuglog::contains("IDCard GenerateKeyPair 3 APDU error "));
    EXPECT_EQ(card->keysGenerated(), 0u);
    // The card's answer ended the login: the next login verifies again.
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(generateKeyPair(h, {id(k87)}, {}), CKR_OK);
}

// A store with each of its commands refused in turn (three status words and
// a PC/SC failure): the card's files hold what they held before, and the
// token lists the same objects. Key set 1 replaces a certificate with a
// longer one; key set 2's write runs over the alias a key generation left.
TEST_F(IdCardWriteTest, AFailingStoreLeavesTheOldCertificate) {
    Bytes der = IdCardSim::testCertificate(1);
    for (size_t i = 0; i < 300; ++i) der.push_back(uint8_t(i * 53));
    der = certificateAround(der);
    struct Fault {
        const char *name;
        uint16_t status;  // 0: PC/SC fails the transmission
    };
    const Fault faults[] = {{"6A 84", 0x6A84}, {"65 81", 0x6581}, {"6F 00", 0x6F00}, {"PC/SC", 0}};
    for (uint8_t ref : {k87, k88}) {
        auto fresh = [&] {
            card = std::make_shared<TweakableSim>();
            IdCardSim::layOutStandard(*card);
            if (ref == k88) {
                // The state a key generation leaves: length 0, then the alias.
                Bytes file = card->keySet(1).certFile;
                file[0] = file[1] = 0;
                std::copy_n("RSA2010203040506070809", 22, file.begin() + 2);
                card->keySet(1).certFile = file;
            }
            fakepcsc::insertCard(reader, card);
            refresh();
            CK_SESSION_HANDLE h = openLoggedIn();
            findAll(h);
            clearLog();
            return h;
        };
        CK_SESSION_HANDLE h = fresh();
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(store(h, der, ref, handle), CKR_OK);
        const auto run = sent();
        unsigned path = 0;
        for (unsigned i = 0; i < run.size(); ++i)
            if (startsWith(run[i].command, {0x00, 0xD6})) path = i + 1;
        ASSERT_GT(path, 5u);
        for (unsigned n = 1; n <= path; ++n) {
            for (const Fault &f : faults) {
                SCOPED_TRACE(testing::Message() << int(ref) << ", command " << n << ", " << f.name);
                h = fresh();
                const auto before = present();
                const std::string state = card->saveState();
                if (f.status) failCommand(n, f.status);
                else fakepcsc::failCall(fakepcsc::Call::Transmit, SCARD_E_NOT_TRANSACTED, 1, n - 1);
                EXPECT_EQ(store(h, der, ref, handle), CKR_FUNCTION_FAILED);
                fakepcsc::clearFailures();
                EXPECT_EQ(card->saveState(), state);
                reenumerate(h);
                EXPECT_EQ(present(), before);
            }
        }
    }
}

// A READ BINARY answered with a block one byte short or long, or a
// certificate length of another size, is refused: no certificate object is
// made of a cut or padded body.
TEST_F(IdCardWriteTest, ReadsOfAnotherLengthAreRefused) {
    const size_t body = card->certificateBody(0).size(), rest = body % 256;
    ASSERT_GT(body, 256u);
    ASSERT_NE(rest, 0u);
    struct Case {
        const char *what;
        Bytes command;
        size_t length;  // what it must return
        CK_RV enumeration;
    };
    const Case cases[] = {
        {"certificate length", kReadLength, 2, OBJINIT_OK},
        {"full block", readBody(2, 0x00), 256, OBJINIT_CARD_ERROR},
        {"rest", readBody(body / 256 * 256 + 2, uint8_t(rest)), rest, OBJINIT_CARD_ERROR},
    };
    CK_SESSION_HANDLE h = open();
    for (const Case &c : cases) {
        for (int delta : {-1, 1}) {
            SCOPED_TRACE(testing::Message() << c.what << " " << delta);
            bool done = false;
            card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
                if (done || cmd != c.command) return std::nullopt;
                done = true;
                return cat({Bytes(c.length + size_t(delta), 0x30), sw(0x9000)});
            };
            // A longer reply does not fit the capacity: PC/SC refuses it.
            EXPECT_EQ(fObjectsInitIDC(&stVORTTokens, h), c.enumeration);
            EXPECT_TRUE(done);
            EXPECT_EQ(object(kCert1).hObject, OBJECT_HANDLE_UNUSED);
        }
    }
}

}  // namespace
}  // namespace idc
