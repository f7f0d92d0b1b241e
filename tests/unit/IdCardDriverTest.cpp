// Identity card driver through the function table: login and its PIN
// block, logout by a card reset, and the operations the card does not have.
#include <cstring>

#include "IdCardFixture.h"

namespace idc {
namespace {

using IdCardLoginTest = IdCardTest;
using IdCardLogoutTest = IdCardTest;
using IdCardRefusalTest = IdCardTest;

TEST_F(IdCardLoginTest, RightPinSendsOnePinBlockAfterTheMasterFile) {
    CK_SESSION_HANDLE h = open();
    // Drops what opening the session sent, leaving only the commands of the login to compare.
    clearLog();
    ASSERT_EQ(login(h), CKR_OK);
    EXPECT_EQ(sent(), (Trace{{kSelectMaster, 2}, {verify(text("12340000")), 2}}));
    EXPECT_TRUE(card->pinVerified());
    EXPECT_TRUE(debuglog::contains("IDCard Login CKR_OK"));
    // The PIN must not reach the log, whatever line it might be part of.
    for (const auto &line : debuglog::lines()) EXPECT_EQ(line.text.find(kPin), std::string::npos) << line.text;
}

TEST_F(IdCardLoginTest, PinBlockTakesTheFourBytesAsTheyAre) {
    const struct {
        const char *what;
        Bytes pin;
        Bytes block;
    } cases[] = {
        {"four digits", text("1234"), text("12340000")},
        {"zero byte inside", {'1', 0x00, '3', '4'}, {'1', 0x00, '3', '4', '0', '0', '0', '0'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CK_SESSION_HANDLE h = open();
        clearLog();
        p11->C_Login(h, CKU_USER, const_cast<CK_UTF8CHAR_PTR>(c.pin.data()), CK_ULONG(c.pin.size()));
        ASSERT_EQ(sent().size(), 2u);
        EXPECT_EQ(sent()[1], (Sent{verify(c.block), 2}));
        EXPECT_EQ(sent()[1].command.size(), 13u);
        p11->C_CloseSession(h);
    }
}

// The card's PIN has four bytes: a PIN of any other length is wrong, even
// when it starts with the right four, and never reaches the card (nor is
// read beyond the length given).
TEST_F(IdCardLoginTest, PinOfAnotherLengthIsIncorrectBeforeAnyCommand) {
    const std::string longPin = "1234XYZ-not-the-pin";
    const struct {
        const char *what;
        std::string bytes;  // what the pointer points to
        CK_ULONG length;
    } cases[] = {
        {"one byte", "1", 1},
        {"two bytes", "12", 2},
        {"three bytes", "123", 3},
        {"five bytes", "12345", 5},
        {"nineteen bytes", longPin, CK_ULONG(longPin.size())},
        {"right four, length 256", "1234", 256},
        {"right four, length ULONG_MAX", "1234", ~CK_ULONG(0)},
        {"right four, length ULONG_MAX - 3", "1234", ~CK_ULONG(0) - 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CK_SESSION_HANDLE h = open();
        clearLog();
        debuglog::clear();
        // Exactly the bytes given, so a read beyond them shows under ASan.
        auto pin = std::make_unique<CK_UTF8CHAR[]>(c.bytes.size());
        std::memcpy(pin.get(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(p11->C_Login(h, CKU_USER, pin.get(), c.length), CKR_PIN_INCORRECT);
        EXPECT_EQ(traffic(), 0u);
        EXPECT_TRUE(debuglog::contains("IDCard Login CKR_PIN_INCORRECT"));
        EXPECT_FALSE(card->pinVerified());
        EXPECT_EQ(card->retriesLeft(), IdCardSim::kMaxRetries);
        CK_SESSION_INFO info{};
        ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
        p11->C_CloseSession(h);
    }
    // An empty PIN is refused too, and the right one still logs in.
    CK_SESSION_HANDLE h = open();
    clearLog();
    CK_UTF8CHAR none = 0;
    EXPECT_NE(p11->C_Login(h, CKU_USER, &none, 0), CKR_OK);
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(login(h), CKR_OK);
}

// A card that echoes the VERIFY in its reply: the PIN block is not left in
// the module's reply buffers once the login is done.
TEST_F(IdCardLoginTest, NoCopyOfThePinStaysInTheReplyBuffers) {
    CK_SESSION_HANDLE h = open();
    echoCommands(*card, [](const Bytes &c) { return startsWith(c, {0x00, 0x20}); });
    clearLog();
    EXPECT_EQ(login(h, "Q7#x"), CKR_OK);
    ASSERT_EQ(commands().size(), 3u);  // the echo went through GET RESPONSE
    EXPECT_FALSE(replyBuffersHold(text("Q7#x")));
}

TEST_F(IdCardLoginTest, WrongPinsCountDownUntilTheCardBlocks) {
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(login(h, "9999"), CKR_PIN_INCORRECT);  // 63 C2
    EXPECT_EQ(login(h, "9999"), CKR_PIN_INCORRECT);  // 63 C1
    EXPECT_TRUE(debuglog::contains("IDCard Login CKR_PIN_INCORRECT"));
    // The third wrong PIN already answers as locked, not as incorrect. From then on the right PIN
    // in the next call is refused too.
    EXPECT_EQ(login(h, "9999"), CKR_PIN_LOCKED);  // 69 83
    EXPECT_EQ(login(h), CKR_PIN_LOCKED);
    EXPECT_TRUE(debuglog::contains("IDCard Login CKR_PIN_LOCKED"));
    EXPECT_FALSE(card->pinVerified());
    CK_SESSION_INFO info{};
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(IdCardLoginTest, RightPinResetsTheRetryCounter) {
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(login(h, "0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(card->retriesLeft(), IdCardSim::kMaxRetries - 1);
    EXPECT_EQ(login(h), CKR_OK);
    // Only a successful verification restores the tries; the wrong PIN before it had taken one.
    EXPECT_EQ(card->retriesLeft(), IdCardSim::kMaxRetries);
}

// The card's answer is forced, so each status is tested apart from the real retry counter. Only
// 63C1 and 63C2 count as a wrong PIN. 63C0 looks related but ends with the unlisted codes in
// CKR_FUNCTION_FAILED, where the status itself is logged because the result no longer tells which
// one it was.
TEST_F(IdCardLoginTest, EveryStatusOfTheVerifyMapsToItsResult) {
    const struct {
        uint16_t status;
        CK_RV rv;
        const char *text;
    } cases[] = {
        {0x63C1, CKR_PIN_INCORRECT, "IDCard Login CKR_PIN_INCORRECT"},
        {0x63C2, CKR_PIN_INCORRECT, "IDCard Login CKR_PIN_INCORRECT"},
        {0x6983, CKR_PIN_LOCKED, "IDCard Login CKR_PIN_LOCKED"},
        {0x6984, CKR_PIN_LOCKED, "IDCard Login CKR_PIN_LOCKED"},
        {0x6F86, CKR_USER_ALREADY_LOGGED_IN, "IDCard Login CKR_USER_ALREADY_LOGGED_IN"},
        {0x6A88, CKR_FUNCTION_FAILED, "IDCard Login error "},
        {0x63C0, CKR_FUNCTION_FAILED, "IDCard Login error "},
        {0x6982, CKR_FUNCTION_FAILED, "IDCard Login error "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        debuglog::clear();
        CK_SESSION_HANDLE h = open();
        failCommand(2, c.status);  // the VERIFY, after the master file
        EXPECT_EQ(login(h), c.rv);
        EXPECT_TRUE(debuglog::contains(c.text));
        if (c.rv == CKR_FUNCTION_FAILED) {
            EXPECT_TRUE(loggedWith(c.text, c.status));
        }
        // A refused login leaves the session public.
        CK_SESSION_INFO info{};
        ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
        p11->C_CloseSession(h);
    }
}

TEST_F(IdCardLoginTest, MasterFileResultIsNotLookedAt) {
    CK_SESSION_HANDLE h = open();
    failCommand(1, 0x6A82);
    // The answer to the VERIFY alone decides, so a failed selection before it does not stop the
    // login.
    EXPECT_EQ(login(h), CKR_OK);
}

TEST_F(IdCardLoginTest, TransmissionFailureIsNoLogin) {
    CK_SESSION_HANDLE h = open();
    fakepcsc::failCall(fakepcsc::Call::Transmit, SCARD_E_NOT_TRANSACTED, 2);
    EXPECT_EQ(login(h), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(debuglog::contains("IDCard Login error "));
    EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
    fakepcsc::clearFailures();
    EXPECT_EQ(login(h), CKR_OK);
}

// The card reported gone: the session closes; the next slot list finds the card again.
TEST_F(IdCardLoginTest, RemovedCardEndsTheSession) {
    CK_SESSION_HANDLE h = open();
    fakepcsc::failCall(fakepcsc::Call::Transmit, SCARD_W_REMOVED_CARD, 2);
    EXPECT_EQ(login(h), CKR_DEVICE_REMOVED);
    fakepcsc::clearFailures();
    EXPECT_EQ(login(h), CKR_SESSION_HANDLE_INVALID);
    refresh();
    EXPECT_EQ(login(open()), CKR_OK);
}

TEST_F(IdCardLogoutTest, LogoutResetsTheCardAndTheSessionGoesOnWithTheProtocolItReports) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_TRUE(card->pinVerified());
    // Wrong on purpose: the reset's answer must be what the session uses next.
    VORT_SessionEntry(h)->dwActiveProtocol = SCARD_PROTOCOL_T1;
    VORT_SessionEntry(h)->pioSendPci = SCARD_PCI_T1;
    clearLog();
    // Resetting the card is what clears its verified PIN. A reset can also settle on another
    // protocol, so the session has to take over the one reported.
    ASSERT_EQ(p11->C_Logout(h), CKR_OK);
    EXPECT_EQ(traffic(), 0u);  // the card has no logout command
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Reconnect), 1u);
    EXPECT_FALSE(card->pinVerified());
    EXPECT_EQ(VORT_SessionEntry(h)->dwActiveProtocol, DWORD(SCARD_PROTOCOL_T0));
    // The send header has to change together with the protocol, since SCardTransmit expects the
    // one that belongs to the active protocol.
    EXPECT_EQ(VORT_SessionEntry(h)->pioSendPci, SCARD_PCI_T0);
    EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
    // The same connection speaks to the card after the reset.
    EXPECT_EQ(login(h), CKR_OK);
    EXPECT_TRUE(card->pinVerified());
}

TEST_F(IdCardLogoutTest, FailingResetFailsTheLogoutAndKeepsTheLogin) {
    CK_SESSION_HANDLE h = openLoggedIn();
    fakepcsc::failCall(fakepcsc::Call::Reconnect, SCARD_E_READER_UNAVAILABLE);
    EXPECT_EQ(p11->C_Logout(h), CKR_FUNCTION_FAILED);
    EXPECT_TRUE(loggedWith("IDCard Logout error ", CK_ULONG(SCARD_E_READER_UNAVAILABLE)));
    // Without a reset the card still holds the PIN as verified, so the session must not claim to
    // be public.
    EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(VORT_SessionEntry(h)->pioSendPci, SCARD_PCI_T0);
    // Still logged in, so the next logout tries again.
    EXPECT_EQ(p11->C_Logout(h), CKR_OK);
    EXPECT_FALSE(card->pinVerified());
    // The failed attempt counts as well: one failure and one success.
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Reconnect), 2u);
}

// Closing has to include the logout, or the PIN would stay verified on the card after the session
// is gone.
TEST_F(IdCardLogoutTest, ClosingALoggedInSessionResetsTheCard) {
    CK_SESSION_HANDLE h = openLoggedIn();
    ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Reconnect), 1u);
    EXPECT_FALSE(card->pinVerified());
    EXPECT_EQ(fakepcsc::openConnections(), 0u);
}

// The login is the token's: a logout on any session resets the card once,
// and of the sessions only the last one's close ends a later login.
TEST_F(IdCardLogoutTest, OnlyTheLastSessionsCloseEndsTheLogin) {
    CK_SESSION_HANDLE first = openLoggedIn();
    CK_SESSION_HANDLE never = open();
    EXPECT_EQ(state(never), CKS_RW_USER_FUNCTIONS);
    ASSERT_EQ(p11->C_Logout(never), CKR_OK);
    ASSERT_EQ(fakepcsc::callCount(fakepcsc::Call::Reconnect), 1u);
    EXPECT_EQ(state(first), CKS_RW_PUBLIC_SESSION);
    // The other connection is told of the module's own reset: it reconnects and goes on.
    EXPECT_EQ(p11->C_Logout(first), CKR_USER_NOT_LOGGED_IN);
    CK_SESSION_HANDLE second = openLoggedIn();
    EXPECT_TRUE(card->pinVerified());

    const unsigned reconnects = fakepcsc::callCount(fakepcsc::Call::Reconnect);
    EXPECT_EQ(p11->C_CloseSession(first), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(never), CKR_OK);
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Reconnect), reconnects);
    EXPECT_TRUE(card->pinVerified());

    EXPECT_EQ(p11->C_CloseSession(second), CKR_OK);
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Reconnect), reconnects + 1);
    EXPECT_FALSE(card->pinVerified());
}

TEST_F(IdCardRefusalTest, DeletionRandomAndPinChangeAnswerNotSupportedWithoutACardCommand) {
    CK_SESSION_HANDLE h = openLoggedIn();
    findAll(h);

    clearLog();
    EXPECT_EQ(fDestroyObjectIDC(&stVORTTokens, h, kCert1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(debuglog::contains("IDCard DestroyObject CKR_FUNCTION_NOT_SUPPORTED"));
    uint8_t random[16] = {};
    EXPECT_EQ(p11->C_GenerateRandom(h, random, sizeof random), CKR_RANDOM_NO_RNG);
    EXPECT_TRUE(debuglog::contains("IDCard GenerateRandom CKR_FUNCTION_NOT_SUPPORTED"));
    CK_UTF8CHAR oldPin[] = "1234", newPin[] = "4321";
    debuglog::clear();
    EXPECT_EQ(p11->C_SetPIN(h, oldPin, 4, newPin, 4), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(fGetPublicKeyIDC(&stVORTTokens, h, kPub1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(fGetCertificateIDC(&stVORTTokens, h, kCert1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_FALSE(debuglog::anyContains("IDCard"));
    EXPECT_EQ(traffic(), 0u);
    EXPECT_EQ(card->pin(), kPin);
}

TEST_F(IdCardRefusalTest, DestroyObjectIsRefusedAndTheTableRebuilt) {
    CK_SESSION_HANDLE h = openLoggedIn();
    // A copy taken beforehand, so the comparison afterwards would reveal a changed file.
    const Bytes certFile = card->keySet(0).certFile;
    clearLog();
    EXPECT_EQ(p11->C_DestroyObject(h, kCert1), CKR_FUNCTION_NOT_SUPPORTED);
    // The trace equals a plain enumeration, so no command to delete anything was sent. The table
    // is read again even though the deletion was refused, and all six objects are still present.
    EXPECT_EQ(sent(), enumeration());
    EXPECT_EQ(card->keySet(0).certFile, certFile);
    EXPECT_EQ(present().size(), 6u);
}

}  // namespace
}  // namespace idc
