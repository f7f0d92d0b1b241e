// Entry layer: the function table, the 69 entry points, the library state
// and the global lock. Every offered entry point logs its name, takes the
// lock, tests the initialised flag and calls its core operation.
#include "VORT_PKCS11.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "VORT_PKCS11_Debug.h"
#include "VORT_PKCS11_Lasting.h"

#ifdef _WIN32
#define VORT_EXPORT  // exported through the .def file
#else
// Marks C_GetFunctionList alone: a host looks up that one symbol and reaches the other entry
// points through the table it returns. The attribute keeps the symbol visible even in a build that
// hides symbols by default.
#define VORT_EXPORT __attribute__((visibility("default")))
#endif

// PC/SC context shared by the module; 0 stands for none. C_SetSCContext can store a handle from
// the host here, and C_Finalize releases a nonzero one.
SCARDCONTEXT hSC = 0;

namespace {

// The module's own lock, held for a whole call, card commands included. It
// serves the callers in the order they arrive (a ticket each), so a call
// waits for the calls that came before it and no longer: a thread that
// signs in a loop cannot keep the others out.
class FairLock {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(queue_);
        const uint64_t ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(queue_);
            ++serving_;
        }
        turn_.notify_all();
    }
    // fork: the forking thread, holding the lock, holds its queue across
    // fork too, so the child finds the counters whole.
    void holdQueue() { queue_.lock(); }
    void releaseQueue() { queue_.unlock(); }
    // In the child, which has one thread: the waiters went with the parent's
    // threads, and their condition variable's state with them.
    void afterForkChild() {
        new (&turn_) std::condition_variable;
        next_ = serving_ = 0;
        queue_.unlock();
    }

private:
    std::mutex queue_;  // guards the two counters only, never held across a call
    std::condition_variable turn_;
    uint64_t next_ = 0;     // the next ticket handed out
    uint64_t serving_ = 0;  // the ticket that holds the lock
};

// Library state: the initialised flag and the one lock. The lock is the
// module's own fair lock, or the host's mutex when it hands in mutex
// callbacks without CKF_OS_LOCKING_OK (its order is the host's matter).
struct LibraryState {
    uint8_t initialized = 0;
    FairLock own;
    CK_C_INITIALIZE_ARGS host{};
    // Read before the lock is taken (which lock to take), so atomic: a
    // C_Finalize may clear it while other threads' calls come in.
    std::atomic<void *> hostMutex{nullptr};
};
VORT_Lasting<LibraryState> libraryState;
LibraryState &PKCS11C = *libraryState;

// The library's lock: the host's mutex when there is one, else its own.
void lockLibrary(void *hostMutex) {
    if (hostMutex)
        PKCS11C.host.LockMutex(hostMutex);
    else
        PKCS11C.own.lock();
}
void unlockLibrary(void *hostMutex) {
    if (hostMutex)
        PKCS11C.host.UnlockMutex(hostMutex);
    else
        PKCS11C.own.unlock();
}

