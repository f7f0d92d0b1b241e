// The eToken 72K simulator driven with raw APDUs.
#include <gtest/gtest.h>

#include "EToken72KFixture.h"
#include "sim/Factory.h"

using namespace et72k;

namespace {

// Fetches the second half of a GOST signature. It names no key, so it depends on the signing
// command before it and works once for each signature.
const Bytes kGostSecond{0x80, 0x11, 0x25, 0x00, 0x00};

class EToken72KSimTest : public SimTest<EToken72KSim> {
protected:
    // Selection and variable setup, in the order the driver uses. Both must come before a login,
    // since the setup command ends one.
    void selectApplet() {
        ASSERT_EQ(run(kSelect), 0x9000);
        ASSERT_EQ(run(kInitVars), 0x9000);
    }
    // Sends the PIN characters as they are and returns the status, so a test can expect a refusal:
    // 6413 for a wrong PIN, 6983 once the PIN is blocked.
    uint16_t login(const std::string &pin) {
        return run(apdu({0x80, 0x10, 0x20, 0x00}, Bytes(pin.begin(), pin.end())));
    }
    // Asks whether the named container has the item of type t. 9000 means present, 6419 absent and
    // 6428 that there is no such container. The GOST container answers for types 0 and 1, the RSA
    // one for 2 and 3.
    uint16_t probe(const Bytes &name, uint8_t t) {
        return run(apdu({0x80, 0x12, 0x44, 0x00}, cat({named(name), {0x00, t}})));
    }
};

TEST_F(EToken72KSimTest, AppletMustBeSelectedWithItsAid) {
    EXPECT_EQ(run(kCount), 0x6D00);
    Bytes wrong = kSelect;
    // The last byte of the command belongs to the applet identifier, so changing it asks for
    // another applet. The refused selection must leave the card as it was.
    wrong.back() = 0x01;
    EXPECT_EQ(run(wrong), 0x6A82);
    EXPECT_FALSE(card->appletSelected());
    selectApplet();
    Bytes serial = send(kSerial);
    EXPECT_EQ(status(serial), 0x9000);
    // 21 data bytes and the two of the status word. The serial is the 12 characters ahead of the
    // first 00 00 pair.
    EXPECT_EQ(serial.size(), 23u);
    EXPECT_EQ(std::string(serial.begin(), serial.begin() + 12), "ET72K0001234");
    EXPECT_EQ(serial[12], 0);
    EXPECT_EQ(serial[13], 0);
}

TEST_F(EToken72KSimTest, PinRetryCounterBlocksAndResets) {
    selectApplet();
    EXPECT_EQ(login("wrong-pin"), 0x6413);
    EXPECT_EQ(card->retriesLeft(), EToken72KSim::kMaxRetries - 1);
    EXPECT_EQ(login("12345678"), 0x9000);
    EXPECT_TRUE(card->loggedIn());
    // A correct PIN restores the full number of tries, so the loop below needs kMaxRetries wrong
    // ones to block the card, not one fewer.
    EXPECT_EQ(card->retriesLeft(), EToken72KSim::kMaxRetries);
    for (unsigned i = 0; i < EToken72KSim::kMaxRetries; ++i) EXPECT_EQ(login("bad"), 0x6413);
    // Once blocked, the card refuses the correct PIN too, and the login made earlier is gone.
    EXPECT_EQ(login("12345678"), 0x6983);
    EXPECT_FALSE(card->loggedIn());
}

TEST_F(EToken72KSimTest, InitVarsAndPowerDownEndTheLogin) {
    selectApplet();
    ASSERT_EQ(login("12345678"), 0x9000);
    // The setup command ends the login but keeps the applet selected, so the next login works at
    // once. A power cycle clears the selection as well.
    EXPECT_EQ(run(kInitVars), 0x9000);
    EXPECT_FALSE(card->loggedIn());
    ASSERT_EQ(login("12345678"), 0x9000);
    card->powerOff();
    card->powerOn();
    EXPECT_FALSE(card->appletSelected());
    EXPECT_EQ(run(kCount), 0x6D00);
}

TEST_F(EToken72KSimTest, ChangePinChecksTheOldOne) {
    selectApplet();
    Bytes oldPin{'1', '2', '3', '4', '5', '6', '7', '8'}, newPin{'8', '7', '6', '5', '4', '3', '2', '1', '0'};
    auto change = [&](const Bytes &o, const Bytes &n) {
        // The data is the old length, the new length, then both PINs with nothing between them;
        // the lengths alone tell where the first one ends.
        return run(apdu({0x80, 0x10, 0x10, 0x00}, cat({{uint8_t(o.size()), uint8_t(n.size())}, o, n})));
    };
    EXPECT_EQ(change(newPin, oldPin), 0x6413);
    EXPECT_EQ(change(oldPin, newPin), 0x9000);
    EXPECT_EQ(card->pin(), "876543210");
    // The lengths 5 and 1 promise six PIN bytes, but one follows, so the card answers with a
    // length error before it compares PINs.
    EXPECT_EQ(run({0x80, 0x10, 0x10, 0x00, 0x03, 0x05, 0x01, 0x31}), 0x6700);
}

TEST_F(EToken72KSimTest, EnumerationCommands) {
    selectApplet();
    EXPECT_EQ(dataOf(send(kCount)), (Bytes{0x00, 0x02}));
    EXPECT_EQ(dataOf(send({0x80, 0x12, 0x21, 0x00, 0x02, 0x00, 0x00})), rsaName());
    // Two containers have indexes 0 and 1, so index 2 is past the end.
    EXPECT_EQ(run({0x80, 0x12, 0x21, 0x00, 0x02, 0x00, 0x02}), 0x6A82);
    EXPECT_EQ(probe(rsaName(), 0), 0x6419);
    EXPECT_EQ(probe(rsaName(), 2), 0x9000);
    EXPECT_EQ(probe(rsaName(), 3), 0x9000);
    EXPECT_EQ(probe(gostName(), 0), 0x9000);
    EXPECT_EQ(probe(gostName(), 1), 0x9000);
    EXPECT_EQ(probe(gostName(), 3), 0x6419);
    EXPECT_EQ(probe(Bytes{'x'}, 0), 0x6428);
    // A present item answers with the status word alone. The driver takes a data byte 01 with
    // status 9000 as absent, so an extra byte here would matter.
    EXPECT_EQ(send(apdu({0x80, 0x12, 0x44, 0x00}, cat({named(rsaName()), {0x00, 0x02}}))).size(), 2u);
}

TEST_F(EToken72KSimTest, KeyGenerationNeedsLogin) {
    selectApplet();
    Bytes name(12, 0x41);
    Bytes gost = apdu({0x80, 0x11, 0x20, 0x00}, cat({{0x01, 0x00, 0x0C}, name}));
    EXPECT_EQ(gost[4], 0x0F);
    // The refused attempt must not create the container; otherwise the same command after the
    // login would find the name taken and answer 6A89.
    EXPECT_EQ(run(gost), 0x6414);
    ASSERT_EQ(login("12345678"), 0x9000);
    Bytes reply = send(gost);
    EXPECT_EQ(status(reply), 0x9000);
    EXPECT_LE(reply.size(), 34u);
    EXPECT_EQ(run(gost), 0x6A89);  // name taken
    ASSERT_NE(card->find(name), nullptr);
    EXPECT_EQ(probe(name, 0), 0x9000);
    EXPECT_EQ(probe(name, 1), 0x9000);
}

TEST_F(EToken72KSimTest, RsaKeyGenerationMakesARealKey) {
    selectApplet();
    ASSERT_EQ(login("12345678"), 0x9000);
    Bytes name(12, 0x07);
    Bytes rsa = apdu({0x80, 0x11, 0x26, 0x00}, cat({{0x08, 0x00, 0x08, 0x00, 0x0C}, name}));
    EXPECT_EQ(rsa[4], 0x11);
    // The reply has no key data, so the modulus has to be read with separate commands afterwards.
    EXPECT_EQ(send(rsa), (Bytes{0x90, 0x00}));
    auto *c = card->find(name);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->rsaKey);
    EXPECT_EQ(EToken72KSim::rsaModulus(*c->rsaKey).size(), 256u);
    // A generated key must differ from the built-in one, or a test could pass by checking a
    // signature against the wrong container.
    EXPECT_NE(*c->rsaKey, EToken72KSim::testRsaKey());
}

