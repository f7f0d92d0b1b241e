// Sessions and login: handle rules, the login states, closing, session
// information, random bytes and the PIN change.
#include <algorithm>

#include "support/CoreFixture.h"

namespace {

using testfamily::Family;

// PKCS#11 declares PINs as non-const, so the cast lets literals through; the callee must not write
// to them. The length is passed separately and leaves out the terminating zero.
CK_UTF8CHAR_PTR pin(const char *text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text)); }

// One token sits in slot 1 and SetUp already calls start(), so a test begins with the library
// initialized and no session open. Tests that need the state before the first slot query have to
// finalize first.
class SessionTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        kt = &addToken(TOKEN_TYPE_KT);
        start();
    }
    // Uses the handle as an index into the core's session array with no range check, so pass
    // handles that open() returned. It works for closed sessions too, whose entries keep their
    // login state.
    uint8_t loginState(CK_SESSION_HANDLE h) const { return VORTSessions[h].loginState; }

    Family *kt = nullptr;
};

TEST_F(SessionTest, HandlesRunUpAndAreNeverReused) {
    EXPECT_EQ(open(TOKEN_TYPE_KT), 1u);
    EXPECT_EQ(open(TOKEN_TYPE_KT), 2u);
    EXPECT_EQ(open(TOKEN_TYPE_KT), 3u);
    // Handle 2 stays a known but closed entry, so the next open gives 4 and not 2. Handle 5 was
    // not handed out yet, hence the different error further down.
    EXPECT_EQ(p11->C_CloseSession(2), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(2), CKR_SESSION_CLOSED);
    EXPECT_EQ(open(TOKEN_TYPE_KT), 4u);
    EXPECT_EQ(p11->C_CloseSession(5), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_CloseSession(0), CKR_SESSION_HANDLE_INVALID);

    // Finalizing forgets the entries, so numbering restarts at 1.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    start();
    EXPECT_EQ(open(TOKEN_TYPE_KT), 1u);
}

