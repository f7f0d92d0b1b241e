// The JaCarta simulator driven with raw APDUs.
#include <gtest/gtest.h>

#include "JaCartaFixture.h"
#include "sim/EToken72KSim.h"
#include "sim/Factory.h"

using namespace jacarta;

namespace {

class JaCartaSimTest : public SimTest<JaCartaSim> {
protected:
    // The applet has to be selected before the PIN command is understood. A failing ASSERT leaves
    // only this helper and the calling test runs on, so later errors in a test may stem from here.
    void selectAndLogin() {
        ASSERT_EQ(run(kSelect), 0x9000);
        ASSERT_EQ(run(apdu({0x80, 0x10, 0x21, 0x00}, text(kPin))), 0x9000);
    }
};

TEST_F(JaCartaSimTest, AppletMustBeSelectedWithItsAid) {
    EXPECT_EQ(run(kCount), 0x6D00);
    // Five header bytes precede the AID, so index 7 alters its third byte while the length stays
    // right.
    Bytes wrong = kSelect;
    wrong[7] = 'B';
    EXPECT_EQ(run(wrong), 0x6A82);
    // The first ten AID bytes with a matching length byte, 0x0A: a shortened AID is refused too,
    // not taken as a prefix.
    EXPECT_EQ(run(cat({{0x00, 0xA4, 0x04, 0x00, 0x0A}, Bytes(kSelect.begin() + 5, kSelect.begin() + 15)})), 0x6A82);
    ASSERT_EQ(run(kSelect), 0x9000);
    EXPECT_EQ(dataOf(send(kCount)), (Bytes{0x00, 0x02}));
    // The whole name, zero byte included.
    EXPECT_EQ(dataOf(send(nameCmd(0))), JaCartaSim::rsaContainerName());
    // Container indexes start at 0, so 2 is the first one past the two containers.
    EXPECT_EQ(run(nameCmd(2)), 0x6A82);
}

TEST_F(JaCartaSimTest, ProbesReportEachKind) {
    ASSERT_EQ(run(kSelect), 0x9000);
    // A probe names a container and ends in 00 and the kind asked for, 0 to 3.
    auto probe = [&](const Bytes &name, uint8_t t) {
        return run(apdu({0x80, 0x12, 0x24, 0x00}, cat({named(name), {0x00, t}})));
    };
    // The two rows mirror each other: GOST containers answer to kinds 0 and 1, RSA containers to 2
    // and 3. 0x6419 means that the container exists but holds another kind, unlike 0x6428 below
    // for a name no container has.
    const uint16_t rsa[] = {0x6419, 0x6419, 0x9000, 0x9000}, gost[] = {0x9000, 0x9000, 0x6419, 0x6419};
    for (uint8_t t = 0; t < 4; ++t) {
        EXPECT_EQ(probe(rsaName(), t), rsa[t]);
        EXPECT_EQ(probe(gostName(), t), gost[t]);
    }
    EXPECT_EQ(probe({0x01, 0x02}, 0), 0x6428);
}

TEST_F(JaCartaSimTest, PinCommandsAndTheLogin) {
    ASSERT_EQ(run(kSelect), 0x9000);
    // Random bytes need a login, not just the selected applet.
    EXPECT_EQ(run(randomCmd(8)), 0x6414);
    EXPECT_EQ(run(apdu({0x80, 0x10, 0x21, 0x00}, text("wrong-pin"))), 0x6413);
    EXPECT_EQ(card->retriesLeft(), JaCartaSim::kMaxRetries - 1);
    // The right PIN puts the retry counter back to its maximum after the failed attempt.
    selectAndLogin();
    EXPECT_EQ(card->retriesLeft(), JaCartaSim::kMaxRetries);
    Bytes random = send(randomCmd(256));
    EXPECT_EQ(status(random), 0x9000);
    // 256 random bytes and the two status bytes. 256 is the most one command gives, and 257 is
    // refused.
    EXPECT_EQ(random.size(), 258u);
    EXPECT_EQ(run(randomCmd(257)), 0x6A80);

    // Both lengths come first, 8 for the old PIN and 9 for the new one, then the two PINs with
    // nothing between them.
    Bytes change = cat({{8, 9}, text(kPin), text("987654321")});
    EXPECT_EQ(run(apdu({0x80, 0x10, 0x20, 0x00}, change)), 0x9000);
    EXPECT_EQ(card->pin(), "987654321");
    EXPECT_EQ(run(kInitVars), 0x9000);  // ends the login
    EXPECT_FALSE(card->loggedIn());
    // Losing power also drops the applet selection, so the count command is unknown again.
    card->powerOff();
    EXPECT_FALSE(card->appletSelected());
    EXPECT_EQ(run(kCount), 0x6D00);
}

TEST_F(JaCartaSimTest, LargeDataTakesTheExtendedForm) {
    selectAndLogin();
    Bytes body = {0x1F, 0x8B, 0x08, 0x00};
    Bytes data = cat({{0x00, uint8_t(body.size())}, named(gostName()), body});
    // The storing command wants the extended length form even for data this small; the same bytes
    // in the short form give 0x6700.
    EXPECT_EQ(run(apdu({0x80, 0x12, 0x27, 0x00}, data)), 0x6700);
    EXPECT_EQ(run(extendedApdu({0x80, 0x12, 0x27, 0x00}, data)), 0x9000);
    EXPECT_EQ(card->containers()[1].certificate, body);
    EXPECT_EQ(dataOf(send(apdu({0x80, 0x12, 0x28, 0x00}, named(gostName())))), body);
    // Other commands keep the short form.
    EXPECT_EQ(run(extendedApdu({0x80, 0x12, 0x28, 0x00}, named(gostName()))), 0x6700);

    // A padded signature block: 00 01, a run of FF, the 00 separator at index 200, then the
    // message. Verification therefore takes the 55 bytes from index 201 on. The length field 01 00
    // stands for the block's 256 bytes, too many for the short form.
    Bytes block(256, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[200] = 0x00;
    Bytes sig = send(extendedApdu({0x80, 0x14, 0x23, 0x24}, cat({named(rsaName()), {0x01, 0x00}, block})));
    ASSERT_EQ(status(sig), 0x9000);
    EXPECT_TRUE(JaCartaSim::rsaVerify(JaCartaSim::testRsaKey(), Bytes(block.begin() + 201, block.end()), dataOf(sig)));
}

TEST_F(JaCartaSimTest, GostValuesComeInReversedHalves) {
    selectAndLogin();
    const Bytes &key = *card->containers()[1].gostPrivate;
    // Each 32-byte half is turned round in its own place, so bytes 0..63 come out as 31..0
    // followed by 63..32. Reversing all 64 at once would swap the halves as well.
    auto halves = [](const Bytes &v) {
        return cat({JaCartaSim::reversed(std::span(v).first(32)), JaCartaSim::reversed(std::span(v).subspan(32))});
    };
    EXPECT_EQ(dataOf(send(apdu({0x80, 0x11, 0x21, 0x00}, named(gostName())))), halves(JaCartaSim::gostPublic(key)));
    Bytes data{1, 2, 3};
    // The data travels reversed too: the command carries 3, 2, 1 and the signature is the one over
    // 1, 2, 3.
    Bytes sig = send(apdu({0x80, 0x14, 0x20, 0x00}, cat({named(gostName()), {3, 2, 1}})));
    EXPECT_EQ(dataOf(sig), halves(JaCartaSim::gostSignature(key, data)));
    // RSA values are not reversed. The reply is the exponent 01 00 01 followed by the modulus as
    // it stands.
    Bytes rsa = dataOf(send(apdu({0x80, 0x12, 0x25, 0x00}, named(rsaName()))));
    EXPECT_EQ(rsa, cat({{0x01, 0x00, 0x01}, JaCartaSim::rsaModulus(JaCartaSim::testRsaKey())}));
}

TEST_F(JaCartaSimTest, GeneratesOnlyAfterTheLogin) {
    ASSERT_EQ(run(kSelect), 0x9000);
    Bytes gost = cat({{0x01, 0x00, 0x10}, Bytes(16, 0xAB)});
    EXPECT_EQ(run(apdu({0x80, 0x11, 0x20, 0x00}, gost)), 0x6414);
    selectAndLogin();
    EXPECT_EQ(run(apdu({0x80, 0x11, 0x20, 0x00}, gost)), 0x9000);
    EXPECT_EQ(run(apdu({0x80, 0x11, 0x20, 0x00}, gost)), 0x6A89);  // exists
    // The length byte 0x0C agrees with the 12 bytes sent, so the refusal concerns the name's size:
    // the card takes 16 bytes in the command above.
    EXPECT_EQ(run(apdu({0x80, 0x11, 0x23, 0x00}, cat({{0x08, 0x00, 0x08, 0x00, 0x0C}, Bytes(12, 0xCD)}))), 0x6700);
    ASSERT_NE(card->find(Bytes(16, 0xAB)), nullptr);
    EXPECT_TRUE(card->find(Bytes(16, 0xAB))->gostPrivate.has_value());
    // Deletion goes by name and removes the container itself, so the lookup finds nothing
    // afterwards.
    EXPECT_EQ(run(apdu({0x80, 0x12, 0x23, 0x00}, named(Bytes(16, 0xAB)))), 0x9000);
    EXPECT_EQ(card->find(Bytes(16, 0xAB)), nullptr);
}

TEST_F(JaCartaSimTest, StateSurvivesReinsertion) {
    // The PIN and the retry count are changed before saving, so that a freshly made card could not
    // pass for the restored one.
    card->setPin("other-pin");
    card->setRetriesLeft(3);
    std::string state = card->saveState();
    // rfind with position 0 can match only at the start, so this checks that the state opens with
    // its kind and format number. Another simulator goes by that to refuse it below.
    EXPECT_EQ(state.rfind("jacarta 1\n", 0), 0u);
    auto again = sim::makeCard("jacarta");
    ASSERT_TRUE(again->loadState(state));
    EXPECT_EQ(again->saveState(), state);
    auto *jc = dynamic_cast<JaCartaSim *>(again.get());
    ASSERT_NE(jc, nullptr);
    EXPECT_EQ(jc->containers().size(), 2u);
    EXPECT_EQ(jc->pin(), "other-pin");
    EXPECT_FALSE(sim::EToken72KSim().loadState(state));
}

}  // namespace
