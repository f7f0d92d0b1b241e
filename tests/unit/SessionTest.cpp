// Sessions and login: handle rules, the login states, closing, session
// information, random bytes and the PIN change.
#include <algorithm>
#include <chrono>
#include <functional>

#include "support/CoreFixture.h"

namespace {

using testfamily::Family;

// The PKCS #11 calls take a non-const pointer, so the cast drops the const of a string literal.
// That holds as long as the callee does not write through it. The length travels as a separate
// argument and does not count the terminating zero.
CK_UTF8CHAR_PTR pin(const char *text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text)); }

// Gives each test one scripted token in slot 1 and a library already started. The token is added
// before start(), so a test can open a session at once. A reader added later in a test needs
// refreshSlots() first.
class SessionTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        kt = &addToken(TOKEN_TYPE_KT);
        start();
    }
    // Reads the library's own session entry, because C_GetSessionInfo shows LOGIN_STATE_INITIAL
    // and LOGIN_STATE_LOGGED_OUT alike as a public session. The handle must belong to an open
    // session, since the entry is dereferenced without a check.
    uint8_t loginState(CK_SESSION_HANDLE h) const { return VORT_SessionEntry(h)->loginState; }

    // The scripted driver behind slot 1, set from what addToken returns. Tests write its result
    // fields to choose the driver's next answers and read its call counts to tell whether a
    // request got past the core.
    Family *kt = nullptr;
};