TEST_F(SessionTest, OpenSessionChecks) {
    CK_SESSION_HANDLE h = 0;
    const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    // Without CKF_SERIAL_SESSION the call is refused, whatever the other flags say.
    EXPECT_EQ(p11->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    // Slot 4 is no valid slot, while slot 2 passes that check and fails for want of a card.
    EXPECT_EQ(p11->C_OpenSession(4, rw, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11->C_OpenSession(2, rw, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11->C_OpenSession(1, rw, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // The injected failure is used up by one call: the opens further down connect again and fail
    // later, in the enumeration.
    fakepcsc::failCall(fakepcsc::Call::Connect, SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(p11->C_OpenSession(1, rw, nullptr, nullptr, &h), CKR_DEVICE_ERROR);
    EXPECT_TRUE(debuglog::contains("OpenSession CKR_DEVICE_ERROR SCardConnect err: "));
    // The refusals so far came before a session entry was taken, so the handle count has not
    // moved.
    EXPECT_EQ(sessCount, 0u);

    // A failed enumeration closes the new session again; its handle is used up.
    kt->objectsInitResult = OBJINIT_CARD_ERROR;
    // The two failed enumerations take handles 1 and 2. That is why closing 2 answers closed and
    // not invalid, and why the open that succeeds gets 3.
    EXPECT_EQ(p11->C_OpenSession(1, rw, nullptr, nullptr, &h), CKR_FUNCTION_FAILED);
    kt->objectsInitResult = OBJINIT_NO_MEMORY;
    EXPECT_EQ(p11->C_OpenSession(1, rw, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
    // The connection made for each failed open has to be released as well, since the caller has no
    // open session through which to close it.
    EXPECT_EQ(fakepcsc::openConnections(), 0u);
    EXPECT_EQ(p11->C_CloseSession(2), CKR_SESSION_CLOSED);
    kt->objectsInitResult = OBJINIT_OK;
    EXPECT_EQ(open(TOKEN_TYPE_KT), 3u);
}

TEST_F(SessionTest, OpenSessionBeforeAnySlotListIsSlotInvalid) {
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // C_Initialize is called directly instead of start(), so that no slot list has been requested
    // yet and slot 1 is still unknown to the core.
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
}

TEST_F(SessionTest, OpenSessionKeepsTheConnectionAndFlags) {
    const CK_SESSION_HANDLE ro = open(TOKEN_TYPE_KT, CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = open(TOKEN_TYPE_KT);
    EXPECT_EQ(info(ro).state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(info(rw).state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(info(rw).flags, CK_FLAGS(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    EXPECT_EQ(info(rw).slotID, 1u);
    EXPECT_EQ(VORTSessions[rw].pioSendPci, SCARD_PCI_T1);
    EXPECT_EQ(loginState(rw), LOGIN_STATE_INITIAL);
    // Each session holds a card connection of its own, so two open sessions on the same slot make
    // two.
    EXPECT_EQ(fakepcsc::openConnections(), 2u);
}

TEST_F(SessionTest, ProtocolHeaderFollowsTheCard) {
    testfamily::install(TOKEN_TYPE_JC);
    cards[TOKEN_TYPE_JC] = std::make_shared<testfamily::ScriptCard>(testfamily::atrOf(TOKEN_TYPE_JC), 1);
    fakepcsc::addReader("T0 reader", cards[TOKEN_TYPE_JC]);
    // The reader was added after start(), so the core has to query the slots again before a
    // session can be opened there.
    refreshSlots();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_JC);
    EXPECT_EQ(VORTSessions[h].pioSendPci, SCARD_PCI_T0);
    // The login sends a command through the T=0 header, so the header is used and not just stored.
    EXPECT_EQ(login(h), CKR_OK);
}

// Every transition of the login states, and the session state with it.
TEST_F(SessionTest, LoginStateTransitions) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    const CK_SESSION_HANDLE other = open(TOKEN_TYPE_KT, CKF_SERIAL_SESSION);

    // A session that has not logged in yet cannot log out, and the attempt must not turn its
    // initial state into the logged-out one.
    EXPECT_EQ(p11->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(loginState(h), LOGIN_STATE_INITIAL);

    EXPECT_EQ(login(h), CKR_OK);
    // The driver is given the user type plus one: CKU_USER is 1, so the code that arrives is 2.
    EXPECT_EQ(kt->lastLoginCode, CK_ULONG(CKU_USER + 1));
    EXPECT_EQ(loginState(h), LOGIN_STATE_LOGGED_IN);
    EXPECT_EQ(info(h).state, CKS_RW_USER_FUNCTIONS);
    // Login belongs to the one session here: the other session on the same token stays public and
    // has to log in for itself.
    EXPECT_EQ(info(other).state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(loginState(other), LOGIN_STATE_INITIAL);

    // Refused by the core, as the unchanged call count on the next line shows.
    EXPECT_EQ(login(h), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(kt->count("Login"), 1u);

    EXPECT_EQ(p11->C_Logout(h), CKR_OK);
    EXPECT_EQ(loginState(h), LOGIN_STATE_LOGGED_OUT);
    EXPECT_EQ(info(h).state, CKS_RW_PUBLIC_SESSION);
    // Unlike the repeated login, a repeated logout does reach the driver, hence a count of 2.
    EXPECT_EQ(p11->C_Logout(h), CKR_OK);  // logged out again the same way
    EXPECT_EQ(kt->count("Logout"), 2u);

    // The logged-out state is no dead end: a new login leads back to the logged-in one.
    EXPECT_EQ(login(h), CKR_OK);
    EXPECT_EQ(loginState(h), LOGIN_STATE_LOGGED_IN);

    EXPECT_EQ(login(other), CKR_OK);
    EXPECT_EQ(info(other).state, CKS_RO_USER_FUNCTIONS);
}

TEST_F(SessionTest, DriverFailuresLeaveTheLoginStateAlone) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    kt->loginResult = CKR_PIN_INCORRECT;
    EXPECT_EQ(login(h), CKR_PIN_INCORRECT);
    EXPECT_EQ(loginState(h), LOGIN_STATE_INITIAL);
    kt->loginResult = CKR_OK;
    ASSERT_EQ(login(h), CKR_OK);

    // A driver's logout failure is replaced by CKR_FUNCTION_FAILED, whereas the login result above
    // is handed on unchanged.
    kt->logoutResult = 0x6982;
    EXPECT_EQ(p11->C_Logout(h), CKR_FUNCTION_FAILED);
    // The state follows the driver's success alone; the card refused the logout, so the session
    // still counts as logged in.
    EXPECT_EQ(loginState(h), LOGIN_STATE_LOGGED_IN);
    EXPECT_EQ(info(h).state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(SessionTest, LoginChecks) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    // CKU_SO is not supported and is answered as a bad argument, even with a PIN that would
    // otherwise do.
    EXPECT_EQ(p11->C_Login(h, CKU_SO, pin("12345678"), 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_Login(h, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_Login(h, CKU_USER, pin("12345678"), 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_Login(0, CKU_USER, pin("12345678"), 8), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(debuglog::contains("Login hSession is NULL!"));
    // Handle 9 was not handed out, and gets the same answer as 0.
    EXPECT_EQ(p11->C_Login(9, CKU_USER, pin("12345678"), 8), CKR_SESSION_HANDLE_INVALID);
    // Each of the calls above has to be refused before a PIN is sent to the card.
    EXPECT_EQ(kt->count("Login"), 0u);

    // The slots as the last query saw them: the card is gone.
    fakepcsc::removeCard(readers[TOKEN_TYPE_KT]);
    refreshSlots();
    EXPECT_EQ(login(h), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(SessionTest, ClosedSessionAnswersSessionClosed) {
    // The two sessions differ in their login state when closed: fresh stays in the initial state,
    // while used is logged out by the closing. This decides which check C_Logout meets first.
    const CK_SESSION_HANDLE fresh = open(TOKEN_TYPE_KT);
    const CK_SESSION_HANDLE used = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(used), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(fresh), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(used), CKR_OK);

    EXPECT_EQ(login(fresh), CKR_SESSION_CLOSED);
    // Logout tests the initial state before the open flag.
    EXPECT_EQ(p11->C_Logout(fresh), CKR_USER_NOT_LOGGED_IN);
    // Closing left used in the logged-out state, so it passes the test for the initial state and
    // reaches the one for the open flag.
    EXPECT_EQ(p11->C_Logout(used), CKR_SESSION_CLOSED);
    CK_SESSION_INFO i{};
    EXPECT_EQ(p11->C_GetSessionInfo(used, &i), CKR_SESSION_CLOSED);
    CK_BYTE buf[4];
    EXPECT_EQ(p11->C_GenerateRandom(used, buf, sizeof buf), CKR_SESSION_CLOSED);
    EXPECT_EQ(p11->C_SetPIN(used, pin("1"), 1, pin("2"), 1), CKR_SESSION_CLOSED);
}

TEST_F(SessionTest, CloseSessionLogsOutFirst) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(h), CKR_OK);
    // Leaves the closing's own exchange as the sole entry, so the size of 1 also shows that
    // nothing but the logout was sent.
    fakepcsc::clearApduLog();
    EXPECT_EQ(p11->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(kt->count("Logout"), 1u);
    ASSERT_EQ(fakepcsc::apduLog().size(), 1u);
    // The second byte of a command APDU is its instruction.
    EXPECT_EQ(fakepcsc::apduLog()[0].command[1], testfamily::INS_LOGOUT);
    EXPECT_EQ(loginState(h), LOGIN_STATE_LOGGED_OUT);
    EXPECT_EQ(fakepcsc::openConnections(), 0u);

    // A session that never logged in passes the logout step with its error.
    const CK_SESSION_HANDLE fresh = open(TOKEN_TYPE_KT);
    EXPECT_EQ(p11->C_CloseSession(fresh), CKR_OK);
    // The count stays at 1 because the core refuses the logout itself in the initial state;
    // closing carries on regardless.
    EXPECT_EQ(kt->count("Logout"), 1u);
    EXPECT_TRUE(debuglog::contains("CloseSession Continue."));
}

TEST_F(SessionTest, FailedDisconnectKeepsTheSessionOpen) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    // Fails the next disconnect only, so the second C_CloseSession below gets through.
    fakepcsc::failCall(fakepcsc::Call::Disconnect, SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(p11->C_CloseSession(h), CKR_DEVICE_ERROR);
    CK_SESSION_INFO i{};
    // The entry must stay open after the failure, otherwise the caller would have no handle left
    // with which to try again.
    EXPECT_EQ(p11->C_GetSessionInfo(h, &i), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(h), CKR_OK);
}

TEST_F(SessionTest, CloseAllSessionsClosesTheSlotsSessions) {
    testfamily::install(TOKEN_TYPE_JC);
    fakepcsc::addReader("JC reader",
                        std::make_shared<testfamily::ScriptCard>(testfamily::atrOf(TOKEN_TYPE_JC)));
    refreshSlots();
    // The handles run a, b, elsewhere, c: a session of another slot lies between those to be
    // closed, and b is closed beforehand. The loop therefore has to pass over both kinds and still
    // get to c.
    const CK_SESSION_HANDLE a = open(TOKEN_TYPE_KT);
    const CK_SESSION_HANDLE b = open(TOKEN_TYPE_KT);
    const CK_SESSION_HANDLE elsewhere = open(TOKEN_TYPE_JC);
    const CK_SESSION_HANDLE c = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(c), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(b), CKR_OK);

    EXPECT_EQ(p11->C_CloseAllSessions(1), CKR_OK);
    for (CK_SESSION_HANDLE h : {a, b, c}) EXPECT_EQ(p11->C_CloseSession(h), CKR_SESSION_CLOSED);
    // Of the three sessions c alone had logged in, so one logout reaches the driver.
    EXPECT_EQ(kt->count("Logout"), 1u);
    // The session on slot 2 still answers, so the slot is compared and not just the open flag.
    EXPECT_EQ(info(elsewhere).slotID, 2u);
    EXPECT_EQ(p11->C_CloseAllSessions(4), CKR_SLOT_ID_INVALID);
}

TEST_F(SessionTest, CloseAllSessionsStopsAtAFailedClose) {
    const CK_SESSION_HANDLE a = open(TOKEN_TYPE_KT);
    const CK_SESSION_HANDLE b = open(TOKEN_TYPE_KT);
    fakepcsc::failCall(fakepcsc::Call::Disconnect, SCARD_E_INVALID_HANDLE);
    // The injected failure hits one disconnect. Had the loop gone on, the other session would have
    // been closed, so finding both open shows that it stopped.
    EXPECT_EQ(p11->C_CloseAllSessions(1), CKR_DEVICE_ERROR);
    info(a);  // still open
    info(b);
    EXPECT_TRUE(debuglog::contains("CloseAllSessions error"));
}

TEST_F(SessionTest, SessionInfoChecks) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    CK_SESSION_INFO i{};
    EXPECT_EQ(p11->C_GetSessionInfo(h, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetSessionInfo(0, &i), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_GetSessionInfo(h + 1, &i), CKR_SESSION_HANDLE_INVALID);

    // A device error of the card is handed out once.
    cards[TOKEN_TYPE_KT]->queue({{0x6A, 0x82}});
    // The card's status word comes back as the return value and is also stored in the session for
    // C_GetSessionInfo.
    EXPECT_EQ(login(h), CK_RV(0x6A82));
    EXPECT_EQ(info(h).ulDeviceError, 0x6A82u);
    // Reading the session information clears the stored error, so a caller who needs it has to
    // keep the first answer.
    EXPECT_EQ(info(h).ulDeviceError, 0u);

    fakepcsc::removeCard(readers[TOKEN_TYPE_KT]);
    refreshSlots();
    // With the card gone this call says CKR_DEVICE_REMOVED, where C_Login and C_SetPIN say
    // CKR_TOKEN_NOT_PRESENT.
    EXPECT_EQ(p11->C_GetSessionInfo(h, &i), CKR_DEVICE_REMOVED);
}

TEST_F(SessionTest, GenerateRandomChecksItsArguments) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    CK_BYTE buf[8] = {};
    EXPECT_EQ(p11->C_GenerateRandom(h, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateRandom(h, buf, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateRandom(0, buf, 8), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(kt->count("GenerateRandom"), 0u);

    EXPECT_EQ(p11->C_GenerateRandom(h, buf, sizeof buf), CKR_OK);
    // The buffer started out as zeros, so finding the fake driver's 0x42 in all eight places shows
    // that the whole length was filled.
    EXPECT_TRUE(std::all_of(buf, buf + 8, [](CK_BYTE b) { return b == 0x42; }));
    kt->randomResult = CKR_FUNCTION_NOT_SUPPORTED;
    EXPECT_EQ(p11->C_GenerateRandom(h, buf, sizeof buf), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(SessionTest, SetPinChecks) {
    const CK_SESSION_HANDLE ro = open(TOKEN_TYPE_KT, CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = open(TOKEN_TYPE_KT);
    // Read-only is answered before the PIN arguments are looked at.
    EXPECT_EQ(p11->C_SetPIN(ro, nullptr, 0, nullptr, 0), CKR_SESSION_READ_ONLY);
    // Each of these calls spoils a single argument, so a refusal can be laid to that one; the
    // count afterwards shows that none was sent on.
    EXPECT_EQ(p11->C_SetPIN(rw, nullptr, 8, pin("87654321"), 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetPIN(rw, pin("12345678"), 0, pin("87654321"), 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetPIN(rw, pin("12345678"), 8, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetPIN(rw, pin("12345678"), 8, pin("87654321"), 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetPIN(0, pin("12345678"), 8, pin("87654321"), 8), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(kt->count("SetPin"), 0u);

    kt->setPinResult = CKR_PIN_INCORRECT;
    EXPECT_EQ(p11->C_SetPIN(rw, pin("12345678"), 8, pin("87654321"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(kt->count("SetPin"), 1u);

    fakepcsc::removeCard(readers[TOKEN_TYPE_KT]);
    // The core learns of the removal through this query, so the check for the token would not see
    // it otherwise.
    refreshSlots();
    EXPECT_EQ(p11->C_SetPIN(rw, pin("12345678"), 8, pin("87654321"), 8), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(SessionTest, NoPinReachesTheLog) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    // A refused and an accepted login are both run, along with a PIN change, so that the messages
    // of failure and of success are covered. The PINs differ from each other so that each can be
    // searched for by itself.
    kt->loginResult = CKR_PIN_INCORRECT;
    EXPECT_EQ(login(h, "31415926"), CKR_PIN_INCORRECT);
    kt->loginResult = CKR_OK;
    EXPECT_EQ(login(h, "27182818"), CKR_OK);
    EXPECT_EQ(p11->C_SetPIN(h, pin("27182818"), 8, pin("16180339"), 8), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(h), CKR_OK);
    // Without this the search below would also pass on an empty log, having looked at nothing.
    ASSERT_FALSE(debuglog::lines().empty());
    for (const char *secret : {"31415926", "27182818", "16180339"}) EXPECT_FALSE(debuglog::anyContains(secret));
}

}  // namespace
