// eToken 72K driver through the function table: applet selection, login,
// logout, enumeration, PIN change, deletion and random bytes.
#include <cstring>

#include "EToken72KFixture.h"

namespace et72k {
namespace {

using ET72KDriverTest = ET72KTest;

TEST_F(ET72KDriverTest, EmptyContainersAndOverlongNamesAddNoRecords) {
    card->containers().clear();
    card->addContainer({0x01});                                   // index 0: empty
    EToken72KSim::giveGostPair(card->addContainer(Bytes(21, 0x22)));  // index 1: name too long
    EToken72KSim::giveGostPair(card->addContainer(Bytes(20, 0x33)));  // index 2: longest name
    open();
    ASSERT_EQ(ulObjCount, 2u);
    EXPECT_EQ(object(1).id[0], 2);
    EXPECT_EQ(object(1).nameLen, 20u);
    EXPECT_EQ(std::strlen(object(1).label), 40u);
    EXPECT_TRUE(debuglog::anyContains("EToken72K ObjectsInit container name too long"));
    // No probe goes out for the long name.
    for (auto &c : commands()) EXPECT_FALSE(startsWith(c, {0x80, 0x12, 0x44, 0x00, 25}));
}

TEST_F(ET72KDriverTest, ProbeAnswersThatMeanAbsent) {
    card->tweak = [&](const Bytes &c) -> std::optional<Bytes> {
        if (c == probeCmd(containerName(0), 2)) return Bytes{0x01, 0x90, 0x00};  // data: absent
        if (c == probeCmd(containerName(0), 3)) return sw(0x6A82);               // unexpected
        return std::nullopt;
    };
    CK_SESSION_HANDLE h = open();
    EXPECT_NE(h, 0u);
    EXPECT_EQ(ulObjCount, 2u);  // the GOST pair only
    EXPECT_TRUE(debuglog::contains("EToken72K ObjectsInit APDU check object type error "));
    EXPECT_TRUE(debuglog::contains("EToken72K ObjectsInit CKR_OK"));
}

TEST_F(ET72KDriverTest, FailedSelectionLeavesTheAppletUnselected) {
    failCommand(1, 0x6A82);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(openRv(h), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("EToken72K select applet APDU error"));
    EXPECT_EQ(sent(), (std::vector<Sent>{{kSelect, 4}, {kCount, 4}}));

    // Init vars failing: the enumeration goes on, the flag stays clear and
    // the next login selects again.
    clearLog();
    failCommand(2, 0x6F00);
    ASSERT_EQ(openRv(h), CKR_OK);
    EXPECT_TRUE(debuglog::contains("EToken72K init vars APDU error"));
    EXPECT_FALSE(VORT_Token(VORT_SessionEntry(h)->slotID).appletSelected);
    clearLog();
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(commands().front(), kSelect);
}

TEST_F(ET72KDriverTest, SerialShownInTokenInfo) {
    CK_TOKEN_INFO info;
    open();
    ASSERT_EQ(p11->C_GetTokenInfo(kSlot, &info), CKR_OK);
    EXPECT_EQ(tokenSNLen, 12);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.serialNumber), 16), "ET72K0001234    ");

    // The serial is the card's: another card (no 00 00 pair in its reply)
    // shows its own, at most 16 bytes of it.
    fakepcsc::removeCard(reader);
    refresh();
    card->setSerial(Bytes(21, 'S'));
    fakepcsc::insertCard(reader, card);
    refresh();
    ASSERT_EQ(p11->C_GetTokenInfo(kSlot, &info), CKR_OK);
    EXPECT_EQ(tokenSNLen, 16);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.serialNumber), 16), std::string(16, 'S'));
    CK_SESSION_HANDLE h = openLoggedIn();

    // A failing serial read keeps no serial, the selection still succeeds.
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    failCommand(3, 0x6D00);
    EXPECT_EQ(login(h), CKR_OK);
    EXPECT_EQ(tokenSNLen, 0);
}

TEST_F(ET72KDriverTest, RandomIsRefusedWithoutTraffic) {
    CK_SESSION_HANDLE h = openLoggedIn();
    clearLog();
    CK_BYTE buf[8];
    EXPECT_EQ(p11->C_GenerateRandom(h, buf, sizeof buf), CKR_RANDOM_NO_RNG);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_TRUE(debuglog::contains("EToken72K GenerateRandom CKR_FUNCTION_NOT_SUPPORTED"));
}

}  // namespace
}  // namespace et72k