TEST_F(EToken72KSimTest, RsaSignatureOfUploadedBlockVerifies) {
    selectApplet();
    ASSERT_EQ(login("12345678"), 0x9000);
    Bytes data{'h', 'e', 'l', 'l', 'o'};
    Bytes block{0x00, 0x01};
    // Builds a PKCS #1 type 1 block: 00 01, FF padding, 00, then the data. With 5 data bytes the
    // resize goes to 250, which gives 248 FF bytes; the zero and the data bring it to 256.
    block.resize(256 - data.size() - 1, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), data.begin(), data.end());
    Bytes sign = apdu({0x80, 0x14, 0x52, 0x77}, cat({{0x01, 0x00}, named(rsaName())}));
    // Sends seven of the eight pieces, offsets 00 to C0. The bound also suits the 8-bit counter:
    // from E0 another step of 32 would wrap to 0 and the loop would not end.
    for (uint8_t off = 0; off < 0xE0; off += 0x20)
        ASSERT_EQ(run(apdu({0x80, 0x12, 0x49, 0x00}, cat({{0x00, off}, Bytes(block.begin() + off, block.begin() + off + 32)}))), 0x9000);
    EXPECT_EQ(run(sign), 0x6985);  // last piece missing
    ASSERT_EQ(run(apdu({0x80, 0x12, 0x49, 0x00}, cat({{0x00, 0xE0}, Bytes(block.begin() + 0xE0, block.end())}))), 0x9000);
    ASSERT_EQ(run(sign), 0x9000);
    Bytes sig;
    // This counter is wider than a byte because it has to reach 256 to end the loop; the cast in
    // the command keeps its low byte.
    for (unsigned off = 0; off < 256; off += 32) {
        Bytes piece = send({0x80, 0x12, 0x48, 0x00, 0x02, 0x00, uint8_t(off)});
        ASSERT_EQ(status(piece), 0x9000);
        ASSERT_EQ(piece.size(), 34u);
        Bytes d = dataOf(piece);
        sig.insert(sig.end(), d.begin(), d.end());
    }
    EXPECT_TRUE(EToken72KSim::rsaVerify(*card->containers()[0].rsaKey, data, sig));
    EXPECT_EQ(run(sign), 0x6985);  // every signature needs a fresh block
}

