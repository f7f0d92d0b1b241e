#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/Card.h"
#include "support/Module.h"

// Declared here so that its address can be compared with the extra entry at the end of the
// module's table.
extern "C" CK_RV C_SetSCContext(SCARDCONTEXT);

namespace {

using Entry = std::function<CK_RV(CK_FUNCTION_LIST_PTR)>;

// The name serves twice: as the text the entry must write to the log and as the label of a failed
// check. It has to match the logged name exactly.
struct NamedEntry {
    const char *name;
    Entry call;
};

// The 37 entry points the module does not offer, called with null arguments.
const std::vector<NamedEntry> notOffered = {
    {"C_InitToken", [](auto f) { return f->C_InitToken(0, nullptr, 0, nullptr); }},
    {"C_InitPIN", [](auto f) { return f->C_InitPIN(0, nullptr, 0); }},
    {"C_GetOperationState", [](auto f) { return f->C_GetOperationState(0, nullptr, nullptr); }},
    {"C_SetOperationState", [](auto f) { return f->C_SetOperationState(0, nullptr, 0, 0, 0); }},
    {"C_CopyObject", [](auto f) { return f->C_CopyObject(0, 0, nullptr, 0, nullptr); }},
    {"C_GetObjectSize", [](auto f) { return f->C_GetObjectSize(0, 0, nullptr); }},
    {"C_SetAttributeValue", [](auto f) { return f->C_SetAttributeValue(0, 0, nullptr, 0); }},
    {"C_EncryptInit", [](auto f) { return f->C_EncryptInit(0, nullptr, 0); }},
    {"C_Encrypt", [](auto f) { return f->C_Encrypt(0, nullptr, 0, nullptr, nullptr); }},
    {"C_EncryptUpdate", [](auto f) { return f->C_EncryptUpdate(0, nullptr, 0, nullptr, nullptr); }},
    {"C_EncryptFinal", [](auto f) { return f->C_EncryptFinal(0, nullptr, nullptr); }},
    {"C_DecryptInit", [](auto f) { return f->C_DecryptInit(0, nullptr, 0); }},
    {"C_Decrypt", [](auto f) { return f->C_Decrypt(0, nullptr, 0, nullptr, nullptr); }},
    {"C_DecryptUpdate", [](auto f) { return f->C_DecryptUpdate(0, nullptr, 0, nullptr, nullptr); }},
    {"C_DecryptFinal", [](auto f) { return f->C_DecryptFinal(0, nullptr, nullptr); }},
    {"C_DigestInit", [](auto f) { return f->C_DigestInit(0, nullptr); }},
    {"C_Digest", [](auto f) { return f->C_Digest(0, nullptr, 0, nullptr, nullptr); }},
    {"C_DigestUpdate", [](auto f) { return f->C_DigestUpdate(0, nullptr, 0); }},
    {"C_DigestKey", [](auto f) { return f->C_DigestKey(0, 0); }},
    {"C_DigestFinal", [](auto f) { return f->C_DigestFinal(0, nullptr, nullptr); }},
    {"C_SignRecoverInit", [](auto f) { return f->C_SignRecoverInit(0, nullptr, 0); }},
    {"C_SignRecover", [](auto f) { return f->C_SignRecover(0, nullptr, 0, nullptr, nullptr); }},
    {"C_VerifyInit", [](auto f) { return f->C_VerifyInit(0, nullptr, 0); }},
    {"C_Verify", [](auto f) { return f->C_Verify(0, nullptr, 0, nullptr, 0); }},
    {"C_VerifyUpdate", [](auto f) { return f->C_VerifyUpdate(0, nullptr, 0); }},
    {"C_VerifyFinal", [](auto f) { return f->C_VerifyFinal(0, nullptr, 0); }},
    {"C_VerifyRecoverInit", [](auto f) { return f->C_VerifyRecoverInit(0, nullptr, 0); }},
    {"C_VerifyRecover", [](auto f) { return f->C_VerifyRecover(0, nullptr, 0, nullptr, nullptr); }},
    {"C_DigestEncryptUpdate", [](auto f) { return f->C_DigestEncryptUpdate(0, nullptr, 0, nullptr, nullptr); }},
    {"C_DecryptDigestUpdate", [](auto f) { return f->C_DecryptDigestUpdate(0, nullptr, 0, nullptr, nullptr); }},
    {"C_SignEncryptUpdate", [](auto f) { return f->C_SignEncryptUpdate(0, nullptr, 0, nullptr, nullptr); }},
    {"C_DecryptVerifyUpdate", [](auto f) { return f->C_DecryptVerifyUpdate(0, nullptr, 0, nullptr, nullptr); }},
    {"C_GenerateKey", [](auto f) { return f->C_GenerateKey(0, nullptr, nullptr, 0, nullptr); }},
    {"C_WrapKey", [](auto f) { return f->C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr); }},
    {"C_UnwrapKey", [](auto f) { return f->C_UnwrapKey(0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr); }},
    {"C_DeriveKey", [](auto f) { return f->C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr); }},
    {"C_WaitForSlotEvent", [](auto f) { return f->C_WaitForSlotEvent(0, nullptr, nullptr); }},
};

