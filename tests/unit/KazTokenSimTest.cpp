// The KAZTOKEN simulator on its own: the replies the driver relies on.
#include <gtest/gtest.h>

#include "KazTokenFixture.h"

namespace {

using namespace kaztoken;

// Returns the card's raw reply, with the two status bytes still at its end.
Bytes run(KazTokenSim &c, const Bytes &apdu) { return c.process(apdu); }
// Needs a reply of at least two bytes, since it steps back from the end without a check.
Bytes statusOf(const Bytes &r) { return Bytes(r.end() - 2, r.end()); }
Bytes ok(Bytes data) { return cat({data, sw(0x9000)}); }

// VERIFY for the user PIN, with the PIN's length as Lc. A correct one logs in.
Bytes verifyCmd(const std::string &pin) {
    return cat({{0x00, 0x20, 0x00, 0x02, uint8_t(pin.size())}, text(pin)});
}

TEST(KazTokenSim, SelectAnswersTheTemplateSizeFirstAndTheKeyObjectAtByte10) {
    auto c = KazTokenSim::standard(Protocol::T1);
    const Bytes rsa = run(*c, selectFile(kPriv, 1, true));
    ASSERT_EQ(statusOf(rsa), sw(0x9000));
    ASSERT_GE(rsa.size(), 15u);
    EXPECT_EQ(rsa[0], 0x62);
    // The file size comes first in the template: 80 02, then 02 88, which is 648 bytes.
    EXPECT_EQ(Bytes(rsa.begin() + 2, rsa.begin() + 6), (Bytes{0x80, 0x02, 0x02, 0x88}));
    // The byte after 85 06 tells the key kind, 23 for an RSA private key and 03 for a GOST one. It
    // is the same byte the create command sets.
    EXPECT_EQ(Bytes(rsa.begin() + 10, rsa.begin() + 13), (Bytes{0x85, 0x06, 0x23}));
    const Bytes gost = run(*c, selectFile(kPriv, 2, true));
    EXPECT_EQ(Bytes(gost.begin() + 10, gost.begin() + 13), (Bytes{0x85, 0x06, 0x03}));
    // A certificate file is no key: byte 10 opens its file ID.
    const Bytes cert = run(*c, selectFile(kCert, 1, true));
    EXPECT_EQ(cert[10], 0x83);
    // Without Le a T=1 card sends no data; a missing file is 6A 82.
    EXPECT_EQ(run(*c, selectFile(kPriv, 1, false)), sw(0x9000));
    EXPECT_EQ(run(*c, selectFile(kCert, 2, false)), sw(0x6A82));
}

TEST(KazTokenSim, T0HandsReplyDataToGetResponseAndRefusesDataWithLe) {
    auto c = KazTokenSim::standard(Protocol::T0);
    EXPECT_EQ(c->protocol(), 1u);
    EXPECT_EQ(c->atr(), sim::atrs::KAZTOKEN2);
    EXPECT_EQ(run(*c, selectFile(kPriv, 1, true, false)), sw(0x6700));  // data and Le: not on T=0
    const Bytes r = run(*c, selectFile(kPriv, 1, true, true));
    ASSERT_EQ(r.size(), 2u);
    // 61 xx means that xx bytes are waiting. The second byte is then sent back as the Le of GET
    // RESPONSE, and the reply is that long plus its status.
    EXPECT_EQ(r[0], 0x61);
    const Bytes fcp = run(*c, {0x00, 0xC0, 0x00, 0x00, r[1]});
    EXPECT_EQ(statusOf(fcp), sw(0x9000));
    EXPECT_EQ(fcp.size(), size_t(r[1]) + 2);
    EXPECT_EQ(fcp[12], 0x23);
    // Nothing waits any more.
    EXPECT_EQ(run(*c, {0x00, 0xC0, 0x00, 0x00, r[1]}), sw(0x6985));
    // A case-2 command answers at once.
    const Bytes modulus = run(*c, {0x00, 0x46, 0x81, 0x01, 0x00});
    // 256 modulus bytes and the status. A command without data may carry Le under T=0, so no GET
    // RESPONSE is needed.
    EXPECT_EQ(modulus.size(), 258u);
}

TEST(KazTokenSim, PinRetryCounterBlocksAfterTenWrongTries) {
    KazTokenSim c;
    // The low digit of 63 Cx is the number of tries left: ten at the start, nine after one wrong
    // PIN. The correct PIN that follows sets it back to ten.
    EXPECT_EQ(run(c, verifyCmd("00000000")), sw(0x63C9));
    EXPECT_EQ(run(c, verifyCmd(kPin)), sw(0x9000));
    EXPECT_TRUE(c.loggedIn());
    EXPECT_EQ(c.retriesLeft(), KazTokenSim::kMaxRetries);
    // The replies run from 63C9 for i = 10 down to 63C0 for i = 1. The wrong tries also end the
    // login made above, and at zero even the correct PIN gets 6983.
    for (unsigned i = KazTokenSim::kMaxRetries; i > 0; --i) EXPECT_EQ(run(c, verifyCmd("bad")), sw(uint16_t(0x63C0 | (i - 1))));
    EXPECT_FALSE(c.loggedIn());
    EXPECT_EQ(run(c, verifyCmd(kPin)), sw(0x6983));
}

TEST(KazTokenSim, FilesChangeOnlyAfterLogin) {
    auto c = KazTokenSim::standard(Protocol::T1);
    // New files go into the current directory, so the certificate directory has to be selected
    // before file 0005 is created.
    run(*c, kSelectCertDir);
    EXPECT_EQ(run(*c, {0x00, 0xE4, 0x00, 0x00, 0x02, 0x00, 0x01}), sw(0x6982));
    EXPECT_EQ(run(*c, createEf(0x00, 0x05, 10)), sw(0x6982));
    ASSERT_EQ(run(*c, verifyCmd(kPin)), sw(0x9000));
    EXPECT_EQ(run(*c, createEf(0x00, 0x05, 10)), sw(0x9000));
    EXPECT_EQ(run(*c, createEf(0x00, 0x05, 10)), sw(0x6A89));
    // The new file is the current one: written and read back.
    run(*c, selectFile(kCert, 5, false));
    // The file has 10 bytes. Two bytes at offset 8 just fit; at offset 9 they would end at 11 and
    // are refused.
    EXPECT_EQ(run(*c, {0x00, 0xD6, 0x00, 0x08, 0x02, 0xAB, 0xCD}), sw(0x9000));
    EXPECT_EQ(run(*c, {0x00, 0xD6, 0x00, 0x09, 0x02, 0xAB, 0xCD}), sw(0x6700));  // past the end
    EXPECT_EQ(run(*c, {0x00, 0xB0, 0x00, 0x08, 0x02}), (Bytes{0xAB, 0xCD, 0x90, 0x00}));
    // Four bytes are asked for and two are left. The card returns those two with 6282, a warning
    // that the end was reached, instead of an error.
    EXPECT_EQ(run(*c, {0x00, 0xB0, 0x00, 0x08, 0x04}), (Bytes{0xAB, 0xCD, 0x62, 0x82}));
    // Private keys are never read out.
    run(*c, selectFile(kPriv, 1, false));
    EXPECT_EQ(run(*c, {0x00, 0xB0, 0x00, 0x00, 0x00}), sw(0x6982));
}

TEST(KazTokenSim, RsaSignatureOfTheReversedBlockVerifies) {
    for (Protocol p : {Protocol::T1, Protocol::T0}) {
        auto c = KazTokenSim::standard(p);
        ASSERT_EQ(run(*c, verifyCmd(kPin)), sw(0x9000));
        ASSERT_EQ(run(*c, {0x00, 0x22, 0x41, 0xB6, 0x06, 0x95, 0x01, 0x40, 0x84, 0x01, 0x01}), sw(0x9000));
        const Bytes data = text("data to be signed");
        Bytes block{0x00, 0x01};
        // 256 - 3 - 17 = 236 padding bytes for the 17 bytes of text. The 3 are the leading 00 01
        // and the 00 before the data.
        block.insert(block.end(), 256 - 3 - data.size(), 0xFF);
        block.push_back(0x00);
        block.insert(block.end(), data.begin(), data.end());
        const Bytes wire(block.rbegin(), block.rend());
        // The block is cut at 100 bytes, not at the data's length as the driver does. The
        // simulator joins the chained parts, so the place of the cut must not matter.
        Bytes first{0x10, 0x2A, 0x9E, 0x9A, 100};
        first.insert(first.end(), wire.begin(), wire.begin() + 100);
        Bytes second{0x00, 0x2A, 0x9E, 0x9A, 156};
        second.insert(second.end(), wire.begin() + 100, wire.end());
        if (p == Protocol::T1) second.push_back(0x00);
        EXPECT_EQ(run(*c, first), sw(0x9000));
        Bytes r = run(*c, second);
        if (p == Protocol::T0) {
            // 6100 announces 256 bytes, since 00 stands for 256 in a one-byte length. The Le 00 of
            // the GET RESPONSE below means the same.
            ASSERT_EQ(r, sw(0x6100));
            r = run(*c, {0x00, 0xC0, 0x00, 0x00, 0x00});
        }
        ASSERT_EQ(statusOf(r), sw(0x9000));
        const Bytes sig = dataOf(r);
        EXPECT_EQ(c->lastRsaBlock(), block);
        // The card also answers with the last byte first, so the signature is turned round before
        // it is verified.
        EXPECT_TRUE(sim::rsa::verify(KazTokenSim::testRsaKey(), data, Bytes(sig.rbegin(), sig.rend())));
    }
}

TEST(KazTokenSim, GeneratedKeysAreReadBackAndSignatureNeedsLoginAndEnvironment) {
    KazTokenSim c;
    // Signs the two bytes 01 02 and asks for 64 back. It is sent three times: without a login
    // (6982), without a selected key (6985), and at the end with both.
    const Bytes pso{0x00, 0x2A, 0x9E, 0x9A, 0x02, 0x01, 0x02, 0x40};
    EXPECT_EQ(run(c, pso), sw(0x6982));
    ASSERT_EQ(run(c, verifyCmd(kPin)), sw(0x9000));
    EXPECT_EQ(run(c, pso), sw(0x6985));
    // Key files are filed in their directories by kind, wherever the host stands.
    EXPECT_EQ(run(c, {0x00, 0x46, 0x00, 0x07}), sw(0x6A82));
    // KeyKind::None adds the container without key files, so the two create commands below have
    // something to add.
    c.addContainer(7, "g", KazTokenSim::KeyKind::None);
    const Bytes gostPriv{0x00, 0xE0, 0x00, 0x00, 0x27, 0x62, 0x25, 0x82, 0x02, 0x10, 0x00, 0x80, 0x02, 0x00, 0x20,
                         0x83, 0x02, 0x00, 0x07, 0x85, 0x06, 0x03, 0x20, 0x00, 0xFF, 0x00, 0x00, 0x86, 0x0F, 0x47,
                         0x02, 0x02, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The public key file differs from the private one in its size (byte 14), its kind (byte 21)
    // and three bytes of the 86 object (29, 30 and 32).
    Bytes gostPub = gostPriv;
    gostPub[14] = 0x40;
    gostPub[21] = 0x13;
    gostPub[29] = 0x46;
    gostPub[30] = 0x00;
    gostPub[32] = 0x00;
    // The host stands in the map's directory while it creates the key files. They must still turn
    // up under the private and the public key directories.
    run(c, kSelectMapDir);
    EXPECT_EQ(run(c, gostPriv), sw(0x9000));
    EXPECT_EQ(run(c, gostPub), sw(0x9000));
    ASSERT_NE(c.containerFile(kPriv, 7), nullptr);
    ASSERT_NE(c.containerFile(kPub, 7), nullptr);
    EXPECT_EQ(run(c, {0x00, 0x46, 0x81, 0x07, 0x42}), sw(0x6A88));  // not generated yet
    EXPECT_EQ(run(c, {0x00, 0x46, 0x00, 0x07}), sw(0x9000));
    // Taken after GENERATE, which fills the file. The public key read back and the signature are
    // both checked against these 32 bytes.
    const Bytes priv = c.containerFile(kPriv, 7)->data;
    ASSERT_EQ(priv.size(), 32u);
    EXPECT_EQ(run(c, {0x00, 0x46, 0x81, 0x07, 0x42}), ok(KazTokenSim::gostPublic(priv)));

    ASSERT_EQ(run(c, {0x00, 0x22, 0x41, 0xB6, 0x06, 0x91, 0x01, 0x40, 0x84, 0x01, 0x07}), sw(0x9000));
    EXPECT_EQ(run(c, pso), ok(KazTokenSim::gostSignature(priv, {0x01, 0x02})));
}

TEST(KazTokenSim, StateSurvivesSaveAndLoad) {
    auto a = KazTokenSim::standard(Protocol::T1);
    a->setPin("87654321");
    a->setRetriesLeft(4);
    a->setCertificateBody(9, {1, 2, 3});
    // The PIN, the retry counter and an extra certificate are changed first, so a load that merely
    // rebuilt the standard layout would not pass.
    const std::string state = a->saveState();
    KazTokenSim b;
    ASSERT_TRUE(b.loadState(state));
    EXPECT_EQ(b.saveState(), state);
    EXPECT_EQ(b.pin(), "87654321");
    EXPECT_EQ(b.retriesLeft(), 4u);
    EXPECT_EQ(b.mapEntries(), a->mapEntries());
    EXPECT_EQ(b.containerFile(kPriv, 1)->data, KazTokenSim::testRsaKey());
    EXPECT_EQ(b.containerFile(kCert, 9)->data, (Bytes{1, 2, 3}));
    // A new token keeps its layout; a damaged state is refused.
    EXPECT_TRUE(b.loadState(""));
    EXPECT_EQ(b.saveState(), state);
    EXPECT_FALSE(b.loadState("kaztoken 1\nef 1000 zz -\n"));
    EXPECT_FALSE(b.loadState("something else\n"));
    // Both refused texts left the earlier state whole. The first had a valid header and failed on
    // a later line, so nothing may be applied before everything has been parsed.
    EXPECT_EQ(b.saveState(), state);
}

TEST(KazTokenSim, PowerDownForgetsLoginAndSelection) {
    auto c = KazTokenSim::standard(Protocol::T1);
    ASSERT_EQ(run(*c, verifyCmd(kPin)), sw(0x9000));
    run(*c, selectFile(kCert, 1, false));
    c->powerOff();
    c->powerOn();
    EXPECT_FALSE(c->loggedIn());
    // The certificate file was selected before the power cycle. 6986 shows that no file is current
    // any more; a new SELECT is needed before reading.
    EXPECT_EQ(run(*c, {0x00, 0xB0, 0x00, 0x00, 0x10}), sw(0x6986));
}

TEST(KazTokenSim, TestCertificateIsStoredCompressed) {
    auto c = KazTokenSim::standard(Protocol::T1);
    const Bytes der = KazTokenSim::testCertificate();
    ASSERT_GT(der.size(), 500u);
    // The file holds gzip data, so a reader must unpack it to get the DER certificate.
    EXPECT_EQ(gunzip(c->containerFile(kCert, 1)->data), der);
    EXPECT_EQ(c->mapEntries(), (std::vector<std::pair<uint8_t, std::string>>{{1, KazTokenSim::kRsaLabel},
                                                                              {2, KazTokenSim::kGostLabel}}));
}

}  // namespace