TEST_F(EToken72KSimTest, GostValuesTravelLastByteFirst) {
    selectApplet();
    const Bytes &priv = *card->containers()[1].gostPrivate;
    Bytes pub = EToken72KSim::gostPublic(priv);
    Bytes first = dataOf(send(apdu({0x80, 0x11, 0x21, 0x00}, named(gostName()))));
    Bytes second = dataOf(send(apdu({0x80, 0x11, 0x24, 0x00}, named(gostName()))));
    // The first answer is the first 32 bytes of the key in reverse order, the second the last 32
    // bytes in reverse. Joining the answers as they arrive would therefore not give the key; each
    // half has to be turned round.
    EXPECT_EQ(first, Bytes(pub.rend() - 32, pub.rend()));
    EXPECT_EQ(second, Bytes(pub.rbegin(), pub.rbegin() + 32));

    Bytes data{0x01, 0x02, 0x03};
    // The data to sign is sent reversed too: 01 02 03 goes out as 03 02 01.
    Bytes sign = apdu({0x80, 0x14, 0x10, 0x00}, cat({named(gostName()), {0x03, 0x02, 0x01}}));
    EXPECT_EQ(run(sign), 0x6982);  // no login
    ASSERT_EQ(login("12345678"), 0x9000);
    Bytes sig = EToken72KSim::gostSignature(priv, data);
    EXPECT_EQ(dataOf(send(sign)), Bytes(sig.rend() - 32, sig.rend()));
    EXPECT_EQ(dataOf(send(kGostSecond)), Bytes(sig.rbegin(), sig.rbegin() + 32));
    // The second half was handed out by the line above, so the card has nothing left to give until
    // it signs again.
    EXPECT_EQ(run(kGostSecond), 0x6985);
}

TEST_F(EToken72KSimTest, CertificateUploadAndReadBack) {
    selectApplet();
    Bytes body(45);
    // Multiples of 7 modulo 256 do not repeat within 45 bytes, so a lost or swapped piece shows in
    // the comparison.
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
    // A zero piece length marks this as the size announcement; the total, 45, follows it. The
    // upload is then 32 + 13 bytes.
    Bytes size{0x80, 0x12, 0x40, 0x00, 0x04, 0x00, 0x00, 0x00, uint8_t(body.size())};
    EXPECT_EQ(run(size), 0x6982);
    ASSERT_EQ(login("12345678"), 0x9000);
    ASSERT_EQ(run(size), 0x9000);
    ASSERT_EQ(run(apdu({0x80, 0x12, 0x40, 0x00}, cat({{0x00, 0x20}, Bytes(body.begin(), body.begin() + 32)}))), 0x9000);
    Bytes bind = apdu({0x80, 0x12, 0x42, 0x00}, named(gostName()));
    EXPECT_EQ(run(bind), 0x6985);  // incomplete
    ASSERT_EQ(run(apdu({0x80, 0x12, 0x40, 0x00}, cat({{0x00, 13}, Bytes(body.begin() + 32, body.end())}))), 0x9000);
    // All 45 bytes have arrived, so even one more is refused. The upload stays complete and can
    // still be bound.
    EXPECT_EQ(run(apdu({0x80, 0x12, 0x40, 0x00}, {0x00, 0x01, 0xAA})), 0x6A84);  // beyond the size
    ASSERT_EQ(run(bind), 0x9000);

    // Reading works on a chosen container, so this command has to come before the length and piece
    // requests.
    ASSERT_EQ(run(apdu({0x80, 0x12, 0x43, 0x00}, named(gostName()))), 0x9000);
    EXPECT_EQ(dataOf(send({0x80, 0x12, 0x41, 0x00, 0x02, 0x00, 0x00})), (Bytes{0x00, 45}));
    Bytes back;
    for (uint8_t off : {0x00, 0x20}) {
        // Both requests ask for 32 bytes; the second, at offset 32, gets the 13 that are left.
        // Offset 64 lies past the end and is refused below.
        Bytes d = dataOf(send({0x80, 0x12, 0x41, 0x00, 0x04, 0x00, 0x20, 0x00, off}));
        back.insert(back.end(), d.begin(), d.end());
    }
    EXPECT_EQ(back, body);
    EXPECT_EQ(run({0x80, 0x12, 0x41, 0x00, 0x04, 0x00, 0x20, 0x00, 0x40}), 0x6A86);
}