// Multi-part signing: not offered, but it ends the session's pending signature.
const std::vector<NamedEntry> endSignature = {
    {"C_SignUpdate", [](auto f) { return f->C_SignUpdate(0, nullptr, 0); }},
    {"C_SignFinal", [](auto f) { return f->C_SignFinal(0, nullptr, nullptr); }},
};

// The offered entry points that test the initialised flag.
const std::vector<NamedEntry> needInitialize = {
    {"C_Finalize", [](auto f) { return f->C_Finalize(nullptr); }},
    {"C_GetInfo", [](auto f) { return f->C_GetInfo(nullptr); }},
    {"C_GetSlotList", [](auto f) { return f->C_GetSlotList(CK_FALSE, nullptr, nullptr); }},
    {"C_GetSlotInfo", [](auto f) { return f->C_GetSlotInfo(0, nullptr); }},
    {"C_GetTokenInfo", [](auto f) { return f->C_GetTokenInfo(0, nullptr); }},
    {"C_GetMechanismList", [](auto f) { return f->C_GetMechanismList(0, nullptr, nullptr); }},
    {"C_GetMechanismInfo", [](auto f) { return f->C_GetMechanismInfo(0, 0, nullptr); }},
    {"C_SetPIN", [](auto f) { return f->C_SetPIN(0, nullptr, 0, nullptr, 0); }},
    {"C_OpenSession", [](auto f) { return f->C_OpenSession(0, 0, nullptr, nullptr, nullptr); }},
    {"C_CloseSession", [](auto f) { return f->C_CloseSession(0); }},
    {"C_CloseAllSessions", [](auto f) { return f->C_CloseAllSessions(0); }},
    {"C_GetSessionInfo", [](auto f) { return f->C_GetSessionInfo(0, nullptr); }},
    {"C_Login", [](auto f) { return f->C_Login(0, CKU_USER, nullptr, 0); }},
    {"C_Logout", [](auto f) { return f->C_Logout(0); }},
    {"C_CreateObject", [](auto f) { return f->C_CreateObject(0, nullptr, 0, nullptr); }},
    {"C_DestroyObject", [](auto f) { return f->C_DestroyObject(0, 0); }},
    {"C_GetAttributeValue", [](auto f) { return f->C_GetAttributeValue(0, 0, nullptr, 0); }},
    {"C_FindObjectsInit", [](auto f) { return f->C_FindObjectsInit(0, nullptr, 0); }},
    {"C_FindObjects", [](auto f) { return f->C_FindObjects(0, nullptr, 0, nullptr); }},
    {"C_FindObjectsFinal", [](auto f) { return f->C_FindObjectsFinal(0); }},
    {"C_SignInit", [](auto f) { return f->C_SignInit(0, nullptr, 0); }},
    {"C_Sign", [](auto f) { return f->C_Sign(0, nullptr, 0, nullptr, nullptr); }},
    {"C_GenerateKeyPair",
     [](auto f) { return f->C_GenerateKeyPair(0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr); }},
    {"C_SeedRandom", [](auto f) { return f->C_SeedRandom(0, nullptr, 0); }},
    {"C_GenerateRandom", [](auto f) { return f->C_GenerateRandom(0, nullptr, 0); }},
    {"C_GetFunctionStatus", [](auto f) { return f->C_GetFunctionStatus(0); }},
    {"C_CancelFunction", [](auto f) { return f->C_CancelFunction(0); }},
};