struct Locked {
    Locked() : hostMutex(PKCS11C.hostMutex) { lockLibrary(hostMutex); }
    ~Locked() { unlockLibrary(hostMutex); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    void *hostMutex;  // the lock taken, even if C_Initialize or C_Finalize changes it
};

// Runs work under the lock. Nothing may leave an entry point as an
// exception: the host is C.
template <class Work>
CK_RV underLock(Work work) noexcept {
    try {
        // Constructed inside the try so that a std::system_error from locking also becomes a
        // return code. Unwinding unlocks before a catch block runs, so neither error return leaves
        // the mutex held.
        Locked locked;
        return work();
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Lock, initialised test, core operation, the end of the call (its PC/SC
// transactions, what it found gone), unlock.
template <class Work>
CK_RV offered(const char *name, Work work) noexcept {
    VORT_PKCS11_Debug(name);
    return underLock([&]() -> CK_RV {
        if (!PKCS11C.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
        CK_RV rv;
        try {
            rv = work();
        } catch (const std::bad_alloc &) {
            rv = CKR_HOST_MEMORY;
        }
        rv = VORT_EndCall(rv);
        // Nothing holds a closed session's entry past the call.
        VORT_ReleaseClosedSessions();
        return rv;
    });
}

// Forgets the library's state. Without a reachable service (a forked child
// shares the parent's connections) nothing is sent to PC/SC.
void endLibrary(bool reachable) {
    if (reachable && hSC && SCardReleaseContext(hSC) != SCARD_S_SUCCESS)
        VORT_PKCS11_Debug("Failed SCardReleaseContext");
    if (!reachable) hSC = 0;
    VORT_FreeSessions(reachable);
    VORT_FreeTokens();
    VORT_FreeSlots();
    hSC = 0;
    PKCS11C.initialized = 0;
}

#ifndef _WIN32
// fork: the child starts with the library not initialised. The lock is
// held across fork, so the state the child drops is whole and the child's
// lock is free.
void beforeFork() {
    lockLibrary(PKCS11C.hostMutex);
    if (!PKCS11C.hostMutex) PKCS11C.own.holdQueue();
}
void afterForkParent() {
    if (!PKCS11C.hostMutex) PKCS11C.own.releaseQueue();
    unlockLibrary(PKCS11C.hostMutex);
}
void afterForkChild() {
    // The host's mutex belongs to the parent's threads: the child takes the module's own.
    if (PKCS11C.hostMutex)
        PKCS11C.hostMutex = nullptr;
    else
        PKCS11C.own.afterForkChild();
    if (PKCS11C.initialized) endLibrary(false);
}
#endif

void registerForkHandlers() {
#ifndef _WIN32
    static const bool registered = pthread_atfork(beforeFork, afterForkParent, afterForkChild) == 0;
    (void)registered;
#endif
}

// Takes no lock and does not look at the initialised flag, so the answer is the same before
// C_Initialize and after C_Finalize.
CK_RV notSupported(const char *name) {
    VORT_PKCS11_Debug(name);
    VORT_PKCS11_Debug("CKR_FUNCTION_NOT_SUPPORTED");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Fills a fixed-width PKCS#11 text field, which is padded with spaces and has no terminating zero.
// Both texts of C_GetInfo have 19 characters, so in their 32-byte fields 13 spaces follow; a
// longer text would be cut at size.
void blankPadded(unsigned char *field, size_t size, const char *text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- own work

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    VORT_PKCS11_Debug("C_Initialize");
    registerForkHandlers();
    CK_C_INITIALIZE_ARGS args{};
    if (pInitArgs) {
        args = *static_cast<CK_C_INITIALIZE_ARGS *>(pInitArgs);
        if (args.pReserved) return CKR_ARGUMENTS_BAD;
        const int given = !!args.CreateMutex + !!args.DestroyMutex + !!args.LockMutex + !!args.UnlockMutex;
        if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    }
    // The host's callbacks are used only where the host does not allow the OS's.
    const bool useHost = args.CreateMutex && !(args.flags & CKF_OS_LOCKING_OK);
    void *hostMutex = nullptr;
    if (useHost) {
        const CK_RV rv = args.CreateMutex(&hostMutex);
        if (rv != CKR_OK) return rv;
    }
    const CK_RV rv = underLock([&]() -> CK_RV {
        if (PKCS11C.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        PKCS11C.initialized = 1;
        hSC = 0;
        oiFlags |= 1;
        PKCS11C.host = args;
        PKCS11C.hostMutex = hostMutex;
        return CKR_OK;
    });
    if (rv != CKR_OK && hostMutex) args.DestroyMutex(hostMutex);
    return rv;
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    void *hostMutex = nullptr;
    const CK_RV rv = offered("C_Finalize", [&]() -> CK_RV {
        if (pReserved) return CKR_ARGUMENTS_BAD;
        // The library's state ends whatever PC/SC answers.
        VORT_EndCall(CKR_OK);
        endLibrary(true);
        hostMutex = PKCS11C.hostMutex;
        PKCS11C.hostMutex = nullptr;
        return CKR_OK;
    });
    if (hostMutex) PKCS11C.host.DestroyMutex(hostMutex);
    return rv;
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return offered("C_GetInfo", [&]() -> CK_RV {
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        pInfo->cryptokiVersion = {2, 20};
        blankPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "VORT (vort.example)");
        pInfo->flags = 0;
        blankPadded(pInfo->libraryDescription, sizeof pInfo->libraryDescription,
                    "VORT PKCS11 Library");
        pInfo->libraryVersion = {1, 0};
        return CKR_OK;
    });
}

VORT_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    // Sets up the debug output before this call's first log line. Neither the lock nor the flag is
    // used: a host needs the table before it can call C_Initialize through it.
    VORT_PKCS11_InitDebug();
    VORT_PKCS11_Debug("C_GetFunctionList");
    if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &functions.std;
    // The host receives a pointer to the module's static table and must not free it. std is the
    // first member of VORT_FUNCTION_LIST, so the same address also leads a host that knows the
    // larger struct to C_SetSCContext.
    return CKR_OK;
}

// Vendor addition, reached through the pointer after the standard list. It works without the
// initialised test. The handle passes into the module's ownership, since C_Finalize calls
// SCardReleaseContext on it.
CK_RV C_SetSCContext(SCARDCONTEXT hContext) {
    VORT_PKCS11_Debug("C_SetSCContext");
    return underLock([&]() -> CK_RV {
        hSC = hContext;
        return CKR_OK;
    });
}

// ---------------------------------------------------------------- offered wrappers

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    return offered("C_GetSlotList", [&] { return VORT_GetSlotList(tokenPresent, pSlotList, pulCount); });
}
CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return offered("C_GetSlotInfo", [&] { return VORT_GetSlotInfo(slotID, pInfo); });
}
CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return offered("C_GetTokenInfo", [&] { return VORT_GetTokenInfo(slotID, pInfo); });
}
CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
    return offered("C_GetMechanismList",
                   [&] { return VORT_GetMechanismList(slotID, pMechanismList, pulCount); });
}
CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    return offered("C_GetMechanismInfo", [&] { return VORT_GetMechanismInfo(slotID, type, pInfo); });
}
CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return offered("C_SetPIN",
                   [&] { return VORT_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}
CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
    return offered("C_OpenSession",
                   [&] { return VORT_OpenSession(slotID, flags, pApplication, Notify, phSession); });
}
CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return offered("C_CloseSession", [&] { return VORT_CloseSession(hSession); });
}
CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return offered("C_CloseAllSessions", [&] { return VORT_CloseAllSessions(slotID); });
}
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return offered("C_GetSessionInfo", [&] { return VORT_GetSessionInfo(hSession, pInfo); });
}
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
    return offered("C_Login", [&] { return VORT_Login(hSession, userType, pPin, ulPinLen); });
}
CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return offered("C_Logout", [&] { return VORT_Logout(hSession); });
}
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
    return offered("C_CreateObject",
                   [&] { return VORT_CreateObject(hSession, pTemplate, ulCount, phObject); });
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return offered("C_DestroyObject", [&] { return VORT_DestroyObject(hSession, hObject); });
}
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return offered("C_GetAttributeValue",
                   [&] { return VORT_GetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return offered("C_FindObjectsInit",
                   [&] { return VORT_FindObjectsInit(hSession, pTemplate, ulCount); });
}
CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    return offered("C_FindObjects", [&] {
        return VORT_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
    });
}
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return offered("C_FindObjectsFinal", [&] { return VORT_FindObjectsFinal(hSession); });
}
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return offered("C_SignInit", [&] { return VORT_SignInit(hSession, pMechanism, hKey); });
}
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return offered("C_Sign", [&] {
        return VORT_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    });
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    return offered("C_GenerateKeyPair", [&] {
        return VORT_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate,
                                    ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                    ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    });
}
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    return offered("C_SeedRandom", [&] { return VORT_SeedRandom(hSession, pSeed, ulSeedLen); });
}
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    return offered("C_GenerateRandom",
                   [&] { return VORT_GenerateRandom(hSession, pRandomData, ulRandomLen); });
}

