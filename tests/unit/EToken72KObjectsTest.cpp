// eToken 72K driver: certificate and public-key reading on demand, and
// certificate storing.
#include <cstring>

#include "EToken72KFixture.h"

namespace et72k {
namespace {

using ET72KObjectsTest = ET72KTest;

// Asks for the stored length of the certificate selected by the command before it. The reply holds
// two bytes, high byte first, ahead of the status word: 00 41 means 65 bytes.
const Bytes kCertLength{0x80, 0x12, 0x41, 0x00, 0x02, 0x00, 0x00};
// Asks for 32 bytes (00 20) at an offset sent high byte first, so certPiece(0x40) ends in 00 40.
// The requested length stays 32 even when fewer bytes are left.
Bytes certPiece(size_t off) { return {0x80, 0x12, 0x41, 0x00, 0x04, 0x00, 0x20, uint8_t(off >> 8), uint8_t(off)}; }
// Asks for the RSA public key header of the named container. The reply starts with the modulus
// length in bits, high byte first: 08 00 is 2048.
Bytes rsaHeader(const Bytes &name) { return apdu({0x80, 0x12, 0x47, 0x00}, cat({{0x00, 0x00}, named(name)})); }

// The first two commands choose the container and read the length; 65 bytes then take pieces at 0,
// 32 and 64, the last holding a single byte. The content is not gzip, so the driver fails after
// the reading is done and keeps no value.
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

// Commands in order: choose the container, read the length, then the pieces. Numbers 3 and 5 are
// the first and third piece, so a failure midway must drop what has already arrived.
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
    // Reading the attribute starts a new read from the card. It succeeds because a failed read
    // leaves the length at 0 and no partial data behind.
    EXPECT_EQ(attribute(h, kCert, CKA_VALUE), EToken72KSim::testCertificate());  // tried again
}

TEST_F(ET72KObjectsTest, StoredLengthAboveTheBufferIsRefused) {
    CK_SESSION_HANDLE h = open();
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        // 10 01 is a length of 4097 bytes. The other commands still get the simulator's own
        // answers, since nullopt passes them on.
        if (c == kCertLength) return Bytes{0x10, 0x01, 0x90, 0x00};
        return std::nullopt;
    };
    clearLog();
    EXPECT_EQ(fGetCertificateET72K(&stVORTTokens, h, kCert), CK_RV(OBJINIT_CARD_ERROR));
    // The two commands are the choice of the container and the length query. The length has to be
    // checked before the first piece is copied.
    EXPECT_EQ(traffic(), 2u);  // no piece is read
    EXPECT_EQ(attrs<VORT_CERT_ATTRS>(kCert).valueLen, 0u);
    EXPECT_TRUE(debuglog::anyContains("EToken72K GetCertificate stored length too long"));
}

// The header is command 1 and the 256-byte modulus follows in eight pieces of 32, commands 2 to 9.
// Failing 2 and 9 covers both ends of that loop.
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
    // The same call succeeds once no failure is set, so the earlier failures did not mark the key
    // as read.
    EXPECT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, kRsaPub), CKR_OK);
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 2048u);
}

TEST_F(ET72KObjectsTest, ModulusAboveTheFieldIsRefused) {
    CK_SESSION_HANDLE h = open();
    card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
        // 08 01 is 2049 bits, one more than the 2048 of the standard key. The driver must stop
        // after this header, before it asks for modulus bytes.
        if (c == rsaHeader(containerName(0))) return Bytes{0x08, 0x01, 0x90, 0x00};
        return std::nullopt;
    };
    clearLog();
    EXPECT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, kRsaPub), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_EQ(traffic(), 1u);
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 0u);
}

// Either half failing leaves the GOST value unread.
TEST_F(ET72KObjectsTest, GostPublicKeyHalfFailing) {
    CK_SESSION_HANDLE h = open();
    // The value comes in two commands, one for each half. With n = 2 the first half has already
    // arrived, yet the length must still be 0.
    for (unsigned n : {1u, 2u}) {
        failCommand(n, 0x6F00);
        EXPECT_EQ(fGetPublicKeyET72K(&stVORTTokens, h, kGostPub), CK_RV(OBJINIT_CARD_ERROR));
        EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kGostPub).valueLen, 0u);
    }
    EXPECT_TRUE(debuglog::contains("EToken72K GetPublicKey 1 APDU get GOST public key error "));
    EXPECT_TRUE(debuglog::contains("EToken72K GetPublicKey 2 APDU get GOST public key error "));
}

// ------------------------------------------------------------ storing

class ET72KStoreTest : public ET72KTest {
protected:
    // Piece lengths (m) of the certificate upload in the log.
    std::vector<size_t> pieces() const {
        std::vector<size_t> out;
        // Byte 6 is the low byte of the piece length. The command that announces the total size
        // has the same first four bytes but a zero there, so the test for zero leaves it out of
        // the list.
        for (auto &c : commands())
            if (startsWith(c, {0x80, 0x12, 0x40, 0x00}) && c[6] != 0) out.push_back(c[6]);
        return out;
    }
};

// The lengths lie around multiples of 32: 33 gives 32 + 1, 64 gives two full pieces with no empty
// third one, and 65 gives 32 + 32 + 1.
TEST_F(ET72KStoreTest, PiecesOf32BytesAndTheRest) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const struct {
        int32_t gz;
        std::vector<size_t> pieces;
    } cases[] = {{33, {32, 1}}, {64, {32, 32}}, {65, {32, 32, 1}}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.gz);
        // The driver stores the compressed form, so the value is chosen by its compressed length,
        // which the size check at the end of the loop confirms.
        Bytes v = valueCompressingTo(c.gz);
        clearLog();
        ASSERT_EQ(store(h, v, Bytes{0x00}), CKR_OK);
        EXPECT_EQ(pieces(), c.pieces);
        EXPECT_EQ(card->containers()[0].certificate->size(), size_t(c.gz));
    }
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
        findAll(h);  // the failed store before marked the table: read it now
        clearLog();
        failCommand(c.command, 0x6F00);
        EXPECT_EQ(store(h, v, Bytes{0x01}), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_EQ(traffic(), c.command);
        EXPECT_FALSE(card->containers()[1].certificate.has_value());
    }
}

}  // namespace
}  // namespace et72k