// Keeps just the text of each log line, in order, so that a test can compare the whole log with a
// list of strings and notice extra lines.
std::vector<std::string> logTexts() {
    std::vector<std::string> texts;
    for (const auto &l : debuglog::lines()) texts.push_back(l.text);
    return texts;
}

// PKCS#11 text fields have a fixed width and no terminating zero, so the length must be given.
// Padding blanks stay in the result.
std::string field(const CK_UTF8CHAR *f, size_t n) { return std::string(reinterpret_cast<const char *>(f), n); }

// A card known by its ATR alone, enough for tests that look at slots and not at an applet.
std::shared_ptr<sim::Card> card(sim::Bytes atr) { return std::make_shared<sim::AtrOnlyCard>(std::move(atr)); }

class EntryTest : public ModuleTest {
protected:
    // A null list makes C_GetSlotList report the number of slots. The call is also what makes the
    // module read its readers and establish a context if it has none, so many tests need it for
    // that effect and not for the number.
    CK_ULONG slotCount() {
        CK_ULONG n = 0;
        EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
        return n;
    }
    // Returns the result code and drops the data; the tests use it to ask whether the module knows
    // the slot at this moment.
    CK_RV slotInfo(CK_SLOT_ID id) {
        CK_SLOT_INFO info;
        return p11->C_GetSlotInfo(id, &info);
    }
};

TEST_F(EntryTest, TableCarriesVersion230AndSetSCContextLast) {
    EXPECT_EQ(p11->version.major, 2);
    EXPECT_EQ(p11->version.minor, 30);
    // The extra entry starts where the standard table ends, so a host that knows just
    // CK_FUNCTION_LIST can use the same pointer. A member put in the middle would shift the
    // entries after it.
    EXPECT_EQ(offsetof(VORT_FUNCTION_LIST, C_SetSCContext), sizeof(CK_FUNCTION_LIST));
    EXPECT_EQ(sizeof(VORT_FUNCTION_LIST), sizeof(CK_FUNCTION_LIST) + sizeof(CK_C_SetSCContext));
    // The last standard entry ends exactly at the end of the structure, so no padding separates it
    // from the added one.
    EXPECT_EQ(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) + sizeof(void *), sizeof(CK_FUNCTION_LIST));
    EXPECT_EQ(setSCContext(), &C_SetSCContext);
    EXPECT_EQ(p11->C_Initialize, &C_Initialize);
    EXPECT_EQ(p11->C_GetFunctionList, &C_GetFunctionList);
    EXPECT_EQ(p11->C_WaitForSlotEvent, &C_WaitForSlotEvent);

    CK_FUNCTION_LIST_PTR again = nullptr;
    EXPECT_EQ(p11->C_GetFunctionList(&again), CKR_OK);
    // The table is one shared object: asking again gives the same address, not a copy.
    EXPECT_EQ(again, p11);
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