// Legacy calls of parallel functions: no function runs in parallel.
static CK_RV notParallel(const char *name, CK_SESSION_HANDLE hSession) {
    return offered(name, [&] {
        // The log text names the operation without its "C_".
        return VORT_CallSession(hSession, name + 2) ? CKR_FUNCTION_NOT_PARALLEL : CKR_SESSION_HANDLE_INVALID;
    });
}
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) { return notParallel("C_GetFunctionStatus", hSession); }
CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) { return notParallel("C_CancelFunction", hSession); }

// Multi-part signing is not offered; as any failed part of a signature,
// trying it ends the session's pending one.
static CK_RV endsSignature(const char *name, CK_SESSION_HANDLE hSession) {
    const CK_RV rv = offered(name, [&] {
        if (VORT_SESSION *s = VORT_SessionEntry(hSession)) s->bSignActive = CK_FALSE;
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
    if (rv == CKR_FUNCTION_NOT_SUPPORTED) VORT_PKCS11_Debug("CKR_FUNCTION_NOT_SUPPORTED");
    return rv;
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return endsSignature("C_SignUpdate", hSession);
}
CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return endsSignature("C_SignFinal", hSession);
}

// ---------------------------------------------------------------- not offered

#define VORT_NOT_OFFERED(name, ...) \
    CK_RV name(__VA_ARGS__) { return notSupported(#name); }

VORT_NOT_OFFERED(C_InitToken, CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
VORT_NOT_OFFERED(C_InitPIN, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG)
VORT_NOT_OFFERED(C_GetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
VORT_NOT_OFFERED(C_SetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                 CK_OBJECT_HANDLE)
VORT_NOT_OFFERED(C_CopyObject, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                 CK_OBJECT_HANDLE_PTR)
VORT_NOT_OFFERED(C_GetObjectSize, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
VORT_NOT_OFFERED(C_SetAttributeValue, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
VORT_NOT_OFFERED(C_EncryptInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VORT_NOT_OFFERED(C_Encrypt, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VORT_NOT_OFFERED(C_EncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
VORT_NOT_OFFERED(C_EncryptFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
VORT_NOT_OFFERED(C_DecryptInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VORT_NOT_OFFERED(C_Decrypt, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VORT_NOT_OFFERED(C_DecryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
VORT_NOT_OFFERED(C_DecryptFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
VORT_NOT_OFFERED(C_DigestInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR)
VORT_NOT_OFFERED(C_Digest, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VORT_NOT_OFFERED(C_DigestUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
VORT_NOT_OFFERED(C_DigestKey, CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
VORT_NOT_OFFERED(C_DigestFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
VORT_NOT_OFFERED(C_SignRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VORT_NOT_OFFERED(C_SignRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
VORT_NOT_OFFERED(C_VerifyInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VORT_NOT_OFFERED(C_Verify, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG)
VORT_NOT_OFFERED(C_VerifyUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
VORT_NOT_OFFERED(C_VerifyFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
VORT_NOT_OFFERED(C_VerifyRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
VORT_NOT_OFFERED(C_VerifyRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
VORT_NOT_OFFERED(C_DigestEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
VORT_NOT_OFFERED(C_DecryptDigestUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
VORT_NOT_OFFERED(C_SignEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
VORT_NOT_OFFERED(C_DecryptVerifyUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                 CK_ULONG_PTR)
VORT_NOT_OFFERED(C_GenerateKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                 CK_OBJECT_HANDLE_PTR)
VORT_NOT_OFFERED(C_WrapKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                 CK_BYTE_PTR, CK_ULONG_PTR)
VORT_NOT_OFFERED(C_UnwrapKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                 CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
VORT_NOT_OFFERED(C_DeriveKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                 CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
VORT_NOT_OFFERED(C_WaitForSlotEvent, CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR)

}  // extern "C"

// ---------------------------------------------------------------- the table

VORT_FUNCTION_LIST functions = {
    {
        .version = {2, 30},
        .C_Initialize = C_Initialize,
        .C_Finalize = C_Finalize,
        .C_GetInfo = C_GetInfo,
        .C_GetFunctionList = C_GetFunctionList,
        .C_GetSlotList = C_GetSlotList,
        .C_GetSlotInfo = C_GetSlotInfo,
        .C_GetTokenInfo = C_GetTokenInfo,
        .C_GetMechanismList = C_GetMechanismList,
        .C_GetMechanismInfo = C_GetMechanismInfo,
        .C_InitToken = C_InitToken,
        .C_InitPIN = C_InitPIN,
        .C_SetPIN = C_SetPIN,
        .C_OpenSession = C_OpenSession,
        .C_CloseSession = C_CloseSession,
        .C_CloseAllSessions = C_CloseAllSessions,
        .C_GetSessionInfo = C_GetSessionInfo,
        .C_GetOperationState = C_GetOperationState,
        .C_SetOperationState = C_SetOperationState,
        .C_Login = C_Login,
        .C_Logout = C_Logout,
        .C_CreateObject = C_CreateObject,
        .C_CopyObject = C_CopyObject,
        .C_DestroyObject = C_DestroyObject,
        .C_GetObjectSize = C_GetObjectSize,
        .C_GetAttributeValue = C_GetAttributeValue,
        .C_SetAttributeValue = C_SetAttributeValue,
        .C_FindObjectsInit = C_FindObjectsInit,
        .C_FindObjects = C_FindObjects,
        .C_FindObjectsFinal = C_FindObjectsFinal,
        .C_EncryptInit = C_EncryptInit,
        .C_Encrypt = C_Encrypt,
        .C_EncryptUpdate = C_EncryptUpdate,
        .C_EncryptFinal = C_EncryptFinal,
        .C_DecryptInit = C_DecryptInit,
        .C_Decrypt = C_Decrypt,
        .C_DecryptUpdate = C_DecryptUpdate,
        .C_DecryptFinal = C_DecryptFinal,
        .C_DigestInit = C_DigestInit,
        .C_Digest = C_Digest,
        .C_DigestUpdate = C_DigestUpdate,
        .C_DigestKey = C_DigestKey,
        .C_DigestFinal = C_DigestFinal,
        .C_SignInit = C_SignInit,
        .C_Sign = C_Sign,
        .C_SignUpdate = C_SignUpdate,
        .C_SignFinal = C_SignFinal,
        .C_SignRecoverInit = C_SignRecoverInit,
        .C_SignRecover = C_SignRecover,
        .C_VerifyInit = C_VerifyInit,
        .C_Verify = C_Verify,
        .C_VerifyUpdate = C_VerifyUpdate,
        .C_VerifyFinal = C_VerifyFinal,
        .C_VerifyRecoverInit = C_VerifyRecoverInit,
        .C_VerifyRecover = C_VerifyRecover,
        .C_DigestEncryptUpdate = C_DigestEncryptUpdate,
        .C_DecryptDigestUpdate = C_DecryptDigestUpdate,
        .C_SignEncryptUpdate = C_SignEncryptUpdate,
        .C_DecryptVerifyUpdate = C_DecryptVerifyUpdate,
        .C_GenerateKey = C_GenerateKey,
        .C_GenerateKeyPair = C_GenerateKeyPair,
        .C_WrapKey = C_WrapKey,
        .C_UnwrapKey = C_UnwrapKey,
        .C_DeriveKey = C_DeriveKey,
        .C_SeedRandom = C_SeedRandom,
        .C_GenerateRandom = C_GenerateRandom,
        .C_GetFunctionStatus = C_GetFunctionStatus,
        .C_CancelFunction = C_CancelFunction,
        .C_WaitForSlotEvent = C_WaitForSlotEvent,
    },
    C_SetSCContext,
};

#ifdef _WIN32
// The library entry point reports success and does nothing else.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