TEST_F(SessionTest, HandlesRunUpAndAreNeverReused) {
    EXPECT_EQ(open(TOKEN_TYPE_KT), 1u);
    EXPECT_EQ(open(TOKEN_TYPE_KT), 2u);
    EXPECT_EQ(open(TOKEN_TYPE_KT), 3u);
    // Closing the middle handle leaves a gap at 2. If the library filled gaps, the next open would
    // give 2 instead of the 4 expected below.
    EXPECT_EQ(p11->C_CloseSession(2), CKR_OK);
    debuglog::clear();
    EXPECT_EQ(p11->C_CloseSession(2), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(debuglog::contains("CloseSession CKR_SESSION_HANDLE_INVALID"));
    EXPECT_EQ(open(TOKEN_TYPE_KT), 4u);
    // Handle 5 is the next one due but not yet given out, and 0 is the invalid handle of PKCS #11.
    // Both get the same answer as a closed one.
    EXPECT_EQ(p11->C_CloseSession(5), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_CloseSession(0), CKR_SESSION_HANDLE_INVALID);

    // Sessions 1, 3 and 4 are still open here. Finalizing ends them and restarts the numbering, so
    // a handle is unique between one C_Initialize and its C_Finalize, not beyond.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    start();
    EXPECT_EQ(open(TOKEN_TYPE_KT), 1u);
}

TEST_F(SessionTest, OpenSessionChecks) {
    CK_SESSION_HANDLE h = 0;
    const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    // The slot is good and holds a token, so the missing CKF_SERIAL_SESSION is what gets refused.
    // Slot 4 below lies past the last slot, while slot 2 exists but has no card.
    EXPECT_EQ(p11->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(p11->C_OpenSession(4, rw, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11->C_OpenSession(2, rw, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11->C_OpenSession(1, rw, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // The injected failure hits one connect and is then spent: the opens below connect normally
    // and get as far as the enumeration.
    fakepcsc::failCall(fakepcsc::Call::Connect, SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(p11->C_OpenSession(1, rw, nullptr, nullptr, &h), CKR_DEVICE_ERROR);
    EXPECT_TRUE(debuglog::contains("OpenSession CKR_DEVICE_ERROR SCardConnect err: "));
    // sessCount counts handles given out, not sessions now open. Its 0 shows that an open refused
    // up to the connect uses up no handle, so the two failed enumerations below take 1 and 2, and
    // the good open gets 3.
    EXPECT_EQ(sessCount, 0u);

    // A failed enumeration closes the new session again; its handle is used up.
    kt->objectsInitResult = OBJINIT_CARD_ERROR;
    // C_OpenSession has its own codes for a failed enumeration. For the same two driver results
    // C_FindObjectsInit answers CKR_DEVICE_ERROR and CKR_HOST_MEMORY.
    EXPECT_EQ(p11->C_OpenSession(1, rw, nullptr, nullptr, &h), CKR_FUNCTION_FAILED);
    kt->objectsInitResult = OBJINIT_NO_MEMORY;
    EXPECT_EQ(p11->C_OpenSession(1, rw, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
    // The card is connected before its objects are read, so the failure path has to disconnect
    // again or each failed open would leave a connection behind.
    EXPECT_EQ(fakepcsc::openConnections(), 0u);
    EXPECT_EQ(p11->C_CloseSession(2), CKR_SESSION_HANDLE_INVALID);
    kt->objectsInitResult = OBJINIT_OK;
    EXPECT_EQ(open(TOKEN_TYPE_KT), 3u);
}

TEST_F(SessionTest, OpenSessionBeforeAnySlotListFindsTheToken) {
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // Calls C_Initialize directly instead of start(), so that no slot list has been asked for.
    // C_OpenSession then has to look for the card itself, and must still tell an empty slot (0)
    // from one that does not exist (4).
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(p11->C_OpenSession(4, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
}

TEST_F(SessionTest, OpenSessionKeepsTheConnectionAndFlags) {
    const CK_SESSION_HANDLE ro = open(TOKEN_TYPE_KT, CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = open(TOKEN_TYPE_KT);
    EXPECT_EQ(info(ro).state, CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(info(rw).state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(info(rw).flags, CK_FLAGS(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    EXPECT_EQ(info(rw).slotID, 1u);
    // The header handed to SCardTransmit must match the protocol agreed at connect, so it is kept
    // with the session. ProtocolHeaderFollowsTheCard covers the T=0 side.
    EXPECT_EQ(VORT_SessionEntry(rw)->pioSendPci, SCARD_PCI_T1);
    EXPECT_EQ(loginState(rw), LOGIN_STATE_INITIAL);
    // Two sessions on one token hold two connections; they do not share one.
    EXPECT_EQ(fakepcsc::openConnections(), 2u);
}

TEST_F(SessionTest, ProtocolHeaderFollowsTheCard) {
    testfamily::install(TOKEN_TYPE_JC);
    cards[TOKEN_TYPE_JC] = std::make_shared<testfamily::ScriptCard>(testfamily::atrOf(TOKEN_TYPE_JC), 1);
    fakepcsc::addReader("T0 reader", cards[TOKEN_TYPE_JC]);
    // The reader was plugged in after start(), so the slots are looked at again before the open.
    refreshSlots();
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_JC);
    EXPECT_EQ(VORT_SessionEntry(h)->pioSendPci, SCARD_PCI_T0);
    EXPECT_EQ(login(h), CKR_OK);
}

// Every transition of the login states, and the session state with it: the
// login is the token's, so every session of it shares each transition.
TEST_F(SessionTest, LoginStateTransitions) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    const CK_SESSION_HANDLE other = open(TOKEN_TYPE_KT, CKF_SERIAL_SESSION);
    // Checks both sessions at once, h being read/write and other read-only. With false it expects
    // LOGIN_STATE_LOGGED_OUT, not LOGIN_STATE_INITIAL, so it fits only after a first login has
    // taken place.
    auto expectLoggedIn = [&](bool in) {
        for (CK_SESSION_HANDLE s : {h, other}) {
            const bool rw = s == h;
            EXPECT_EQ(loginState(s), in ? LOGIN_STATE_LOGGED_IN : LOGIN_STATE_LOGGED_OUT) << s;
            EXPECT_EQ(info(s).state, in ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                                        : (rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION))
                << s;
        }
    };

    // A refused logout must not move the state: it stays LOGIN_STATE_INITIAL and does not turn
    // into LOGIN_STATE_LOGGED_OUT.
    EXPECT_EQ(p11->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(loginState(h), LOGIN_STATE_INITIAL);

    EXPECT_EQ(login(h), CKR_OK);
    // The driver is given the user type plus one: CKU_USER is 1, so it sees 2.
    EXPECT_EQ(kt->lastLoginCode, CK_ULONG(CKU_USER + 1));
    expectLoggedIn(true);
    // A session opened beside a logged-in one starts logged in.
    const CK_SESSION_HANDLE later = open(TOKEN_TYPE_KT);
    EXPECT_EQ(info(later).state, CKS_RW_USER_FUNCTIONS);

    // A second login on any session is refused before the card.
    fakepcsc::clearApduLog();
    EXPECT_EQ(login(h), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(login(other), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_TRUE(fakepcsc::apduLog().empty());
    EXPECT_EQ(kt->count("Login"), 1u);

    // A logout on any session logs all out; a second one is refused.
    EXPECT_EQ(p11->C_Logout(other), CKR_OK);
    expectLoggedIn(false);
    EXPECT_EQ(info(later).state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(p11->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(kt->count("Logout"), 1u);

    // The other direction: a login made on the read-only session puts the read/write one in
    // CKS_RW_USER_FUNCTIONS too.
    EXPECT_EQ(login(other), CKR_OK);
    expectLoggedIn(true);
}

TEST_F(SessionTest, DriverFailuresLeaveTheLoginStateAlone) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    kt->loginResult = CKR_PIN_INCORRECT;
    EXPECT_EQ(login(h), CKR_PIN_INCORRECT);
    EXPECT_EQ(loginState(h), LOGIN_STATE_INITIAL);
    kt->loginResult = CKR_OK;
    ASSERT_EQ(login(h), CKR_OK);

    // A card status from the driver's logout comes back as CKR_FUNCTION_FAILED, unlike a login,
    // whose card status is handed on as it is (see SessionInfoChecks). The login must stand, since
    // the card has not confirmed its end.
    kt->logoutResult = 0x6982;
    EXPECT_EQ(p11->C_Logout(h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(loginState(h), LOGIN_STATE_LOGGED_IN);
    EXPECT_EQ(info(h).state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(SessionTest, LoginChecks) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    EXPECT_EQ(p11->C_Login(h, CKU_USER, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_Login(h, CKU_USER, pin("12345678"), 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_Login(0, CKU_USER, pin("12345678"), 8), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(debuglog::contains("Login hSession is NULL!"));
    // One session has been opened, so 9 was never given out. Unlike 0, it is a well-formed handle
    // that matches no entry.
    EXPECT_EQ(p11->C_Login(9, CKU_USER, pin("12345678"), 8), CKR_SESSION_HANDLE_INVALID);

    // User types, before and after the user's login.
    const struct {
        // Each row gives a user type and its answer without and with the user logged in. CKU_SO
        // alone changes: unknown to the token at first, then in conflict with the user's login.
        // CKU_CONTEXT_SPECIFIC needs a running operation, and there is none in either pass.
        CK_USER_TYPE type;
        CK_RV loggedOut, loggedIn;
    } types[] = {
        {CKU_SO, CKR_USER_TYPE_INVALID, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {CKU_CONTEXT_SPECIFIC, CKR_OPERATION_NOT_INITIALIZED, CKR_OPERATION_NOT_INITIALIZED},
        {3, CKR_USER_TYPE_INVALID, CKR_USER_TYPE_INVALID},
        {CK_USER_TYPE(0x80000000), CKR_USER_TYPE_INVALID, CKR_USER_TYPE_INVALID},
    };
    // The order matters: the login made in the second pass stays in force, so the logged-out pass
    // has to come first. That login is also the single one counted after the loop.
    for (bool in : {false, true}) {
        if (in) {
            ASSERT_EQ(login(h), CKR_OK);
        }
        for (const auto &t : types) {
            SCOPED_TRACE(testing::Message() << t.type << " " << in);
            fakepcsc::clearApduLog();
            EXPECT_EQ(p11->C_Login(h, t.type, pin("12345678"), 8), in ? t.loggedIn : t.loggedOut);
            EXPECT_TRUE(fakepcsc::apduLog().empty());
        }
    }
    EXPECT_EQ(kt->count("Login"), 1u);

    // The card went away: its sessions are closed, a new one finds no token.
    fakepcsc::removeCard(readers[TOKEN_TYPE_KT]);
    // The library learns of the removal here, when it looks at the slots again, and closes the
    // sessions of the lost card.
    refreshSlots();
    EXPECT_EQ(login(h), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE again = 0;
    EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &again), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(SessionTest, ClosedSessionHandlesAreInvalid) {
    const CK_SESSION_HANDLE fresh = open(TOKEN_TYPE_KT);
    const CK_SESSION_HANDLE used = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(used), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(fresh), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(used), CKR_OK);

    CK_SESSION_INFO i{};
    CK_BYTE buf[4];
    // Handles 1 and 2 were given out, so 7 is one that never existed. Together the three cover a
    // session closed without a login, one closed with it, and no session at all.
    const CK_SESSION_HANDLE never = used + 5;
    const struct {
        const char *op;
        std::function<CK_RV(CK_SESSION_HANDLE)> call;
    } calls[] = {
        {"Login", [&](CK_SESSION_HANDLE s) { return login(s); }},
        {"Logout", [&](CK_SESSION_HANDLE s) { return p11->C_Logout(s); }},
        {"GetSessionInfo", [&](CK_SESSION_HANDLE s) { return p11->C_GetSessionInfo(s, &i); }},
        {"GenerateRandom", [&](CK_SESSION_HANDLE s) { return p11->C_GenerateRandom(s, buf, sizeof buf); }},
        {"SetPIN", [&](CK_SESSION_HANDLE s) { return p11->C_SetPIN(s, pin("1"), 1, pin("2"), 1); }},
        {"CloseSession", [&](CK_SESSION_HANDLE s) { return p11->C_CloseSession(s); }},
        {"GetFunctionStatus", [&](CK_SESSION_HANDLE s) { return p11->C_GetFunctionStatus(s); }},
        {"CancelFunction", [&](CK_SESSION_HANDLE s) { return p11->C_CancelFunction(s); }},
    };
    // Cleared after the closes above, because closing the last session while logged in sent a
    // logout to the card. From here on nothing may be sent.
    fakepcsc::clearApduLog();
    for (const auto &c : calls) {
        for (CK_SESSION_HANDLE s : {fresh, used, never}) {
            SCOPED_TRACE(testing::Message() << c.op << " " << s);
            // Emptied before each call, so the line looked for must come from this call and carry
            // this function's name.
            debuglog::clear();
            EXPECT_EQ(c.call(s), CKR_SESSION_HANDLE_INVALID);
            EXPECT_TRUE(debuglog::contains(std::string(c.op) + " CKR_SESSION_HANDLE_INVALID"));
        }
    }
    EXPECT_TRUE(fakepcsc::apduLog().empty());
}

// No function runs in parallel: the legacy calls say so for an open session.
TEST_F(SessionTest, FunctionStatusAndCancelAreNotParallel) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    EXPECT_EQ(p11->C_GetFunctionStatus(h), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(p11->C_CancelFunction(h), CKR_FUNCTION_NOT_PARALLEL);
}

// Closing the token's last session ends the login with the family's logout,
// once; closing any other session sends nothing.
TEST_F(SessionTest, ClosingTheLastSessionLogsOut) {
    const struct {
        const char *name;
        bool logIn, logOutFirst;
        unsigned logouts;
    } cases[] = {
        {"logged in", true, false, 1},
        {"logged out before", true, true, 0},
        {"never logged in", false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The login goes through first and the logout through last, so neither step depends on
        // which session is closed at the end.
        const CK_SESSION_HANDLE first = open(TOKEN_TYPE_KT), last = open(TOKEN_TYPE_KT);
        if (c.logIn) {
            ASSERT_EQ(login(first), CKR_OK);
        }
        if (c.logOutFirst) {
            ASSERT_EQ(p11->C_Logout(last), CKR_OK);
        }
        // Forgets the logins and logouts of the set-up. In the "logged out before" case the
        // explicit logout is thus not counted, and the 0 expected speaks of the closes alone.
        kt->calls.clear();
        fakepcsc::clearApduLog();
        // This is the session that logged in, yet closing it sends nothing and leaves the login to
        // the other one.
        EXPECT_EQ(p11->C_CloseSession(first), CKR_OK);
        EXPECT_TRUE(fakepcsc::apduLog().empty());
        EXPECT_EQ(info(last).state, c.logIn && !c.logOutFirst ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(p11->C_CloseSession(last), CKR_OK);
        EXPECT_EQ(kt->count("Logout"), c.logouts);
        // Asserted rather than expected, because the first entry is indexed next. The second byte
        // of a command APDU is its instruction.
        ASSERT_EQ(fakepcsc::apduLog().size(), c.logouts);
        if (c.logouts) {
            EXPECT_EQ(fakepcsc::apduLog()[0].command[1], testfamily::INS_LOGOUT);
        }
        EXPECT_EQ(fakepcsc::openConnections(), 0u);
        // The next session starts without the login.
        const CK_SESSION_HANDLE next = open(TOKEN_TYPE_KT);
        EXPECT_EQ(info(next).state, CKS_RW_PUBLIC_SESSION);
        ASSERT_EQ(p11->C_CloseSession(next), CKR_OK);
    }
}

TEST_F(SessionTest, FailedDisconnectStillClosesTheSession) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    fakepcsc::failCall(fakepcsc::Call::Disconnect, SCARD_E_INVALID_HANDLE);
    // The failed disconnect goes to the log and not to the caller. The entry is gone all the same,
    // so a second close finds no session and cannot serve as a retry.
    EXPECT_EQ(p11->C_CloseSession(h), CKR_OK);
    EXPECT_TRUE(debuglog::contains("CloseSession SCardDisconnect failed"));
    CK_SESSION_INFO i{};
    EXPECT_EQ(p11->C_GetSessionInfo(h, &i), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SessionTest, CloseAllSessionsClosesTheSlotsSessions) {
    testfamily::install(TOKEN_TYPE_JC);
    fakepcsc::addReader("JC reader",
                        std::make_shared<testfamily::ScriptCard>(testfamily::atrOf(TOKEN_TYPE_JC)));
    refreshSlots();
    const CK_SESSION_HANDLE a = open(TOKEN_TYPE_KT);
    const CK_SESSION_HANDLE b = open(TOKEN_TYPE_KT);
    // Opened between the sessions of slot 1, and b is closed early, so C_CloseAllSessions must
    // pick by slot out of a mixed list with a gap.
    const CK_SESSION_HANDLE elsewhere = open(TOKEN_TYPE_JC);
    const CK_SESSION_HANDLE c = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(c), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(b), CKR_OK);

    EXPECT_EQ(p11->C_CloseAllSessions(1), CKR_OK);
    for (CK_SESSION_HANDLE h : {a, b, c}) EXPECT_EQ(p11->C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(kt->count("Logout"), 1u);
    EXPECT_EQ(info(elsewhere).slotID, 2u);
    EXPECT_EQ(p11->C_CloseAllSessions(4), CKR_SLOT_ID_INVALID);
}

TEST_F(SessionTest, CloseAllSessionsClosesAllWhateverTheDisconnectsAnswer) {
    const CK_SESSION_HANDLE a = open(TOKEN_TYPE_KT);
    const CK_SESSION_HANDLE b = open(TOKEN_TYPE_KT);
    // One disconnect of the two fails. The loop over the sessions must not stop at it: both
    // handles become invalid and the other connection is released.
    fakepcsc::failCall(fakepcsc::Call::Disconnect, SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(p11->C_CloseAllSessions(1), CKR_OK);
    CK_SESSION_INFO i{};
    EXPECT_EQ(p11->C_GetSessionInfo(a, &i), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_GetSessionInfo(b, &i), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(fakepcsc::openConnections(), 1u);  // the one whose disconnect failed
}

TEST_F(SessionTest, SessionInfoChecks) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    CK_SESSION_INFO i{};
    EXPECT_EQ(p11->C_GetSessionInfo(h, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetSessionInfo(0, &i), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_GetSessionInfo(h + 1, &i), CKR_SESSION_HANDLE_INVALID);

    // A device error of the card is handed out once.
    cards[TOKEN_TYPE_KT]->queue({{0x6A, 0x82}});
    EXPECT_EQ(login(h), CK_RV(0x6A82));
    EXPECT_EQ(info(h).ulDeviceError, 0x6A82u);
    EXPECT_EQ(info(h).ulDeviceError, 0u);

    // The card went away: the session went with it.
    fakepcsc::removeCard(readers[TOKEN_TYPE_KT]);
    refreshSlots();
    EXPECT_EQ(p11->C_GetSessionInfo(h, &i), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SessionTest, GenerateRandomChecksItsArguments) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    CK_BYTE buf[8] = {};
    fakepcsc::clearApduLog();
    // A null buffer is an error when bytes are asked for, but not with length 0 below.
    EXPECT_EQ(p11->C_GenerateRandom(h, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateRandom(0, buf, 8), CKR_SESSION_HANDLE_INVALID);
    // Nothing asked, nothing sent, even without a buffer.
    EXPECT_EQ(p11->C_GenerateRandom(h, buf, 0), CKR_OK);
    EXPECT_EQ(p11->C_GenerateRandom(h, nullptr, 0), CKR_OK);
    EXPECT_TRUE(fakepcsc::apduLog().empty());

    EXPECT_EQ(p11->C_GenerateRandom(h, buf, sizeof buf), CKR_OK);
    EXPECT_TRUE(std::all_of(buf, buf + 8, [](CK_BYTE b) { return b == 0x42; }));
    // No card takes a seed.
    CK_BYTE seed[4] = {1, 2, 3, 4};
    EXPECT_EQ(p11->C_SeedRandom(h, seed, sizeof seed), CKR_RANDOM_SEED_NOT_SUPPORTED);
    EXPECT_EQ(p11->C_SeedRandom(h, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SeedRandom(0, seed, sizeof seed), CKR_SESSION_HANDLE_INVALID);
    // A family without a generator.
    kt->randomResult = CKR_FUNCTION_NOT_SUPPORTED;
    // The driver's CKR_FUNCTION_NOT_SUPPORTED is turned into CKR_RANDOM_NO_RNG, and C_SeedRandom
    // changes its answer with it. Other driver errors, such as 0x6A82 below, are handed on
    // unchanged.
    EXPECT_EQ(p11->C_GenerateRandom(h, buf, sizeof buf), CKR_RANDOM_NO_RNG);
    EXPECT_EQ(p11->C_SeedRandom(h, seed, sizeof seed), CKR_RANDOM_NO_RNG);
    kt->randomResult = 0x6A82;
    EXPECT_EQ(p11->C_GenerateRandom(h, buf, sizeof buf), CK_RV(0x6A82));
}

// One card command gives at most 256 bytes: a longer draw takes as many as it needs.
TEST_F(SessionTest, LongRandomDrawsTakeSeveralCommands) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    // The command count is the length divided by 256, rounded up. 257 takes 256 + 1, so two
    // commands; 1000 takes three full ones (768 bytes) and a fourth for the remaining 232.
    const struct {
        CK_ULONG length;
        size_t commands;
    } cases[] = {{1, 1}, {256, 1}, {257, 2}, {512, 2}, {1000, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // One byte more than asked for, set to zero. It must still be zero afterwards, which shows
        // that the last, shorter piece does not run past the length given.
        std::vector<CK_BYTE> buf(c.length + 1, 0);
        fakepcsc::clearApduLog();
        EXPECT_EQ(p11->C_GenerateRandom(h, buf.data(), c.length), CKR_OK);
        EXPECT_EQ(fakepcsc::apduLog().size(), c.commands);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end() - 1, [](CK_BYTE b) { return b == 0x42; }));
        EXPECT_EQ(buf.back(), 0);
    }
}

TEST_F(SessionTest, SetPinChecks) {
    const CK_SESSION_HANDLE ro = open(TOKEN_TYPE_KT, CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = open(TOKEN_TYPE_KT);
    // Read-only is answered before the PIN arguments are looked at.
    EXPECT_EQ(p11->C_SetPIN(ro, nullptr, 0, nullptr, 0), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(p11->C_SetPIN(rw, nullptr, 8, pin("87654321"), 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetPIN(rw, pin("12345678"), 0, pin("87654321"), 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetPIN(rw, pin("12345678"), 8, nullptr, 8), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetPIN(rw, pin("12345678"), 8, pin("87654321"), 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetPIN(0, pin("12345678"), 8, pin("87654321"), 8), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(kt->count("SetPin"), 0u);

    kt->setPinResult = CKR_PIN_INCORRECT;
    // No login was made on this token: the change carries the old PIN itself, so it reaches the
    // driver from a public session, and the driver's refusal is handed on.
    EXPECT_EQ(p11->C_SetPIN(rw, pin("12345678"), 8, pin("87654321"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(kt->count("SetPin"), 1u);

    fakepcsc::removeCard(readers[TOKEN_TYPE_KT]);
    refreshSlots();
    EXPECT_EQ(p11->C_SetPIN(rw, pin("12345678"), 8, pin("87654321"), 8), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SessionTest, NoPinReachesTheLog) {
    const CK_SESSION_HANDLE h = open(TOKEN_TYPE_KT);
    // Takes the PINs through a refused login, a good login and a PIN change, with a different
    // number for each, so that a leak can be traced to its step.
    kt->loginResult = CKR_PIN_INCORRECT;
    EXPECT_EQ(login(h, "31415926"), CKR_PIN_INCORRECT);
    kt->loginResult = CKR_OK;
    EXPECT_EQ(login(h, "27182818"), CKR_OK);
    EXPECT_EQ(p11->C_SetPIN(h, pin("27182818"), 8, pin("16180339"), 8), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(h), CKR_OK);
    // An empty log would let the search below pass without proving anything.
    ASSERT_FALSE(debuglog::lines().empty());
    for (const char *secret : {"31415926", "27182818", "16180339"}) EXPECT_FALSE(debuglog::anyContains(secret));
}

// A host that opens a session per request: the table holds the open
// sessions only, and opening, closing and token information cost the same
// after 100,000 sessions as after the first thousand. Handles stay unique.
TEST_F(SessionTest, ClosedSessionsLeaveNothingBehind) {
    // Stays open throughout, so no close in the loop is the token's last one and none ends the
    // login. It is also why the loop expects a count of 2 while a session is open and 1 entry
    // after each batch.
    const CK_SESSION_HANDLE kept = open(TOKEN_TYPE_KT);
    ASSERT_EQ(login(kept), CKR_OK);
    const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    constexpr int kBatch = 1000, kBatches = 100;
    std::vector<double> cost;
    CK_SESSION_HANDLE last = kept;
    for (int b = 0; b < kBatches; ++b) {
        // Keeps the log from growing over the batches, which would add its own cost to the times
        // measured.
        debuglog::clear();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            CK_SESSION_HANDLE h = 0;
            ASSERT_EQ(p11->C_OpenSession(1, rw, nullptr, nullptr, &h), CKR_OK);
            ASSERT_EQ(h, last + 1);
            last = h;
            CK_TOKEN_INFO info;
            ASSERT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
            // The count token information gives (this family's info leaves it to the core).
            ASSERT_EQ(VORT_TokenSessionCount(1, false), 2u);
            ASSERT_EQ(p11->C_CloseSession(h), CKR_OK);
        }
        cost.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_EQ(VORT_SessionEntryCount(), 1u);
    }
    // 1,000 times 100 sessions and the kept one make 100,001 handles given out, although a single
    // entry is left in the table.
    EXPECT_EQ(sessCount, CK_ULONG(kBatch * kBatches + 1));
    EXPECT_EQ(p11->C_CloseSession(last), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(loginState(kept), LOGIN_STATE_LOGGED_IN);
    // The cheapest of the first and of the last ten batches: a table that
    // grew would make the last ones hundreds of times dearer.
    const double first = *std::min_element(cost.begin(), cost.begin() + 10);
    const double lastCost = *std::min_element(cost.end() - 10, cost.end());
    EXPECT_LT(lastCost, 3 * first) << "first " << first << " s, last " << lastCost << " s per 1,000";
}

}  // namespace