// Calls every entry of the list; each answers rv and logs its own name,
// followed by `then` when given.
void expectEach(CK_FUNCTION_LIST_PTR p11, const std::vector<NamedEntry> &entries, CK_RV rv, const char *then,
                const char *phase) {
    for (const auto &e : entries) {
        // Cleared before each call, so the log compared below holds this entry's lines alone. For
        // C_InitPIN these are "C_InitPIN" and then the text in `then`.
        debuglog::clear();
        EXPECT_EQ(e.call(p11), rv) << e.name << " " << phase;
        std::vector<std::string> expected{e.name};
        if (then) expected.push_back(then);
        EXPECT_EQ(logTexts(), expected) << e.name << " " << phase;
    }
}

TEST_F(EntryTest, NotOfferedEntryPointsAnswerNotSupportedInEveryState) {
    ASSERT_EQ(notOffered.size(), 37u);
    const char *text = "CKR_FUNCTION_NOT_SUPPORTED";
    expectEach(p11, notOffered, CKR_FUNCTION_NOT_SUPPORTED, text, "before C_Initialize");
    expectEach(p11, endSignature, CKR_CRYPTOKI_NOT_INITIALIZED, nullptr, "before C_Initialize");
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    expectEach(p11, notOffered, CKR_FUNCTION_NOT_SUPPORTED, text, "after C_Initialize");
    expectEach(p11, endSignature, CKR_FUNCTION_NOT_SUPPORTED, text, "after C_Initialize");
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    expectEach(p11, notOffered, CKR_FUNCTION_NOT_SUPPORTED, text, "after C_Finalize");
    expectEach(p11, endSignature, CKR_CRYPTOKI_NOT_INITIALIZED, nullptr, "after C_Finalize");
}

TEST_F(EntryTest, OfferedEntryPointsNeedInitialize) {
    ASSERT_EQ(needInitialize.size(), 27u);
    expectEach(p11, needInitialize, CKR_CRYPTOKI_NOT_INITIALIZED, nullptr, "before C_Initialize");
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    expectEach(p11, needInitialize, CKR_CRYPTOKI_NOT_INITIALIZED, nullptr, "after C_Finalize");
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Establish), 0u);
}

// Host mutex callbacks that count their calls.
struct HostMutexes {
    static inline int created, destroyed, locked, unlocked;
    static void clear() { created = destroyed = locked = unlocked = 0; }
    static CK_RV create(CK_VOID_PTR_PTR m) {
        ++created;
        *m = &created;
        return CKR_OK;
    }
    static CK_RV destroy(CK_VOID_PTR) {
        ++destroyed;
        return CKR_OK;
    }
    static CK_RV lock(CK_VOID_PTR) {
        ++locked;
        return CKR_OK;
    }
    static CK_RV unlock(CK_VOID_PTR) {
        ++unlocked;
        return CKR_OK;
    }
};

