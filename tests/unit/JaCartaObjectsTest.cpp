// JaCarta driver: certificate and public-key reading on demand, and
// certificate storing in one extended-length command.
#include "JaCartaFixture.h"

namespace jacarta {
namespace {

using JCObjectsTest = JCTest;

// Both helpers build the whole command for one container. The tweaks below compare for equality
// with it, so only the read of that container gets the made-up reply and everything else still
// reaches the simulated card.
Bytes rsaRead(const Bytes &name) { return apdu({0x80, 0x12, 0x25, 0x00}, named(name)); }
Bytes gostRead(const Bytes &name) { return apdu({0x80, 0x11, 0x21, 0x00}, named(name)); }

TEST_F(JCObjectsTest, CertificateReadFailuresLeaveItUnread) {
    CK_SESSION_HANDLE h = open();
    // The count starts with the next command, so command 1 is the certificate read and not one of
    // those that opened the session.
    failCommand(1, 0x6A88);
    EXPECT_EQ(fGetCertificateJC(&stVORTTokens, h, kCert), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_TRUE(debuglog::contains("JaCarta GetCertificate APDU error "));
    EXPECT_EQ(attrs<VORT_CERT_ATTRS>(kCert).valueLen, 0u);

    // The card delivers these 65 bytes with a good status, so the failure has to come from
    // unpacking: a gzip member starts with 1F 8B.
    card->containers()[0].certificate = Bytes(0x41, 0xAB);  // not a gzip member
    EXPECT_EQ(fGetCertificateJC(&stVORTTokens, h, kCert), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_TRUE(debuglog::contains("JaCarta GetCertificate cert ungzip error "));
    EXPECT_EQ(attrs<VORT_CERT_ATTRS>(kCert).valueLen, 0u);

    // The zero length checked above is what lets this query read the card again. A failed attempt
    // must not be remembered as an empty certificate.
    JaCartaSim::giveCertificate(card->containers()[0], JaCartaSim::testCertificate());
    EXPECT_EQ(attribute(h, kCert, CKA_VALUE), JaCartaSim::testCertificate());  // tried again
}

// Replies that hold no modulus the record can take leave the key unread.
TEST_F(JCObjectsTest, RsaPublicKeyRepliesThatAreNoKey) {
    CK_SESSION_HANDLE h = open();
    // These three bytes precede the modulus in the reply and are not counted as part of it. A
    // reply of head and status alone therefore holds a modulus of length 0.
    Bytes head{0x01, 0x00, 0x01};
    const struct {
        Bytes reply;
        const char *text;
    } cases[] = {
        {sw(0x6A88), "JaCarta GetPublicKey APDU get RSA public key error "},
        {cat({head, sw(0x9000)}), "JaCarta GetPublicKey RSA public key length "},
        {cat({head, Bytes(257, 0xC5), sw(0x9000)}), "JaCarta GetPublicKey RSA public key length "},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The second and third case expect the same text, so a line left over from one round would
        // let the next pass without a message of its own.
        debuglog::clear();
        card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
            if (cmd == rsaRead(containerName(0))) return c.reply;
            return std::nullopt;
        };
        EXPECT_EQ(fGetPublicKeyJC(&stVORTTokens, h, kRsaPub), CK_RV(OBJINIT_CARD_ERROR));
        EXPECT_TRUE(debuglog::contains(c.text));
        EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 0u);
    }
    // 256 bytes, the most the record holds.
    card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
        if (cmd == rsaRead(containerName(0))) return cat({head, Bytes(256, 0xC5), sw(0x9000)});
        return std::nullopt;
    };
    EXPECT_EQ(fGetPublicKeyJC(&stVORTTokens, h, kRsaPub), CKR_OK);
    // 256 bytes times 8 gives the 2048 bits. The 257-byte reply above is the first size refused.
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kRsaPub).modulusBits, 2048u);
    EXPECT_EQ(attribute(h, kRsaPub, CKA_MODULUS), Bytes(256, 0xC5));
}

