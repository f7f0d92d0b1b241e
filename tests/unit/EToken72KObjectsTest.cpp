// eToken 72K driver: certificate and public-key reading on demand, and
// certificate storing.
#include <cstring>

#include "EToken72KFixture.h"

namespace et72k {
namespace {

using ET72KObjectsTest = ET72KTest;

const Bytes kCertSelectHead{0x80, 0x12, 0x43, 0x00};
const Bytes kCertLength{0x80, 0x12, 0x41, 0x00, 0x02, 0x00, 0x00};
Bytes certPiece(size_t off) { return {0x80, 0x12, 0x41, 0x00, 0x04, 0x00, 0x20, uint8_t(off >> 8), uint8_t(off)}; }
Bytes rsaHeader(const Bytes &name) { return apdu({0x80, 0x12, 0x47, 0x00}, cat({{0x00, 0x00}, named(name)})); }
Bytes rsaPart(size_t off, const Bytes &name) {
    return apdu({0x80, 0x12, 0x47, 0x01}, cat({{uint8_t(off >> 8), uint8_t(off)}, named(name)}));
}

TEST_F(ET72KObjectsTest, CertificateIsReadOnceOnDemand) {
    CK_SESSION_HANDLE h = open();
    const Bytes &body = *card->containers()[0].certificate;
    clearLog();
    Bytes der = attribute(h, kCert, CKA_VALUE);
    EXPECT_EQ(der, EToken72KSim::testCertificate());
    std::vector<Sent> expected{{apdu(kCertSelectHead, named(containerName(0))), 4}, {kCertLength, 4}};
    for (size_t off = 0; off < body.size(); off += 32) expected.push_back({certPiece(off), 34});
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(sent().size(), 2 + (body.size() + 31) / 32);
    EXPECT_TRUE(debuglog::contains("EToken72K GetCertificate CKR_OK"));

    clearLog();
    EXPECT_EQ(attribute(h, kCert, CKA_VALUE), der);
    EXPECT_FALSE(attribute(h, kCert, CKA_ISSUER).empty());
    EXPECT_EQ(traffic(), 0u);

    const auto &c = attrs<VORT_CERT_ATTRS>(kCert);
    EXPECT_EQ(Bytes(c.serialNumber, c.serialNumber + c.serialNumberLen), (Bytes{0x02, 0x04, 0x1A, 0x2B, 0x3C, 0x4D}));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&c.startDate), 8), "20150218");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&c.endDate), 8), "20250217");
    EXPECT_GT(c.subjectLen, 0u);
}

TEST_F(ET72KObjectsTest, StoredLengthSetsThePieceOffsets) {
    card->containers()[0].certificate = Bytes(0x41, 0xAB);  // 65 bytes, not a gzip member
    CK_SESSION_HANDLE h = open();
    clearLog();
    EXPECT_EQ(fGetCertificateET72K(&stVORTTokens, h, kCert), CK_RV(OBJINIT_CARD_ERROR));
    auto c = commands();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[2], certPiece(0x00));
    EXPECT_EQ(c[3], certPiece(0x20));
    EXPECT_EQ(c[4], certPiece(0x40));
    EXPECT_TRUE(debuglog::contains("EToken72K GetCertificate cert ungzip error "));
    EXPECT_EQ(attrs<VORT_CERT_ATTRS>(kCert).valueLen, 0u);
}

TEST_F(ET72KObjectsTest, CertificateReadFailuresLeaveItUnread) {
    CK_SESSION_HANDLE h = open();
    const struct {
        unsigned command;
        const char *text;
    } cases[] = {{1, "EToken72K GetCertificate 1 APDU error "},
                 {2, "EToken72K GetCertificate 2 APDU error "},
                 {3, "EToken72K GetCertificate 3 APDU error "},
                 {5, "EToken72K GetCertificate 3 APDU error "}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.command);
        debuglog::clear();
        failCommand(c.command, 0x6F00);
        EXPECT_EQ(fGetCertificateET72K(&stVORTTokens, h, kCert), CK_RV(OBJINIT_CARD_ERROR));
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_EQ(attrs<VORT_CERT_ATTRS>(kCert).valueLen, 0u);
    }
    EXPECT_EQ(attribute(h, kCert, CKA_VALUE), EToken72KSim::testCertificate());  // tried again
}