TEST_F(EntryTest, InitializeArgumentsAndASecondCall) {
    int reserved = 0;
    const auto full = [] {
        CK_C_INITIALIZE_ARGS a{};
        a.CreateMutex = HostMutexes::create;
        a.DestroyMutex = HostMutexes::destroy;
        a.LockMutex = HostMutexes::lock;
        a.UnlockMutex = HostMutexes::unlock;
        return a;
    };
    CK_C_INITIALIZE_ARGS none{}, osOnly{}, withReserved{}, partial = full(), hostOnly = full(), both = full();
    osOnly.flags = CKF_OS_LOCKING_OK;
    withReserved.pReserved = &reserved;
    partial.UnlockMutex = nullptr;
    both.flags = CKF_OS_LOCKING_OK;
    const struct {
        const char *name;
        CK_C_INITIALIZE_ARGS *args;
        CK_RV rv;
        bool hostLocks;
    } cases[] = {
        {"null", nullptr, CKR_OK, false},
        {"no callbacks, no flags", &none, CKR_OK, false},
        {"OS locking", &osOnly, CKR_OK, false},
        {"reserved pointer", &withReserved, CKR_ARGUMENTS_BAD, false},
        {"three callbacks of four", &partial, CKR_ARGUMENTS_BAD, false},
        {"the host's callbacks", &hostOnly, CKR_OK, true},
        {"callbacks and OS locking", &both, CKR_OK, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostMutexes::clear();
        ASSERT_EQ(p11->C_Initialize(c.args), c.rv);
        if (c.rv != CKR_OK) {
            EXPECT_EQ(p11->C_GetInfo(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
            continue;
        }
        EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
        EXPECT_EQ(p11->C_Initialize(c.args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
        CK_INFO info;
        EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK);
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        // The host's mutexes: taken and given back by every call, each destroyed again.
        EXPECT_EQ(HostMutexes::created > 0, c.hostLocks);
        EXPECT_EQ(HostMutexes::destroyed, HostMutexes::created);
        EXPECT_EQ(HostMutexes::locked, HostMutexes::unlocked);
        EXPECT_EQ(HostMutexes::locked > 0, c.hostLocks);
    }
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Establish), 0u);
}

TEST_F(EntryTest, FinalizeWithArgumentIsRefusedAndChangesNothing) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // The slot query gives the module a context and a slot list, so there is something a wrongly
    // accepted finalise would lose.
    ASSERT_EQ(slotCount(), 4u);
    int reserved = 0;
    EXPECT_EQ(p11->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(slotInfo(0), CKR_OK);
    EXPECT_TRUE(fakepcsc::releasedContexts().empty());
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
}

// No slot query has run, so there is no context yet. Finalise must then succeed without a release
// call and still clear the initialised flag.
TEST_F(EntryTest, FinalizeRightAfterInitializeReleasesNothing) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Release), 0u);
    EXPECT_EQ(p11->C_GetInfo(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(EntryTest, FailedContextReleaseStillEndsTheLibrary) {
    fakepcsc::addReader("Reader J", card(sim::atrs::JaCarta));
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(slotCount(), 4u);
    const long context = fakepcsc::establishedContext();

    fakepcsc::failCall(fakepcsc::Call::Release, SCARD_E_INVALID_HANDLE);
    debuglog::clear();
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"C_Finalize", "Failed SCardReleaseContext"}));
    EXPECT_EQ(hSC, SCARDCONTEXT(0));
    EXPECT_EQ(VORTCardReaders, nullptr);
    EXPECT_EQ(p11->C_GetInfo(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_INFO info;
    ASSERT_EQ(p11->C_GetSlotInfo(2, &info), CKR_OK);
    EXPECT_EQ(field(info.slotDescription, 9), "Reader J ");
    const long second = fakepcsc::establishedContext();
    EXPECT_NE(second, context);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(fakepcsc::releasedContexts(), std::vector<long>{second});
}

TEST_F(EntryTest, FinalizeForgetsTheSlotsUntilTheNextCallNeedsThem) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(slotCount(), 4u);
    const long first = fakepcsc::establishedContext();
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(fakepcsc::releasedContexts(), std::vector<long>{first});
    EXPECT_EQ(VORTCardReaders, nullptr);
    EXPECT_EQ(pmszReaders, nullptr);
    EXPECT_EQ(rgReaderStates, nullptr);

    // The first call that needs the slots fills them as a slot list would.
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(slotInfo(0), CKR_OK);
    EXPECT_NE(fakepcsc::establishedContext(), first);
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Establish), 2u);
    ASSERT_EQ(slotCount(), 4u);
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Establish), 2u);
}

TEST_F(EntryTest, FinalizeEndsTheSessionsAndTheTables) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(VORT_SessionEntryCount(), 0u);
    EXPECT_EQ(sessCount, 0u);
    EXPECT_EQ(ulObjCount, 0u);
}

// C_Initialize drops a context set before it. The module then opens its own and releases that one
// alone; the host's 0x7777 stays with the host.
TEST_F(EntryTest, ContextHandedInBeforeInitializeIsForgotten) {
    const SCARDCONTEXT host = 0x7777;
    EXPECT_EQ(setSCContext()(host), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(slotCount(), 4u);
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Establish), 1u);
    const long own = fakepcsc::establishedContext();
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(fakepcsc::releasedContexts(), std::vector<long>{own});
}