// A failed read, or a reply of another length than two halves, leaves the
// GOST value unread.
TEST_F(JCObjectsTest, GostPublicKeyRepliesThatAreNoKey) {
    CK_SESSION_HANDLE h = open();
    failCommand(1, 0x6F00);
    EXPECT_EQ(fGetPublicKeyJC(&stVORTTokens, h, kGostPub), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_TRUE(debuglog::contains("JaCarta GetPublicKey APDU get GOST public key error "));
    card->tweak = [&](const Bytes &cmd) -> std::optional<Bytes> {
        // One byte short of the 64 that two 32-byte halves take.
        if (cmd == gostRead(containerName(1))) return cat({Bytes(63, 0x11), sw(0x9000)});
        return std::nullopt;
    };
    EXPECT_EQ(fGetPublicKeyJC(&stVORTTokens, h, kGostPub), CK_RV(OBJINIT_CARD_ERROR));
    EXPECT_TRUE(debuglog::contains("JaCarta GetPublicKey GOST public key length "));
    EXPECT_EQ(attrs<VORT_PUBKEY_ATTRS>(kGostPub).valueLen, 0u);
}

// ------------------------------------------------------------ storing

using JCStoreTest = JCTest;

// The name the card gives for an index is the whole reply, zero bytes too.
TEST_F(JCStoreTest, NameWithAZeroByteTravelsWhole) {
    CK_SESSION_HANDLE h = openLoggedIn();
    // The container starts without a certificate, so the last check can hold only if this store
    // wrote one.
    card->containers()[0].certificate.reset();
    clearLog();
    ASSERT_EQ(store(h, JaCartaSim::testCertificate(), Bytes{0x00}), CKR_OK);
    // Command 0 asks the card for the container's name; command 1 is the store itself.
    const Bytes c = commands().at(1);
    ASSERT_TRUE(startsWith(c, {0x80, 0x12, 0x27, 0x00, 0x00}));
    // The name field starts at 9, after 4 header bytes, 3 bytes of extended Lc and 2 bytes of
    // compressed length. It takes 18 bytes: a 2-byte length and the 16-byte name.
    EXPECT_EQ(Bytes(c.begin() + 9, c.begin() + 27), named(JaCartaSim::rsaContainerName()));
    EXPECT_TRUE(card->containers()[0].certificate.has_value());
}

TEST_F(JCStoreTest, CompressedLimitIsOneExtendedCommand) {
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes most = valueCompressingTo(2048);
    clearLog();
    ASSERT_EQ(store(h, most, Bytes{0x01}), CKR_OK);
    const Bytes c = commands().at(1);
    // Header and extended Lc make 7 bytes. The data is 2048 of certificate, 16 of name and two
    // 2-byte lengths, 2068 or 0x0814 in all.
    ASSERT_EQ(c.size(), 7u + 2048 + 16 + 4);
    EXPECT_EQ(Bytes(c.begin() + 4, c.begin() + 9), (Bytes{0x00, 0x08, 0x14, 0x08, 0x00}));  // Lc 2068, gz 2048
    EXPECT_EQ(card->containers()[1].certificate->size(), 2048u);

    clearLog();
    // The limit applies to the compressed size and is checked before the name is asked for, so one
    // byte more sends nothing.
    EXPECT_EQ(store(h, valueCompressingTo(2049), Bytes{0x01}), CKR_DEVICE_MEMORY);
    EXPECT_TRUE(debuglog::contains("JaCarta CreateObject error gzipped cert length "));
    EXPECT_EQ(traffic(), 0u);
}

TEST_F(JCStoreTest, FailingCommandsStopTheStore) {
    CK_SESSION_HANDLE h = openLoggedIn();
    const struct {
        unsigned command;
        const char *text;
    } cases[] = {{1, "JaCarta CreateObject APDU get object name error "},
                 {2, "JaCarta CreateObject APDU write certificate error "}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.command);
        findAll(h);  // the failed store before marked the table: read it now
        clearLog();
        failCommand(c.command, 0x6F00);
        EXPECT_EQ(store(h, JaCartaSim::testCertificate(), Bytes{0x01}), CKR_FUNCTION_FAILED);
        EXPECT_TRUE(debuglog::contains(c.text));
        // The failing command is the last one sent: a refused name query means the write is never
        // tried.
        EXPECT_EQ(traffic(), c.command);
        EXPECT_FALSE(card->containers()[1].certificate.has_value());
    }
    // The card refuses a store without its login: the login is gone.
    ASSERT_EQ(fLogoutJC(&stVORTTokens, h), CKR_OK);
    // The 69 82 found in ulDeviceError below shows that this refusal is the card's own answer,
    // translated to the PKCS#11 result.
    EXPECT_EQ(store(h, JaCartaSim::testCertificate(), Bytes{0x01}), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.ulDeviceError, 0x6982u);
}

}  // namespace
}  // namespace jacarta