// 1F 8B are the first two bytes of a gzip member. The card holds the compressed form, so the DER
// appears after unpacking.
TEST_F(EToken72KSimTest, StoredCertificateIsGzipOfTheDer) {
    const Bytes &body = *card->containers()[0].certificate;
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body[0], 0x1F);
    EXPECT_EQ(body[1], 0x8B);
    EXPECT_EQ(EToken72KSim::gunzip(body), EToken72KSim::testCertificate());
}

TEST_F(EToken72KSimTest, DeleteRemovesTheWholeContainer) {
    selectApplet();
    Bytes del = apdu({0x80, 0x12, 0x30, 0x00}, named(rsaName()));
    EXPECT_EQ(run(del), 0x6982);
    ASSERT_EQ(login("12345678"), 0x9000);
    EXPECT_EQ(run(del), 0x9000);
    EXPECT_EQ(card->containers().size(), 1u);
    // The second deletion fails because the name is gone; the GOST container is not touched.
    EXPECT_EQ(run(del), 0x6A82);
}

TEST_F(EToken72KSimTest, RsaPublicKeyHeaderAndModulus) {
    selectApplet();
    Bytes header = send(apdu({0x80, 0x12, 0x47, 0x00}, cat({{0x00, 0x00}, named(rsaName())})));
    ASSERT_EQ(status(header), 0x9000);
    ASSERT_LE(header.size(), 8u);
    EXPECT_EQ(header[0], 0x08);
    EXPECT_EQ(header[1], 0x00);
    Bytes modulus;
    for (unsigned off = 0; off < 256; off += 32) {
        // The last header byte, 01 instead of 00, asks for modulus bytes at an offset. Eight
        // pieces of 32 make the 2048 bits that the header announced as 08 00.
        Bytes d = dataOf(send(apdu({0x80, 0x12, 0x47, 0x01}, cat({{0x00, uint8_t(off)}, named(rsaName())}))));
        modulus.insert(modulus.end(), d.begin(), d.end());
    }
    EXPECT_EQ(modulus, EToken72KSim::rsaModulus(EToken72KSim::testRsaKey()));
    EXPECT_EQ(run(apdu({0x80, 0x12, 0x47, 0x00}, cat({{0x00, 0x00}, named(gostName())}))), 0x6A88);
}

TEST_F(EToken72KSimTest, StateSurvivesReinsertion) {
    selectApplet();
    ASSERT_EQ(login("12345678"), 0x9000);
    // A new container and a used PIN try make the saved state differ from that of a fresh
    // simulator, so a load that did nothing would be noticed.
    ASSERT_EQ(run(apdu({0x80, 0x11, 0x20, 0x00}, cat({{0x01, 0x00, 0x0C}, Bytes(12, 0x33)}))), 0x9000);
    ASSERT_EQ(login("nope"), 0x6413);
    std::string saved = card->saveState();

    auto other = std::make_unique<EToken72KSim>();
    ASSERT_TRUE(other->loadState(saved));
    EXPECT_EQ(other->saveState(), saved);
    EXPECT_EQ(other->containers().size(), 3u);
    EXPECT_EQ(other->retriesLeft(), EToken72KSim::kMaxRetries - 1);
    // The selection belongs to the powered session and is not restored, while containers and the
    // retry counter are.
    EXPECT_FALSE(other->appletSelected());
    EXPECT_FALSE(other->loadState("garbage"));
}

TEST_F(EToken72KSimTest, FactoryAndFailureInjection) {
    auto made = sim::makeCard("et72k");
    ASSERT_NE(dynamic_cast<EToken72KSim *>(made.get()), nullptr);
    EXPECT_EQ(made->atr(), sim::atrs::ET72K);
    selectApplet();
    // The count starts at this call and one command is hit: the first passes, the second fails and
    // the third passes again.
    card->failNth(2, 0x6F00);
    EXPECT_EQ(run(kCount), 0x9000);
    EXPECT_EQ(run(kCount), 0x6F00);
    EXPECT_EQ(run(kCount), 0x9000);
}

}  // namespace
