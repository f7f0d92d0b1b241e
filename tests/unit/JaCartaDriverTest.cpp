// JaCarta driver through the function table: applet selection, login,
// logout, enumeration, PIN change, deletion and random bytes.
#include <cstring>

#include "JaCartaFixture.h"

namespace jacarta {
namespace {

using JCDriverTest = JCTest;

// Runs the JaCarta driver against the simulated token and checks the return value, the commands
// sent and the log text together. Opening a session selects the applet with these two commands and
// then enumerates the containers into the object table VORTObj with its count ulObjCount. The
// tests shape that enumeration by changing the containers, by replacing single replies through
// card->tweak or by failing a command by its position. The random byte tests work on a session
// that is already open.
const std::vector<Sent> kSelection{{kSelect, 4}, {kInitVars, 4}};

TEST_F(JCDriverTest, NamesBeyondTwentyBytesAreSkipped) {
    card->containers().clear();
    card->addContainer({0x01});                                      // index 0: empty
    JaCartaSim::giveGostPair(card->addContainer(Bytes(21, 0x22)));    // index 1: too long
    // A name reply has room for 1026 bytes, which is 1024 and the status word.
    JaCartaSim::giveGostPair(card->addContainer(Bytes(1024, 0x44)));  // index 2: fills the reply
    JaCartaSim::giveGostPair(card->addContainer(Bytes(20, 0x00)));    // index 3: longest, all zero
    open();
    // The key pair of the last container; the empty container and the two skipped ones add
    // nothing.
    ASSERT_EQ(ulObjCount, 2u);
    // The ID is the container's index on the card, so skipped containers still count.
    EXPECT_EQ(object(1).id[0], 3);
    EXPECT_EQ(object(1).nameLen, 20u);
    // The label is the name in hexadecimal, two digits for each byte, so zero bytes do not cut it
    // short.
    EXPECT_EQ(std::string(object(1).label), std::string(40, '0'));
    size_t skipped = 0;
    for (auto &l : debuglog::lines()) {
        if (l.text != "JaCarta ObjectsInit container name too long, skipped: ") continue;
        EXPECT_TRUE(l.number == 21 || l.number == 1024);
        ++skipped;
    }
    EXPECT_EQ(skipped, 2u);
    // A probe carries the name and four more bytes, so 24 belongs to the longest name accepted, 20
    // bytes.
    for (auto &c : commands()) EXPECT_LE(c.size(), 5u + 24);  // no probe for a long name
}

TEST_F(JCDriverTest, ProbeAnswersThatMeanAbsent) {
    // 64 19, 64 28 and an answer with data pass silently as absent. Another error also leaves the
    // object out but is logged, and the session opens with an empty table all the same.
    card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
        if (c == probeCmd(containerName(0), 2)) return sw(0x6419);
        if (c == probeCmd(containerName(0), 3)) return Bytes{0x01, 0x90, 0x00};  // data: absent
        if (c == probeCmd(containerName(1), 0)) return sw(0x6428);
        if (c == probeCmd(containerName(1), 1)) return sw(0x6A82);                // logged
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = open();
    EXPECT_NE(h, 0u);
    EXPECT_EQ(ulObjCount, 0u);
    size_t logged = 0;
    for (auto &l : debuglog::lines()) logged += l.text == "JaCarta ObjectsInit APDU check object type error ";
    EXPECT_EQ(logged, 1u);
    EXPECT_EQ(loggedNumber("JaCarta ObjectsInit APDU check object type error "), 0x6A82u);
    EXPECT_TRUE(debuglog::contains("JaCarta ObjectsInit CKR_OK"));
}

// The applet that cannot be selected ends the enumeration: the card is not
// asked for its containers and the previous table stays.
TEST_F(JCDriverTest, UnselectedAppletEndsTheEnumeration) {
    CK_SESSION_HANDLE h = 0;
    failCommand(1, 0x6A82);
    EXPECT_EQ(openRv(h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(sent(), (std::vector<Sent>{{kSelect, 4}}));
    EXPECT_TRUE(debuglog::contains("JaCarta select applet APDU error"));
    EXPECT_EQ(loggedNumber("JaCarta ObjectsInit select applet error "), 0x6A82u);

    ASSERT_EQ(openRv(h), CKR_OK);
    const VORT_OBJECT *before = VORTObj;
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    fakepcsc::powerCycle(reader);
    refresh();
    clearLog();
    failCommand(2, 0x6F00);  // the initialisation
    EXPECT_EQ(openRv(h), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("JaCarta init vars APDU error"));
    EXPECT_EQ(sent(), kSelection);
    // A failed enumeration keeps no table.
    EXPECT_NE(before, nullptr);
    EXPECT_EQ(VORTObj, nullptr);
    EXPECT_EQ(ulObjCount, 0u);
}

TEST_F(JCDriverTest, RandomBytesFromTheCard) {
    // The counter runs on from one request to the next, so each byte shows its place in the whole
    // sequence.
    uint8_t next = 0;
    card->setRandomSource([&](size_t n) {
        Bytes b(n);
        for (auto &x : b) x = next++;
        return b;
    });
    CK_SESSION_HANDLE h = openLoggedIn();
    Bytes buf(256, 0xEE);
    clearLog();
    ASSERT_EQ(p11->C_GenerateRandom(h, buf.data(), 16), CKR_OK);
    EXPECT_EQ(sent(), (std::vector<Sent>{{randomCmd(16), 18}}));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 16), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    // The byte after the requested sixteen is not touched.
    EXPECT_EQ(buf[16], 0xEE);
    EXPECT_TRUE(debuglog::contains("JaCarta GenerateRandom CKR_OK"));

    clearLog();
    ASSERT_EQ(p11->C_GenerateRandom(h, buf.data(), 256), CKR_OK);
    EXPECT_EQ(sent(), (std::vector<Sent>{{randomCmd(256), 258}}));
    // The first request used up 0 to 15, so the last byte is 16 + 255 = 271, which is 15 in one
    // byte.
    EXPECT_EQ(buf[255], uint8_t(16 + 255));
}

TEST_F(JCDriverTest, RandomBytesRefused) {
    CK_SESSION_HANDLE h = open();
    Bytes buf(300, 0xEE);
    clearLog();
    // The core hands the driver at most 256 bytes a command; the driver still refuses more.
    EXPECT_EQ(fGenerateRandomJC(&stVORTTokens, h, buf.data(), 257), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(loggedNumber("JaCarta GenerateRandom error too big len "), 257u);

    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 8), CKR_USER_NOT_LOGGED_IN);  // the card's 64 14
    EXPECT_TRUE(debuglog::contains("JaCarta GenerateRandom CKR_USER_NOT_LOGGED_IN"));

    ASSERT_EQ(login(h), CKR_OK);
    clearLog();
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 257), CKR_OK);
    EXPECT_EQ(sent(), (std::vector<Sent>{{randomCmd(256), 258}, {randomCmd(1), 3}}));
    buf.assign(300, 0xEE);
    failCommand(1, 0x6A80);
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 8), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("JaCarta GenerateRandom CKR_FUNCTION_FAILED"));

    // Fewer bytes than asked for: refused, the buffer untouched.
    card->tweak = [](const Bytes &c) -> std::optional<Bytes> {
        if (c == randomCmd(16)) return Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00};
        return std::nullopt;
    };
    EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), 16), CKR_FUNCTION_FAILED);
    EXPECT_EQ(buf, Bytes(300, 0xEE));
}

}  // namespace
}  // namespace jacarta
