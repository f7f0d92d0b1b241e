// Identity card enumeration: the six fixed objects, their labels from the
// card data object, the certificates and moduli read at once, the exact
// commands, and what a missing, failing or malformed answer leaves.
#include <cstring>

#include "IdCardFixture.h"

namespace idc {
namespace {

using IdCardObjectsTest = IdCardTest;

// The length is bounded by the array size because a label that fills the whole field would have no
// terminating zero for the string to stop at.
std::string labelOf(const VORT_OBJECT &o) { return std::string(o.label, strnlen(o.label, sizeof o.label)); }

TEST_F(IdCardObjectsTest, SixObjectsAtFixedHandles) {
    CK_SESSION_HANDLE h = openLoggedIn();  // the private keys are the user's
    ASSERT_EQ(ulObjCount, 6u);
    const struct {
        CK_OBJECT_CLASS cls;
        uint8_t id;
        const std::string &label;
    } want[] = {{CKO_CERTIFICATE, 0x87, kAlias1}, {CKO_PUBLIC_KEY, 0x87, kAlias1}, {CKO_PRIVATE_KEY, 0x87, kAlias1},
                {CKO_CERTIFICATE, 0x88, kAlias2}, {CKO_PUBLIC_KEY, 0x88, kAlias2}, {CKO_PRIVATE_KEY, 0x88, kAlias2}};
    for (CK_OBJECT_HANDLE o = kCert1; o <= kPriv2; ++o) {
        SCOPED_TRACE(o);
        const auto &w = want[o - 1];
        const VORT_OBJECT &e = object(o);
        EXPECT_EQ(e.hObject, o);
        EXPECT_EQ(e.tokenType, CK_ULONG(TOKEN_TYPE_IDC));
        EXPECT_EQ(e.objClass, w.cls);
        EXPECT_EQ(labelOf(e), w.label);
        EXPECT_EQ(e.nameLen, 0u);
        EXPECT_EQ(e.bToken, CK_TRUE);
        EXPECT_EQ(e.bModifiable, CK_FALSE);
        EXPECT_EQ(attribute(h, o, CKA_ID), Bytes{w.id});
        EXPECT_EQ(attribute(h, o, CKA_LABEL), text(w.label));
        // Only the private keys need the PIN before use.
        EXPECT_EQ(attribute(h, o, CKA_PRIVATE), Bytes{uint8_t(w.cls == CKO_PRIVATE_KEY)});
        Bytes idTail(e.id + 1, e.id + sizeof e.id);
        EXPECT_EQ(idTail, Bytes(sizeof e.id - 1, 0));
    }
    EXPECT_EQ(std::string(Alias1), kAlias1);
    EXPECT_EQ(std::string(Alias2), kAlias2);
}

TEST_F(IdCardObjectsTest, EnumerationSendsTheseCommandsOnly) {
    clearLog();
    open();
    // enumeration() derives the expected trace from what the simulated card holds at this moment,
    // so block counts follow the size of the certificate bodies. Compare it before changing the
    // card's content.
    EXPECT_EQ(sent(), enumeration());
    // The standard bodies take whole blocks and a rest; the key replies are
    // fetched in two parts.
    EXPECT_GT(card->certificateBody(0).size(), 256u);
    // The remainder makes certificateReads() add its final short read. With an exact multiple of
    // 256, that branch of the trace would go untested.
    EXPECT_NE(card->certificateBody(0).size() % 256, 0u);
}

TEST_F(IdCardObjectsTest, CertificatesAndModuliAreReadDuringTheEnumeration) {
    CK_SESSION_HANDLE h = openLoggedIn();
    clearLog();
    for (size_t set = 0; set < 2; ++set) {
        SCOPED_TRACE(set);
        const CK_OBJECT_HANDLE cert = set ? kCert2 : kCert1, pub = cert + 1, priv = cert + 2;
        EXPECT_EQ(attribute(h, cert, CKA_VALUE), IdCardSim::testCertificate(set));
        const auto &c = attrs<VORT_CERT_ATTRS>(cert);
        EXPECT_EQ(std::string(c.startDate.year, c.startDate.year + 8), "20150218");
        EXPECT_EQ(std::string(c.endDate.year, c.endDate.year + 8), "20500217");
        EXPECT_GT(c.issuerLen, 0u);
        EXPECT_EQ(c.subjectLen, c.issuerLen);  // self-signed
        EXPECT_GT(c.serialNumberLen, 0u);

        const Bytes modulus = sim::rsa::modulus(IdCardSim::testKey(set));
        EXPECT_EQ(attribute(h, pub, CKA_MODULUS), modulus);
        EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(pub).modulusBits, 2048u);
        EXPECT_EQ(attribute(h, pub, CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
        EXPECT_EQ(attribute(h, priv, CKA_MODULUS), modulus);
        const auto &p = attrs<VORT_PUBKEY_ATTRS>(pub);
        EXPECT_EQ(p.keyType, CKK_RSA);
        EXPECT_EQ(p.bLocal, CK_TRUE);
        EXPECT_EQ(p.bEncrypt, CK_TRUE);
        EXPECT_EQ(p.bVerify, CK_TRUE);
        EXPECT_EQ(p.bWrap, CK_FALSE);
        const auto &k = attrs<VORT_PRIVKEY_ATTRS>(priv);
        EXPECT_EQ(k.bSign, CK_TRUE);
        EXPECT_EQ(k.bSensitive, CK_TRUE);
        EXPECT_EQ(k.bExtractable, CK_FALSE);
    }
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(IdCardObjectsTest, LabelsComeFromTheCardDataObject) {
    card->cardData() = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    CK_SESSION_HANDLE h = openLoggedIn();
    EXPECT_EQ(attribute(h, kPub1, CKA_LABEL), text("RSA1010203040506070809"));
    EXPECT_EQ(attribute(h, kPriv2, CKA_LABEL), text("RSA2010203040506070809"));
    card->cardData() = {0xAB, 0xCD, 0xEF, 0x00, 0x10, 0xFE, 0xDC, 0xBA, 0x99};
    reenumerate(h);
    EXPECT_EQ(labelOf(object(kCert1)), "RSA1ABCDEF0010FEDCBA99");
    EXPECT_EQ(Bytes(object(kCert1).label + 22, object(kCert1).label + 50), Bytes(28, 0));
}

TEST_F(IdCardObjectsTest, AbsentObjectsKeepTheirPositionsFree) {
    const Bytes notGzip(300, 0x5A);
    const struct {
        const char *what;
        std::function<void(IdCardSim &)> layout;
        std::vector<CK_OBJECT_HANDLE> present;
        CK_ULONG count;
    } cases[] = {
        {"key set 1 length 00 00", [](IdCardSim &c) { c.setCertificateBody(0, {}); },
         {kPub1, kPriv1, kCert2, kPub2, kPriv2}, 6},
        {"key set 2 holds no key", [](IdCardSim &c) { c.keySet(1).rsaKey.reset(); }, {kCert1, kPub1, kPriv1, kCert2}, 4},
        {"key set 2 empty", [](IdCardSim &c) { c.keySet(1) = IdCardSim::KeySet{}; }, {kCert1, kPub1, kPriv1}, 3},
        {"no object at all", [](IdCardSim &c) { c.keySet(0) = c.keySet(1) = IdCardSim::KeySet{}; }, {}, 0},
        {"body does not decompress", [&](IdCardSim &c) { c.setCertificateBody(1, notGzip); },
         {kCert1, kPub1, kPriv1, kPub2, kPriv2}, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh library: the first table's handles are its positions.
        p11->C_Finalize(nullptr);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        refresh();
        IdCardSim::layOutStandard(*card);
        c.layout(*card);
        CK_SESSION_HANDLE h = openLoggedIn();
        reenumerate(h);
        EXPECT_EQ(present(), c.present);
        EXPECT_EQ(ulObjCount, c.count);
        EXPECT_EQ(findAll(h), c.present);
        ASSERT_NE(VORTObj, nullptr);  // the six positions exist even when empty
        for (CK_OBJECT_HANDLE o = 1; o <= 6; ++o) {
            if (std::find(c.present.begin(), c.present.end(), o) != c.present.end()) continue;
            EXPECT_EQ(VORTObj[o - 1].hObject, OBJECT_HANDLE_UNUSED);
            EXPECT_EQ(VORTObj[o - 1].pAttrs, nullptr);
        }
        CK_ATTRIBUTE a{CKA_CLASS, nullptr, 0};
        if (c.count < 6) {
            EXPECT_EQ(p11->C_GetAttributeValue(h, 6, &a, 1), CKR_OBJECT_HANDLE_INVALID);
        }
        p11->C_CloseSession(h);
    }
}

TEST_F(IdCardObjectsTest, FailingLengthReadLeavesOnlyTheCertificateOut) {
    CK_SESSION_HANDLE h = open();
    rereadTable();
    failCommand(2 + 4, 0x6B00);  // card data, then set 1's selections and its length read
    findAll(h);
    EXPECT_EQ(present(), (std::vector<CK_OBJECT_HANDLE>{kPub1, kPriv1, kCert2, kPub2, kPriv2}));
}

// Which command of the enumeration fails, and what the enumeration gives.
TEST_F(IdCardObjectsTest, CardErrorsEndTheEnumerationWhereTheyHappen) {
    const size_t cert1 = 2, keys1 = cert1 + certificateReads(0).size(), cert2 = keys1 + keyReads(0).size();
    const std::vector<CK_OBJECT_HANDLE> all{kCert1, kPub1, kPriv1, kCert2, kPub2, kPriv2};
    const struct {
        const char *what;
        size_t command;  // position in the enumeration, from 0
        CK_RV open;
        std::vector<CK_OBJECT_HANDLE> present;
        bool stale;
    } cases[] = {
        {"master file for the aliases", 0, CKR_OK, {}, true},
        {"card data object", 1, CKR_OK, {}, true},
        {"certificate directory", cert1 + 1, CKR_FUNCTION_FAILED, {}, true},
        {"certificate file of key set 1", cert1 + 2, CKR_FUNCTION_FAILED, {}, true},
        {"first body block", cert1 + 4, CKR_FUNCTION_FAILED, {}, true},
        {"rest of the body", keys1 - 1, CKR_FUNCTION_FAILED, {}, true},
        // A failed enumeration keeps no part of a table.
        {"certificate file of key set 2", cert2 + 2, CKR_FUNCTION_FAILED, {}, true},
        // Not looked at: the card answers from where it stands.
        {"master file before the certificates", cert1, CKR_OK, all, false},
        {"key directory (the card then has no key to show)", keys1 + 1, CKR_OK, {kCert1, kCert2, kPub2, kPriv2},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rereadTable();
        failCommand(unsigned(c.command + 1), 0x6A82);
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(openRv(h), c.open);
        EXPECT_EQ(present(), c.present);
        // A failed enumeration leaves the table stale: the next user enumerates again.
        EXPECT_EQ((oiFlags & 1) != 0, c.stale);
        if (c.open == CKR_OK) p11->C_CloseSession(h);
    }
}

TEST_F(IdCardObjectsTest, PublicKeyQueryFailureDropsOnlyThatKeySetsKeys) {
    const size_t keys2 = 2 + certificateReads(0).size() + keyReads(0).size() + certificateReads(1).size();
    failCommand(unsigned(keys2 + 3), 0x6A88);
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(present(), (std::vector<CK_OBJECT_HANDLE>{kCert1, kPub1, kPriv1, kCert2}));
    EXPECT_TRUE(loggedWith("IDCard ObjectsInit CKA_MODULUS read error ", 0x6A88));
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(findAll(h).size(), 4u);
}

TEST_F(IdCardObjectsTest, CertificateLengthBeyondTheBufferIsNotRead) {
    card->keySet(0).certFile[0] = 0x10;  // 4097 bytes announced
    card->keySet(0).certFile[1] = 0x01;
    clearLog();
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(present(), (std::vector<CK_OBJECT_HANDLE>{kPub1, kPriv1, kCert2, kPub2, kPriv2}));
    const Trace expected = Trace{{kSelectMaster, 2}, {kGetCardData, 11}, {kSelectMaster, 2}, {kSelectCertDir, 2},
                                 {selectCertFile(0), 2}, {kReadLength, 4}} +
                           keyReads(0);
    EXPECT_EQ(slice(sent(), 0, expected.size()), expected);
    EXPECT_TRUE(debuglog::contains("IDCard ObjectsInit certificate length error "));

    // 4096 bytes is the most the body buffer takes: sixteen whole blocks.
    card->keySet(0).certFile[0] = 0x10;
    card->keySet(0).certFile[1] = 0x00;
    rereadTable();
    clearLog();
    findAll(h);
    Trace bodyReads;
    for (const auto &s : sent())
        if (startsWith(s.command, {0x00, 0xB0}) && s.command[3] == 0x02) bodyReads.push_back(s);
    Trace expectedReads;
    for (size_t i = 0; i < 16; ++i) expectedReads.push_back({readBody(i * 256 + 2, 0x00), 258});
    EXPECT_EQ(slice(bodyReads, 0, 16), expectedReads);
    EXPECT_EQ(bodyReads.size(), 16 + certificateReads(1).size() - 4);
}

TEST_F(IdCardObjectsTest, ReplyLongerThanAskedIsRefused) {
    CK_SESSION_HANDLE h = open();
    // A card that chains more than was asked for: the block is refused,
    // never cut to its length.
    card->tweak = [this](const Bytes &c) -> std::optional<Bytes> {
        if (!startsWith(c, {0x00, 0xB0}) || c[3] != 0x02) return std::nullopt;
        const size_t offset = size_t(c[2]) << 8 | c[3];
        const size_t n = c[4] ? c[4] : 256;
        const Bytes &file = card->keySet(0).certFile;
        Bytes data(file.begin() + long(offset), file.begin() + long(offset + n));
        data.insert(data.end(), 40, 0xEE);
        return card->announce(data);
    };
    debuglog::clear();
    EXPECT_EQ(fObjectsInitIDC(&stVORTTokens, h), OBJINIT_CARD_ERROR);
    EXPECT_TRUE(debuglog::contains("IDCard READ BINARY reply length error "));
}

TEST_F(IdCardObjectsTest, PublicKeyRepliesOfEveryLength) {
    const Bytes key = IdCardSim::testKey(0);
    const Bytes full = IdCardSim::publicKeyReply(0x07, key);
    const struct {
        const char *what;
        Bytes data;
        CK_ULONG modulusBits;  // 0: no key objects
    } cases[] = {
        {"2048-bit modulus", full, 2048},
        // The header declares 256 modulus bytes: one short or one long is refused.
        {"255 modulus bytes", Bytes(full.begin(), full.end() - 1), 0},
        {"one modulus byte", Bytes(full.begin(), full.begin() + 16), 0},
        {"header only", Bytes(full.begin(), full.begin() + 15), 0},
        {"three bytes", Bytes(full.begin(), full.begin() + 3), 0},
        {"one byte", Bytes(full.begin(), full.begin() + 1), 0},
        {"257 modulus bytes", cat({full, {0x01}}), 0},
        {"no key", IdCardSim::noKeyReply(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
            if (cmd == publicKeyQuery(0)) return card->announce(c.data);
            return std::nullopt;
        };
        CK_SESSION_HANDLE h = open();
        reenumerate(h);
        if (c.modulusBits) {
            ASSERT_EQ(object(kPub1).hObject, kPub1);
            ASSERT_EQ(object(kPriv1).hObject, kPriv1);
            EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kPub1).modulusBits, c.modulusBits);
            EXPECT_EQ(attribute(h, kPub1, CKA_MODULUS), Bytes(c.data.begin() + 15, c.data.end()));
        } else {
            EXPECT_EQ(object(kPub1).hObject, OBJECT_HANDLE_UNUSED);
            EXPECT_EQ(object(kPriv1).hObject, OBJECT_HANDLE_UNUSED);
        }
        EXPECT_EQ(object(kPub2).hObject, kPub2);
        p11->C_CloseSession(h);
    }
}

TEST_F(IdCardObjectsTest, ShortCardDataObjectIsNotRead) {
    card->tweak = [](const Bytes &cmd) -> std::optional<Bytes> {
        if (cmd == kGetCardData) return Bytes{0x01, 0x02, 0x03, 0x90, 0x00};
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(openRv(h), CKR_OK);  // the core goes on without objects
    EXPECT_EQ(ulObjCount, 0u);
    EXPECT_EQ(Alias1[0], 0);
    EXPECT_EQ(oiFlags & 1, 1u);
    card->tweak = nullptr;
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(findAll(h).size(), 6u);
}

TEST_F(IdCardObjectsTest, EveryEnumerationRebuildsTheWholeTable) {
    CK_SESSION_HANDLE h = open();
    card->keySet(0).rsaKey.reset();
    // This is the last of the nine card data bytes, so the final two digits of both labels change
    // from 32 to 33.
    card->cardData()[8] = 0x33;
    reenumerate(h);
    EXPECT_EQ(present(), (std::vector<CK_OBJECT_HANDLE>{kCert1, kCert2, kPub2, kPriv2}));
    EXPECT_EQ(labelOf(object(kCert2)), "RSA2031415926535897933");
    // Restoring the card and rebuilding must bring the dropped keys back at their old handles, so
    // an entry once marked unused is not lost.
    IdCardSim::layOutStandard(*card);
    reenumerate(h);
    EXPECT_EQ(present().size(), 6u);
}

}  // namespace
}  // namespace idc
