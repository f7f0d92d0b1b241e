// The identity card simulator on its own: the file tree, the T=0 fetch of
// long replies, the PIN counter, signing and generation, and its saved state.
#include <gtest/gtest.h>

#include "sim/Factory.h"
#include "sim/IdCardSim.h"
#include "sim/SimRsa.h"

namespace {

using sim::Bytes;
using sim::IdCardSim;

// Sends raw commands straight to the simulated card and compares whole replies, data and status
// word together. Each test gets its own standard card from the fixture, and the card carries state
// from one command to the next: the selected directory and file, reply bytes still waiting, the
// PIN verification and the security environment. The order of commands inside a test is therefore
// part of what it checks. run() sends one command, while fetchAll() also collects a reply that the
// card hands out in parts.
Bytes sw(uint16_t s) { return {uint8_t(s >> 8), uint8_t(s)}; }
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const Bytes kMaster{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
const Bytes kCertDir{0x00, 0xA4, 0x01, 0x0C, 0x02, 0x08, 0x01};
const Bytes kKeyDir{0x00, 0xA4, 0x01, 0x0C, 0x02, 0x01, 0x01};
const Bytes kCertFile2{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x02};
// The PIN travels as eight bytes, a four-digit one filled up with the character '0'.
const Bytes kVerify1234{0x00, 0x20, 0x00, 0x02, 0x08, '1', '2', '3', '4', '0', '0', '0', '0'};
const Bytes kVerify9999{0x00, 0x20, 0x00, 0x02, 0x08, '9', '9', '9', '9', '0', '0', '0', '0'};

class IdCardSimTest : public ::testing::Test {
protected:
    Bytes run(const Bytes &apdu) { return card->process(apdu); }
    // Follows 61 xx with GET RESPONSE until the whole reply is in.
    Bytes fetchAll(const Bytes &apdu) {
        Bytes r = run(apdu), data;
        // A reply ending in 61 xx has more to come, and xx (00 for 256 or more) serves as the
        // length of the next fetch. The collected data loses each 61 xx, but the last reply keeps
        // its status word, so a 256-byte result comes back as 258 bytes.
        while (r.size() >= 2 && r[r.size() - 2] == 0x61) {
            data.insert(data.end(), r.begin(), r.end() - 2);
            r = run({0x00, 0xC0, 0x00, 0x00, r.back()});
        }
        return cat(data, r);
    }
    std::unique_ptr<IdCardSim> card = IdCardSim::standard();
};

TEST_F(IdCardSimTest, FactoryHandsOutBothAtrsOnT0) {
    for (auto [name, atr] : {std::pair{"idc", sim::atrs::IDC}, std::pair{"idc2", sim::atrs::NewIDC}}) {
        auto c = sim::makeCard(name);
        // Stops on a null card or one of another type, before the lines below use the pointer.
        ASSERT_NE(dynamic_cast<IdCardSim *>(c.get()), nullptr) << name;
        EXPECT_EQ(c->atr(), atr);
        EXPECT_EQ(c->protocol(), 1u);
    }
}

TEST_F(IdCardSimTest, FilesAreFoundOnlyWhereTheyLie) {
    EXPECT_EQ(run(kCertFile2), sw(0x6A82));  // a certificate file is not in the master file
    EXPECT_EQ(run(kCertDir), sw(0x9000));
    EXPECT_EQ(run(kKeyDir), sw(0x6A82));  // nor the key directory in the certificate directory
    EXPECT_EQ(run(kCertFile2), sw(0x9000));
    const Bytes body = card->certificateBody(1);
    // The file opens with the body's length, high byte first; the body itself starts at offset 2.
    EXPECT_EQ(run({0x00, 0xB0, 0x00, 0x00, 0x02}), cat({uint8_t(body.size() >> 8), uint8_t(body.size())}, sw(0x9000)));
    EXPECT_EQ(run({0x00, 0xB0, 0x00, 0x02, 0x10}), cat(Bytes(body.begin(), body.begin() + 16), sw(0x9000)));
    // Offset 0x1001 is 4097, and one byte of the eight asked for comes back, so the file is 4098
    // bytes long.
    EXPECT_EQ(run({0x00, 0xB0, 0x10, 0x01, 0x08}), cat(Bytes(1, 0), sw(0x6282)));  // past the file's end
    EXPECT_EQ(run({0x00, 0xD6, 0x00, 0x00, 0x01, 0x00}), sw(0x6982));             // writing needs the PIN
    EXPECT_EQ(run({0x00, 0xCA, 0xDF, 0x01, 0x09}), sw(0x6A88));                   // card data only in the master file
    EXPECT_EQ(run(kMaster), sw(0x9000));
    EXPECT_EQ(run({0x00, 0xCA, 0xDF, 0x01, 0x09}), cat(IdCardSim::kStandardCardData, sw(0x9000)));
    // Selecting the master file has dropped the certificate file selected earlier.
    EXPECT_EQ(run({0x00, 0xB0, 0x00, 0x00, 0x02}), sw(0x6986));  // no file selected
}

TEST_F(IdCardSimTest, LongRepliesAreFetchedWithGetResponse) {
    run(kKeyDir);
    const Bytes query{0x00, 0xCB, 0x3F, 0xFF, 0x0B, 0x4D, 0x09, 0xFF, 0xA0, 0x07, 0x05, 0x7F, 0x49, 0x02, 0x81, 0x00};
    EXPECT_EQ(run(query), sw(0x6100));
    Bytes first = run({0x00, 0xC0, 0x00, 0x00, 0x00});
    ASSERT_EQ(first.size(), 258u);
    EXPECT_EQ(Bytes(first.end() - 2, first.end()), sw(0x610F));
    // The refusal names the right length, 0F for 271 - 256 = 15, and leaves those bytes waiting
    // for the next command.
    EXPECT_EQ(run({0x00, 0xC0, 0x00, 0x00, 0x20}), sw(0x6C0F));  // more than is left
    Bytes rest = run({0x00, 0xC0, 0x00, 0x00, 0x0F});
    EXPECT_EQ(Bytes(rest.end() - 2, rest.end()), sw(0x9000));
    const Bytes reply = cat(Bytes(first.begin(), first.end() - 2), Bytes(rest.begin(), rest.end() - 2));
    EXPECT_EQ(reply, IdCardSim::publicKeyReply(0x07, IdCardSim::testKey(0)));
    EXPECT_EQ(reply.size(), 271u);
    EXPECT_EQ(Bytes(reply.begin() + 15, reply.end()), sim::rsa::modulus(IdCardSim::testKey(0)));
    EXPECT_EQ(run({0x00, 0xC0, 0x00, 0x00, 0x02}), sw(0x6985));  // nothing waits

    card->keySet(1).rsaKey.reset();
    Bytes none = query;
    // Byte 9 of the query names the key set. 08 asks for the second one, whose key was just
    // removed, and the answer is two data bytes and the status word.
    none[9] = 0x08;
    EXPECT_EQ(fetchAll(none).size(), 4u);
}

TEST_F(IdCardSimTest, PinCounterBlocksAfterThreeWrongPins) {
    EXPECT_EQ(run(kVerify9999), sw(0x63C2));
    EXPECT_EQ(run(kVerify1234), sw(0x9000));
    EXPECT_EQ(card->retriesLeft(), 3u);
    EXPECT_EQ(run(kVerify9999), sw(0x63C2));
    EXPECT_EQ(run(kVerify9999), sw(0x63C1));
    // A wrong PIN also withdraws the verification that the right one had given.
    EXPECT_FALSE(card->pinVerified());
    EXPECT_EQ(run(kVerify9999), sw(0x6983));
    EXPECT_EQ(run(kVerify1234), sw(0x6983));
    EXPECT_FALSE(card->pinVerified());
}

TEST_F(IdCardSimTest, SignsAndGeneratesOnlyAfterThePin) {
    const Bytes data{0xDE, 0xAD, 0xBE, 0xEF};
    const Bytes setEnv{0x00, 0x22, 0x41, 0xA4, 0x09, 0x95, 0x01, 0x40, 0x84, 0x01, 0x88, 0x80, 0x01, 0x02};
    const Bytes auth = cat({0x00, 0x88, 0x02, 0x00, 0x04}, data);
    const Bytes gen{0x00, 0x46, 0x02, 0x00, 0x05, 0xA4, 0x03, 0x84, 0x01, 0x88};
    // The missing environment is reported ahead of the missing PIN; once it is set, the same
    // command gives 69 82.
    EXPECT_EQ(run(auth), sw(0x6985));  // no security environment yet
    EXPECT_EQ(run(setEnv), sw(0x9000));
    EXPECT_EQ(run(auth), sw(0x6982));
    run(kKeyDir);
    EXPECT_EQ(run(gen), sw(0x6982));

    run(kVerify1234);
    Bytes sig = fetchAll(auth);
    ASSERT_EQ(sig.size(), 258u);
    sig.resize(256);
    EXPECT_TRUE(sim::rsa::verify(IdCardSim::testKey(1), data, sig));
    // Type 1 padding takes at least 11 bytes, so a 256-byte modulus leaves room for 245 and 246 is
    // one too many.
    EXPECT_EQ(run(cat({0x00, 0x88, 0x02, 0x00, 246}, Bytes(246, 1))), sw(0x6700));  // beyond PKCS#1 type 1

    EXPECT_EQ(run(gen), sw(0x9000));
    EXPECT_EQ(card->keysGenerated(), 1u);
    ASSERT_TRUE(card->keySet(1).rsaKey);
    EXPECT_EQ(sim::rsa::modulus(*card->keySet(1).rsaKey).size(), 256u);
    // The environment set before the generation still holds and names key reference 88, so this
    // signature must come from the new key.
    sig = fetchAll(auth);
    sig.resize(256);
    EXPECT_TRUE(sim::rsa::verify(*card->keySet(1).rsaKey, data, sig));

    card->powerOff();
    card->powerOn();
    EXPECT_FALSE(card->pinVerified());
    EXPECT_EQ(run(auth), sw(0x6985));  // the environment is gone too
}

TEST_F(IdCardSimTest, StateSurvivesASaveAndALoad) {
    // Each value set here must come back after the load; an absent key is state as well.
    card->keySet(0).rsaKey.reset();
    card->setCertificateBody(1, {0x01, 0x02, 0x03});
    card->cardData() = Bytes(9, 0x44);
    card->setPin("4321");
    card->setRetriesLeft(1);
    const std::string state = card->saveState();

    IdCardSim other(sim::atrs::NewIDC);
    ASSERT_TRUE(other.loadState(state));
    EXPECT_EQ(other.saveState(), state);
    EXPECT_FALSE(other.keySet(0).rsaKey);
    EXPECT_EQ(other.keySet(1).rsaKey, card->keySet(1).rsaKey);
    EXPECT_EQ(other.certificateBody(1), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(other.cardData(), Bytes(9, 0x44));
    EXPECT_EQ(other.pin(), "4321");
    EXPECT_EQ(other.retriesLeft(), 1u);
    // The load leaves the ATR as the constructor set it.
    EXPECT_EQ(other.atr(), sim::atrs::NewIDC);

    EXPECT_FALSE(other.loadState("something else\n"));
    EXPECT_FALSE(other.loadState("idcard\nkeyset 0 - 00\n"));
    EXPECT_EQ(other.saveState(), state);  // a refused state changes nothing
}

}  // namespace