TEST_F(EntryTest, ContextHandedInAfterInitializeIsUsedAndReleased) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    debuglog::clear();
    EXPECT_EQ(setSCContext()(0x1111), CKR_OK);
    // The last context set is the one in use. 0x1111 is not released here or later, so it remains
    // the host's to release.
    EXPECT_EQ(setSCContext()(0x7777), CKR_OK);  // replaces, does not release
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"C_SetSCContext", "C_SetSCContext"}));
    EXPECT_TRUE(fakepcsc::releasedContexts().empty());
    ASSERT_EQ(slotCount(), 4u);
    // The slot query uses the context it was given and opens none.
    EXPECT_EQ(fakepcsc::callCount(fakepcsc::Call::Establish), 0u);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // A context set after C_Initialize passes to the module, which releases it in C_Finalize. The
    // host must not count on it after that.
    EXPECT_EQ(fakepcsc::releasedContexts(), std::vector<long>{0x7777});
}

TEST_F(EntryTest, GetInfoReportsTheLibraryBlankPadded) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    // The interface version reported here is 2.20, while the function table itself carries 2.30.
    // The two are separate values.
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    // The name has 19 characters, and 13 blanks fill the field of 32.
    EXPECT_EQ(field(info.libraryDescription, 32), "VORT PKCS11 Library" + std::string(13, ' '));
    const std::string maker = field(info.manufacturerID, 32);
    EXPECT_EQ(maker.rfind("VORT (", 0), 0u) << maker;
    const size_t close = maker.find(')');
    ASSERT_NE(close, std::string::npos);
    // The text in the brackets may vary, so the padding is worked out from the closing one. If it
    // is at index 10, 31 - 10 = 21 blanks must follow.
    EXPECT_EQ(maker.substr(close + 1), std::string(31 - close, ' '));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 0);
    EXPECT_EQ(p11->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

// One thread is held inside C_GetSlotList (in the fake's reader listing).
// Offered entry points on other threads wait for it; the not-offered ones
// and C_GetFunctionList take no lock and answer at once.
TEST_F(EntryTest, SecondThreadWaitsForTheLock) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    std::atomic<bool> released{false};
    std::atomic<int> infoDone{0}, contextDone{0};  // 1 before the release, 2 after

    // Set before the thread starts, so that its reader listing is the call that gets held.
    fakepcsc::holdNextCall(fakepcsc::Call::ListReaders);
    std::thread first([&] {
        CK_ULONG n = 0;
        EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    });
    // From here the first thread is known to be inside C_GetSlotList with the lock taken. Starting
    // the others earlier could let one of them get the lock first.
    ASSERT_TRUE(fakepcsc::waitUntilHeld(5000));

    std::thread info([&] {
        CK_INFO i;
        EXPECT_EQ(p11->C_GetInfo(&i), CKR_OK);
        // Read after the call has returned: 1 would mean that C_GetInfo came back while the first
        // thread still had the lock.
        infoDone = released ? 2 : 1;
    });
    std::thread context([&] {
        EXPECT_EQ(setSCContext()(0x4444), CKR_OK);
        contextDone = released ? 2 : 1;
    });

    // Made on the main thread, which is also the one that ends the hold. If either call took the
    // lock, the test would hang here.
    EXPECT_EQ(p11->C_Encrypt(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(C_GetFunctionList(&list), CKR_OK);
    // Gives the two waiting threads time to reach the lock. A call that did not wait would return
    // in this time and record 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Must be set before the held call goes on. In the other order a thread could get the lock,
    // finish and read false, and a correct wait would be recorded as 1.
    released = true;
    fakepcsc::releaseHeldCall();
    // The threads use local variables by reference, so they have to end before the results are
    // read and the test returns.
    first.join();
    info.join();
    context.join();
    EXPECT_EQ(infoDone.load(), 2);
    EXPECT_EQ(contextDone.load(), 2);
}

}  // namespace
