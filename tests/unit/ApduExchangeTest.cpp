// The APDU exchange on a session's card: status words, 61xx chains joined
// with GET RESPONSE, replies that carry no status word, chains that would
// not fit the buffers.
#include "support/CoreFixture.h"

using sim::Bytes;

namespace {

Bytes dataThen(size_t n, uint8_t fill, uint8_t sw1, uint8_t sw2) {
    Bytes b(n, fill);
    b.push_back(sw1);
    b.push_back(sw2);
    return b;
}

const Bytes command{0x80, 0xCA, 0x01, 0x02, 0x00};

class ApduExchangeTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        addToken(TOKEN_TYPE_KT);
        start();
        h = open(TOKEN_TYPE_KT);
        card().received.clear();
        fakepcsc::clearApduLog();
    }

    testfamily::ScriptCard &card() { return *cards[TOKEN_TYPE_KT]; }

    CK_RV exchange(DWORD capacity = 258) {
        dwReplyLen = capacity;
        return VORTSCProcessAPDUEx(h, command.data(), DWORD(command.size()));
    }

    Bytes reply() const { return Bytes(pbyOutput, pbyOutput + dwReplyLen); }
    CK_ULONG deviceError() { return info(h).ulDeviceError; }

    CK_SESSION_HANDLE h = 0;
};

TEST_F(ApduExchangeTest, StatusWordAloneIsSuccessWithTwoBytes) {
    card().queue({{0x90, 0x00}});
    EXPECT_EQ(exchange(), 0u);
    EXPECT_EQ(dwReplyLen, 2u);
    EXPECT_EQ(card().received, std::vector<Bytes>{command});
}

TEST_F(ApduExchangeTest, MoreDataIsFetchedWithGetResponseOfSw2Bytes) {
    const Bytes data = dataThen(16, 0x33, 0x90, 0x00);
    card().queue({{0x61, 0x10}, data});
    EXPECT_EQ(exchange(), 0u);
    EXPECT_EQ(reply(), data);
    EXPECT_EQ(dwReplyLen, 18u);
    ASSERT_EQ(card().received.size(), 2u);
    // GET RESPONSE has class 00 whatever the command's class.
    EXPECT_EQ(card().received[1], (Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}));
    EXPECT_EQ(ulTempLen, 0u);
}

TEST_F(ApduExchangeTest, DataPartsOfAChainAreJoined) {
    card().queue({dataThen(200, 0x11, 0x61, 0x00), dataThen(56, 0x22, 0x90, 0x00)});
    EXPECT_EQ(exchange(), 0u);
    Bytes expected(200, 0x11);
    expected.insert(expected.end(), 56, 0x22);
    expected.push_back(0x90);
    expected.push_back(0x00);
    EXPECT_EQ(reply(), expected);
    EXPECT_EQ(dwReplyLen, 258u);
    EXPECT_EQ(card().received.at(1), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x00}));
    EXPECT_EQ(ulTempLen, 0u);

    card().queue({dataThen(4, 0x44, 0x90, 0x00)});
    EXPECT_EQ(exchange(), 0u);
    EXPECT_EQ(reply(), dataThen(4, 0x44, 0x90, 0x00));
}

TEST_F(ApduExchangeTest, FailedChainLeavesNothingForTheNextExchange) {
    card().queue({dataThen(20, 0x11, 0x61, 0x10), {0x6F, 0x00}});
    EXPECT_EQ(exchange(), 0x6F00u);
    EXPECT_EQ(ulTempLen, 0u);
    EXPECT_EQ(deviceError(), 0x6F00u);

    card().queue({dataThen(12, 0x55, 0x90, 0x00)});
    EXPECT_EQ(exchange(), 0u);
    EXPECT_EQ(reply(), dataThen(12, 0x55, 0x90, 0x00));
    EXPECT_EQ(dwReplyLen, 14u);
}

TEST_F(ApduExchangeTest, ErrorStatusIsReportedOnceBySessionInfo) {
    card().queue({{0x6A, 0x82}});
    EXPECT_EQ(exchange(), 0x6A82u);
    EXPECT_EQ(dwReplyLen, 2u);
    EXPECT_EQ(deviceError(), 0x6A82u);
    EXPECT_EQ(deviceError(), 0u);
}

TEST_F(ApduExchangeTest, RepliesWithoutStatusWordAreDeviceErrors) {
    for (const Bytes &shortReply : {Bytes{}, Bytes{0x90}}) {
        SCOPED_TRACE(shortReply.size());
        card().queue({dataThen(10, 0x11, 0x61, 0x05), shortReply});
        EXPECT_EQ(exchange(), CK_RV(CKR_DEVICE_ERROR));
        EXPECT_EQ(ulTempLen, 0u);
        EXPECT_EQ(dwReplyLen, 0u);
        EXPECT_EQ(deviceError(), CK_RV(CKR_DEVICE_ERROR));
    }
}

TEST_F(ApduExchangeTest, ChainTooLongForTheBuffersIsDeviceError) {
    struct Case {
        const char *name;
        std::vector<Bytes> replies;
    };
    const Case cases[] = {
        // The data parts alone pass the 512-byte accumulator.
        {"data parts", {dataThen(255, 1, 0x61, 0xFF), dataThen(255, 2, 0x61, 0xFF), dataThen(255, 3, 0x61, 0xFF)}},
        // The final reply with its status word does not fit behind them.
        {"final reply", {dataThen(255, 1, 0x61, 0xFF), dataThen(255, 2, 0x61, 0x02), dataThen(1, 3, 0x90, 0x00)}},
        // A card that never stops answering 61xx.
        {"endless", std::vector<Bytes>(600, Bytes{0x61, 0x01})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        card().queue(c.replies);
        EXPECT_EQ(exchange(), CK_RV(CKR_DEVICE_ERROR));
        EXPECT_EQ(ulTempLen, 0u);
        // Drain what a case left queued; then the next exchange is clean.
        while (exchange() != 0) {
        }
        card().queue({dataThen(3, 9, 0x90, 0x00)});
        EXPECT_EQ(exchange(), 0u);
        EXPECT_EQ(reply(), dataThen(3, 9, 0x90, 0x00));
    }
}

TEST_F(ApduExchangeTest, TransmissionFailureReturnsThePcscCode) {
    info(h);  // clear the device error of the session open
    fakepcsc::failCall(fakepcsc::Call::Transmit, SCARD_E_NOT_TRANSACTED);
    EXPECT_EQ(exchange(), CK_RV(SCARD_E_NOT_TRANSACTED));
    EXPECT_EQ(deviceError(), 0u);
}

TEST_F(ApduExchangeTest, TransmissionFailureInsideAChainIsRecorded) {
    // The fake refuses a reply larger than the capacity the exchange gives.
    card().queue({dataThen(8, 1, 0x61, 0x04), dataThen(9, 2, 0x90, 0x00)});
    EXPECT_EQ(exchange(), CK_RV(SCARD_E_INSUFFICIENT_BUFFER));
    EXPECT_EQ(ulTempLen, 0u);
    EXPECT_EQ(deviceError(), CK_RV(SCARD_E_INSUFFICIENT_BUFFER));
}

}  // namespace
