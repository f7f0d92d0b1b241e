// Sessions and login. Handles run 1, 2, 3, ... and are never reused: a
// closed session keeps its entry with the open flag cleared.
#include <cstdlib>
#include <cstring>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

// Keeps the session table and takes each entry through opening, login, logout and closing.
// VORT_OpenSession connects to the card in a slot, adds an entry and has the object table read;
// later calls find the entry by its handle, test it and, where the card is needed, load the driver
// of its token family first. The table is one block that can move when it grows, so a handle
// outlives an entry pointer. The slot table must be filled before the first open, since slot
// numbers are refused until then.
VORT_SESSION *VORTSessions = nullptr;
// Highest handle given out, counting closed sessions too.
CK_ULONG sessCount = 0;

namespace {

CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

// The state is derived from the flags given at opening, so a logout brings back exactly the state
// the session started with.
CK_STATE publicState(const VORT_SESSION &s) {
    return (s.flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

CK_STATE userState(const VORT_SESSION &s) {
    return (s.flags & CKF_RW_SESSION) ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
}

// Adds the entry of the next handle, zero-filled; null when out of memory.
VORT_SESSION *addEntry() {
    // Entry 0 stays unused so that a handle is its own index. The first open has sessCount 0,
    // takes handle 1 and allocates two records; the second takes handle 2 and allocates three.
    const CK_ULONG handle = sessCount + 1;
    auto *grown = static_cast<VORT_SESSION *>(
        std::realloc(VORTSessions, (size_t(handle) + 1) * sizeof(VORT_SESSION)));
    // A failed realloc leaves the old block valid, and neither the pointer nor the count has
    // changed yet, so existing sessions carry on.
    if (!grown) return nullptr;
    // On the first allocation the unused entry 0 holds garbage. The test has to come before
    // VORTSessions is assigned, since afterwards the pointer is no longer null.
    if (!VORTSessions) std::memset(&grown[0], 0, sizeof(VORT_SESSION));
    VORTSessions = grown;
    std::memset(&VORTSessions[handle], 0, sizeof(VORT_SESSION));
    sessCount = handle;
    VORTSessions[handle].hSession = handle;
    return &VORTSessions[handle];
}

}  // namespace

// Closed sessions are found as well, so callers test bOpen themselves. The pointer holds until the
// next VORT_OpenSession or VORT_FreeSessions.
VORT_SESSION *VORT_SessionEntry(CK_SESSION_HANDLE hSession) {
    if (!VORTSessions || hSession == 0 || hSession > sessCount) return nullptr;
    return &VORTSessions[hSession];
}

// Tells what the last slot refresh recorded; the card is not asked.
bool VORT_SessionTokenPresent(const VORT_SESSION &session) {
    return VORT_SlotTokenType(session.slotID) != TOKEN_TYPE_NONE;
}

// Has to run before a call through stVORTTokens, which holds one family at a time. With the right
// family already loaded it does nothing.
void VORT_LoadSessionFamily(const VORT_SESSION &session) {
    if (stVORTTokens.tokenType != session.tokenType) fVORTTokensInit(&stVORTTokens, session.tokenType);
}

CK_RV VORT_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                       CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    if (!(flags & CKF_SERIAL_SESSION))
        return answer("OpenSession CKR_SESSION_PARALLEL_NOT_SUPPORTED", CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    if (!VORTCardReaders || slotID >= rCount)
        return answer("OpenSession CKR_SLOT_ID_INVALID", CKR_SLOT_ID_INVALID);
    // Kept in the entry later, so the session remembers its family even when the slot table is
    // rebuilt.
    const uint8_t tokenType = VORT_SlotTokenType(slotID);
    VORT_PKCS11_DebugD("OpenSession TokenID = ", 1, tokenType);
    if (tokenType == TOKEN_TYPE_NONE)
        return answer("OpenSession CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT);
    if (!phSession) return CKR_ARGUMENTS_BAD;

    SCARDHANDLE hCard = 0;
    DWORD protocol = 0;
    // Shared mode lets several sessions connect to the same card. Both protocols are offered, and
    // the one agreed on comes back in protocol.
    const LONG rc = VORT_SCardConnect(hSC, VORTCardReaders[slotID].szReader, SCARD_SHARE_SHARED,
                                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &hCard, &protocol);
    if (rc != SCARD_S_SUCCESS) {
        VORT_PKCS11_DebugD("OpenSession CKR_DEVICE_ERROR SCardConnect err: ", 1, CK_ULONG(rc));
        return CKR_DEVICE_ERROR;
    }
    VORT_SESSION *s = addEntry();
    if (!s) {
        // No entry owns the connection yet, so it is ended here.
        SCardDisconnect(hCard, SCARD_LEAVE_CARD);
        return answer("OpenSession CKR_HOST_MEMORY", CKR_HOST_MEMORY);
    }
    s->bOpen = CK_TRUE;
    s->slotID = slotID;
    s->flags = flags;
    s->pApplication = pApplication;
    s->Notify = Notify;
    s->state = publicState(*s);
    s->hCard = hCard;
    s->dwActiveProtocol = protocol;
    // Only T=0 and T=1 were offered, so anything other than T=0 is T=1.
    s->pioSendPci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    // Distinct from LOGIN_STATE_LOGGED_OUT: this one means that no login has succeeded yet, and
    // VORT_Logout answers CKR_USER_NOT_LOGGED_IN for it.
    s->loginState = LOGIN_STATE_INITIAL;
    s->tokenType = tokenType;
    const CK_SESSION_HANDLE handle = s->hSession;
    *phSession = handle;

    VORT_LoadSessionFamily(*s);
    // Reads the card only if the table is stale or belongs to another slot. Enumeration codes
    // other than the two tested below leave the session open.
    const CK_RV r = VORTObjectsInit(handle, tokenType);
    if (r == OBJINIT_NO_MEMORY || r == OBJINIT_CARD_ERROR) {
        // Looked up by handle again after the driver has run. The entry is closed but not removed,
        // so its number stays used and the next session gets a higher one.
        s = &VORTSessions[handle];
        SCardDisconnect(s->hCard, SCARD_LEAVE_CARD);
        s->bOpen = CK_FALSE;
        return r == OBJINIT_NO_MEMORY ? CKR_TOKEN_NOT_RECOGNIZED : CKR_FUNCTION_FAILED;
    }
    VORT_PKCS11_DebugD("OpenSession Session number=", 1, handle);
    VORT_PKCS11_Debug("OpenSession CKR_OK");
    return CKR_OK;
}

CK_RV VORT_CloseSession(CK_SESSION_HANDLE hSession) {
    VORT_PKCS11_DebugD("CloseSession Session number=", 1, hSession);
    VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return answer("CloseSession CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID);
    if (!s->bOpen) return answer("CloseSession CKR_SESSION_CLOSED", CKR_SESSION_CLOSED);
    // A failed logout does not stop the closing. A session that was never logged in takes this
    // path with CKR_USER_NOT_LOGGED_IN.
    const CK_RV r = VORT_Logout(hSession);
    if (r != CKR_OK) {
        VORT_PKCS11_DebugD("CloseSession Logout error: ", 1, r);
        VORT_PKCS11_Debug("CloseSession Continue.");
    }
    // bOpen is still set on this return, so the caller can try to close the session again.
    if (SCardDisconnect(s->hCard, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS)
        return answer("CloseSession CKR_DEVICE_ERROR", CKR_DEVICE_ERROR);
    s->bOpen = CK_FALSE;
    VORT_PKCS11_Debug("CloseSession CKR_OK");
    return CKR_OK;
}

CK_RV VORT_CloseAllSessions(CK_SLOT_ID slotID) {
    if (!VORTCardReaders || slotID >= rCount)
        return answer("CloseAllSessions CKR_SLOT_ID_INVALID", CKR_SLOT_ID_INVALID);
    for (CK_SESSION_HANDLE h = 1; h <= sessCount; ++h) {
        if (VORTSessions[h].slotID != slotID) continue;
        const CK_RV r = VORT_CloseSession(h);
        // Sessions closed earlier keep their slot number and are met again here, so their code is
        // passed over. Any other error ends the loop and leaves the sessions with higher handles
        // as they were.
        if (r != CKR_OK && r != CKR_SESSION_CLOSED) {
            VORT_PKCS11_DebugD("CloseAllSessions Session number=", 1, h);
            VORT_PKCS11_DebugD("CloseAllSessions error", 1, r);
            return r;
        }
    }
    VORT_PKCS11_Debug("CloseAllSessions CKR_OK");
    return CKR_OK;
}

CK_RV VORT_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                 CK_ULONG ulPinLen) {
    if (hSession == 0)
        VORT_PKCS11_Debug("Login hSession is NULL!");
    else
        VORT_PKCS11_DebugD("Login hSession=", 1, hSession);
    VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return answer("Login CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID);
    if (!s->bOpen) return answer("Login CKR_SESSION_CLOSED", CKR_SESSION_CLOSED);
    if (s->loginState == LOGIN_STATE_LOGGED_IN)
        return answer("Login CKR_USER_ALREADY_LOGGED_IN", CKR_USER_ALREADY_LOGGED_IN);
    if (userType != CKU_USER || !pPin || ulPinLen == 0)
        return answer("Login CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    if (!VORT_SessionTokenPresent(*s)) return answer("Login CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT);
    VORT_LoadSessionFamily(*s);
    // The driver receives the user type one higher: CKU_USER is 1 and goes in as 2.
    const CK_RV r = stVORTTokens.fLogin(&stVORTTokens, hSession, userType + 1, pPin, ulPinLen);
    if (r != 0) {
        VORT_PKCS11_DebugD("Login APDU error", 1, r);
        // The driver's code is returned as it is, whereas VORT_Logout replaces it with
        // CKR_FUNCTION_FAILED.
        return r;
    }
    s = VORT_SessionEntry(hSession);
    // Login state, user type and session state change together, after the driver has accepted the
    // PIN. The entries of other sessions are not touched.
    s->loginState = LOGIN_STATE_LOGGED_IN;
    s->userType = userType;
    s->state = userState(*s);
    VORT_PKCS11_Debug("Login CKR_OK");
    return CKR_OK;
}

CK_RV VORT_Logout(CK_SESSION_HANDLE hSession) {
    VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return answer("Logout CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID);
    // Tested before bOpen, so a closed session that never logged in answers CKR_USER_NOT_LOGGED_IN
    // and not CKR_SESSION_CLOSED.
    if (s->loginState == LOGIN_STATE_INITIAL)
        return answer("Logout CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    if (!s->bOpen) return answer("Logout CKR_SESSION_CLOSED", CKR_SESSION_CLOSED);
    VORT_LoadSessionFamily(*s);
    const CK_RV r = stVORTTokens.fLogout(&stVORTTokens, hSession);
    if (r != 0) {
        VORT_PKCS11_DebugD("Logout APDU error", 1, r);
        return CKR_FUNCTION_FAILED;
    }
    s = VORT_SessionEntry(hSession);
    s->loginState = LOGIN_STATE_LOGGED_OUT;
    s->state = publicState(*s);
    VORT_PKCS11_Debug("Logout CKR_OK");
    return CKR_OK;
}

CK_RV VORT_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    VORT_PKCS11_DebugD("GetSessionInfo hSession=", 1, hSession);
    if (!pInfo) return answer("GetSessionInfo CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return answer("GetSessionInfo CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID);
    if (!s->bOpen) return answer("GetSessionInfo CKR_SESSION_CLOSED", CKR_SESSION_CLOSED);
    if (!VORT_SessionTokenPresent(*s)) return answer("GetSessionInfo CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED);
    pInfo->slotID = s->slotID;
    pInfo->state = s->state;
    pInfo->flags = s->flags;
    pInfo->ulDeviceError = s->ulDeviceError;
    // The error of the last card exchange is reported once: reading it resets it, so a second call
    // gives 0 unless another exchange has failed in between.
    s->ulDeviceError = 0;
    VORT_PKCS11_Debug("GetSessionInfo CKR_OK");
    return CKR_OK;
}

// Needs an open session but no login.
CK_RV VORT_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!s->bOpen) return CKR_SESSION_CLOSED;
    if (!pRandomData || ulRandomLen == 0) return CKR_ARGUMENTS_BAD;
    VORT_LoadSessionFamily(*s);
    const CK_RV r = stVORTTokens.fGenerateRandom(&stVORTTokens, hSession, pRandomData, ulRandomLen);
    if (r != 0) return r;
    VORT_PKCS11_Debug("GenerateRandom CKR_OK");
    return CKR_OK;
}

CK_RV VORT_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!s->bOpen) return CKR_SESSION_CLOSED;
    // Depends on how the session was opened, not on its login state; the old PIN goes to the
    // driver along with the new one.
    if (!(s->flags & CKF_RW_SESSION)) return answer("SetPIN CKR_SESSION_READ_ONLY", CKR_SESSION_READ_ONLY);
    if (!pOldPin || ulOldLen == 0 || !pNewPin || ulNewLen == 0)
        return answer("SetPIN CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    if (!VORT_SessionTokenPresent(*s)) return answer("SetPIN CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT);
    VORT_LoadSessionFamily(*s);
    return stVORTTokens.fSetPin(&stVORTTokens, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

// Releases the table alone. Cards are disconnected by VORT_CloseSession, which therefore has to
// run first. Afterwards handles start from 1 again.
void VORT_FreeSessions() {
    std::free(VORTSessions);
    VORTSessions = nullptr;
    sessCount = 0;
}