TEST_F(ET72KObjectsTest, StoredLengthAboveTheBufferIsRefused) {
    CK_SESSION_HANDLE h = open();
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (c == kCertLength) return Bytes{0x10, 0x01, 0x90, 0x00};
        return std::nullopt;
    };
    clearLog();
    EXPECT_EQ(fGetCertificateET72K(&stVORTTokens, h, kCert), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_EQ(traffic(), 2u);  // no piece is read
    EXPECT_EQ(attrs<VORT_CERT_ATTRS>(kCert).valueLen, 0u);
    EXPECT_TRUE(debuglog::anyContains("EToken72K GetCertificate stored length too long"));
}

TEST_F(ET72KObjectsTest, CertificateReadNeedsACertificateRecord) {
    open();
    clearLog();
    EXPECT_EQ(fGetCertificateET72K(&stVORTTokens, 1, kRsaPriv), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_EQ(fGetCertificateET72K(&stVORTTokens, 1, 99), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(ET72KObjectsTest, RsaPublicKeyIsReadOnce) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    Bytes modulus = attribute(h, kRsaPub, CKA_MODULUS);
    EXPECT_EQ(modulus, EToken72KSim::rsaModulus(EToken72KSim::testRsaKey()));
    std::vector<Sent> expected{{rsaHeader(containerName(0)), 8}};
    for (size_t off = 0; off < 256; off += 32) expected.push_back({rsaPart(off, containerName(0)), 34});
    EXPECT_EQ(sent(), expected);
    clearLog();
    EXPECT_EQ(attribute(h, kRsaPriv, CKA_MODULUS), modulus);  // served from the record before
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 2048u);
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(ET72KObjectsTest, RsaPublicKeyFailuresLeaveItUnread) {
    CK_SESSION_HANDLE h = open();
    const struct {
        unsigned command;
        const char *text;
    } cases[] = {{1, "EToken72K GetPublicKey 1 APDU get RSA public key error "},
                 {2, "EToken72K GetPublicKey 2 APDU get RSA public key error "},
                 {9, "EToken72K GetPublicKey 2 APDU get RSA public key error "}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.command);
        debuglog::clear();
        failCommand(c.command, 0x6F00);
        EXPECT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, kRsaPub), CK_RV(OBJINIT_CARD_ERROR));
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 0u);
    }
    EXPECT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, kRsaPub), CKR_OK);
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 2048u);
}

TEST_F(ET72KObjectsTest, ModulusAboveTheFieldIsRefused) {
    CK_SESSION_HANDLE h = open();
    card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
        if (c == rsaHeader(containerName(0))) return Bytes{0x08, 0x01, 0x90, 0x00};
        return std::nullopt;
    };
    clearLog();
    EXPECT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, kRsaPub), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_EQ(traffic(), 1u);
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 0u);
}

TEST_F(ET72KObjectsTest, GostPublicKeyArrivesInReversedHalves) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    EXPECT_EQ(attribute(h, kGostPub, CKA_VALUE), EToken72KSim::gostPublic(*card->containers()[1].gostPrivate));
    EXPECT_EQ(sent(), (std::vector<Sent>{{apdu({0x80, 0x11, 0x21, 0x00}, named(containerName(1))), 34},
                                         {apdu({0x80, 0x11, 0x24, 0x00}, named(containerName(1))), 34}}));
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kGostPub).valueLen, 64u);

    // Either half failing leaves the value unread.
    attrs<VORT_PUBKEY_ATTRS>(kGostPub).valueLen = 0;
    for (unsigned n : {1u, 2u}) {
        failCommand(n, 0x6F00);
        EXPECT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, kGostPub), CK_RV(OBJINIT_CARD_ERROR));
        EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kGostPub).valueLen, 0u);
    }
    EXPECT_TRUE(debuglog::contains("EToken72K GetPublicKey 1 APDU get GOST public key error "));
    EXPECT_TRUE(debuglog::contains("EToken72K GetPublicKey 2 APDU get GOST public key error "));
}

TEST_F(ET72KObjectsTest, PublicKeyReadOfOtherRecordsSendsNothing) {
    CK_SESSION_HANDLE h = open();
    clearLog();
    for (CK_OBJECT_HANDLE o : {kCert, kRsaPriv, kGostPriv}) EXPECT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, o), CKR_OK);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_TRUE(debuglog::contains("EToken72K GetPublicKey CKR_OK"));
}

// ------------------------------------------------------------ storing

class ET72KStoreTest : public ET72KTest {
protected:
    // Piece lengths (m) of the certificate upload in the log.
    std::vector<size_t> pieces() const {
        std::vector<size_t> out;
        for (auto &c : commands())
            if (startsWith(c, {0x80, 0x12, 0x40, 0x00}) && c[6] != 0) out.push_back(c[6]);
        return out;
    }
};

TEST_F(ET72KStoreTest, StoresIntoTheContainerTheIdNames) {
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes der = EToken72KSim::testCertificate();
    clearLog();
    ASSERT_EQ(store(h, der, Bytes{0x01}), CKR_OK);
    const Bytes &body = *card->containers()[1].certificate;
    EXPECT_EQ(EToken72KSim::gunzip(body), der);
    auto s = sent();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[0], (Sent{nameCmd(1), 22}));
    EXPECT_EQ(s[1], (Sent{{0x80, 0x12, 0x40, 0x00, 0x04, 0x00, 0x00, uint8_t(body.size() >> 8), uint8_t(body.size())}, 4}));
    size_t pieceCount = (body.size() + 31) / 32;
    ASSERT_GE(s.size(), 3 + pieceCount);
    EXPECT_EQ(s[2 + pieceCount].command, apdu({0x80, 0x12, 0x42, 0x00}, named(containerName(1))));
    EXPECT_TRUE(debuglog::contains("EToken72K CreateObject CKR_OK"));

    // The rebuilt table holds the new certificate in the GOST container.
    ASSERT_EQ(ulObjCount, 6u);
    EXPECT_EQ(object(6).objClass, CKO_CERTIFICATE);
    EXPECT_EQ(object(6).id[0], 1);
    EXPECT_EQ(attribute(h, 6, CKA_VALUE), der);
}

TEST_F(ET72KStoreTest, PiecesOf32BytesAndTheRest) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const struct {
        int32_t gz;
        std::vector<size_t> pieces;
    } cases[] = {{33, {32, 1}}, {64, {32, 32}}, {65, {32, 32, 1}}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.gz);
        Bytes v = valueCompressingTo(c.gz);
        clearLog();
        ASSERT_EQ(store(h, v, Bytes{0x00}), CKR_OK);
        EXPECT_EQ(pieces(), c.pieces);
        EXPECT_EQ(card->containers()[0].certificate->size(), size_t(c.gz));
    }
}

TEST_F(ET72KStoreTest, MatchingLabelNamesTheContainerWithoutACommand) {
    CK_SESSION_HANDLE h = openLoggedIn();
    clearLog();
    ASSERT_EQ(store(h, EToken72KSim::testCertificate(), Bytes{0x00}, std::string(object(kGostPub).label)), CKR_OK);
    EXPECT_FALSE(startsWith(commands().front(), {0x80, 0x12, 0x21}));
    EXPECT_TRUE(card->containers()[1].certificate.has_value());  // label wins over the ID
}

TEST_F(ET72KStoreTest, RejectedTemplatesSendNothing) {
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes der = EToken72KSim::testCertificate();
    clearLog();
    EXPECT_EQ(store(h, der, std::nullopt, std::string("no such label")), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(store(h, der, Bytes{0xFF}), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(store(h, der, Bytes{0x01, 0x02}), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(store(h, der, Bytes{0x01}, std::string(41, 'L')), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(ET72KStoreTest, EachFailingCommandStopsTheStore) {
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes v = valueCompressingTo(33);  // name, size, two pieces, bind
    const struct {
        unsigned command;
        const char *text;
    } cases[] = {{1, "EToken72K CreateObject APDU get object name error "},
                 {2, "EToken72K CreateObject APDU write certificate size error "},
                 {3, "EToken72K CreateObject APDU write certificate error "},
                 {4, "EToken72K CreateObject APDU write certificate error "},
                 {5, "EToken72K CreateObject APDU set certificate error "}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.command);
        clearLog();
        failCommand(c.command, 0x6F00);
        EXPECT_EQ(store(h, v, Bytes{0x01}), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_EQ(traffic(), c.command);
        EXPECT_FALSE(card->containers()[1].certificate.has_value());
    }
}

TEST_F(ET72KStoreTest, CardRefusesAStoreWithoutLogin) {
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(store(h, EToken72KSim::testCertificate(), Bytes{0x01}), CKR_FUNCTION_FAILED);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.ulDeviceError, 0x6982u);
}

}  // namespace
}  // namespace et72k
