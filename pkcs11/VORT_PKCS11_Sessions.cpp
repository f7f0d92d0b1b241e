// Sessions and login. Handles run 1, 2, 3, ... and are never reused while
// the library is initialised. The table holds the open sessions only: a
// closed session's entry is freed when the call that closed it ends, so
// nothing a call holds goes away under it. Login belongs to the
// application and token: every session of the token shares it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <vector>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"
#include "VORT_PKCS11_Lasting.h"

// Highest handle given out, counting closed sessions too.
CK_ULONG sessCount = 0;

namespace {

// Random bytes one card command returns at most.
constexpr CK_ULONG RANDOM_PER_COMMAND = 256;

CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

// The sessions by handle, in ascending order: the open ones, and those
// closed during the running call. A node keeps its place while others come
// and go, so an entry's address holds for the call.
std::map<CK_SESSION_HANDLE, VORT_SESSION> &table() {
    static VORT_Lasting<std::map<CK_SESSION_HANDLE, VORT_SESSION>> sessions;
    return *sessions;
}
// Handles closed during the running call, freed when it ends.
std::vector<CK_SESSION_HANDLE> &closedInCall() {
    static VORT_Lasting<std::vector<CK_SESSION_HANDLE>> closed;
    return *closed;
}
// Entry 0: the module's own connection, open only inside one call.
VORT_SESSION ownConnection{};

// Ends the session's operations and its connection; the entry stays,
// closed, until the call ends.
void closeEntry(VORT_SESSION &s, bool cardReachable) {
    VORT_EndSessionSearch(s);
    s.bSignActive = CK_FALSE;
    if (s.bInTransaction && cardReachable) SCardEndTransaction(s.hCard, SCARD_LEAVE_CARD);
    s.bInTransaction = CK_FALSE;
    if (cardReachable && SCardDisconnect(s.hCard, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS)
        VORT_PKCS11_Debug("CloseSession SCardDisconnect failed");
    s.bOpen = CK_FALSE;
    s.hCard = 0;
    if (s.hSession != 0) closedInCall().push_back(s.hSession);
}

// After the last session of a token closed: pcscd may power the card down.
void lastSessionClosed(CK_SLOT_ID slotID) {
    if (VORT_TokenSessionCount(slotID, false) != 0) return;
    VORT_Token(slotID).appletSelected = false;
    VORT_SetTokenLogin(slotID, false, CKU_USER);
}

// A shared connection to the card in the slot's reader, either protocol.
LONG connectCard(CK_SLOT_ID slotID, SCARDHANDLE *hCard, DWORD *protocol) {
    return VORT_SCardConnect(hSC, VORTCardReaders[slotID].szReader, SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, hCard, protocol);
}

// An open entry on that connection, public until the token's login says otherwise.
void attach(VORT_SESSION &s, CK_SLOT_ID slotID, SCARDHANDLE hCard, DWORD protocol) {
    s.bOpen = CK_TRUE;
    s.slotID = slotID;
    s.hCard = hCard;
    VORT_SetProtocol(s, protocol);
    s.tokenType = VORT_SlotTokenType(slotID);
    s.loginState = LOGIN_STATE_INITIAL;
}

}  // namespace

CK_STATE VORT_SessionState(const VORT_SESSION &s, bool loggedIn) {
    const bool rw = (s.flags & CKF_RW_SESSION) != 0;
    if (loggedIn) return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

void VORT_SetProtocol(VORT_SESSION &s, DWORD protocol) {
    s.dwActiveProtocol = protocol;
    s.pioSendPci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
}

VORT_SESSION *VORT_NewSessionEntry() {
    // Handles are never reused: with every number issued there is none left.
    if (sessCount == std::numeric_limits<CK_ULONG>::max()) return nullptr;
    const CK_SESSION_HANDLE handle = sessCount + 1;
    VORT_SESSION &s = table()[handle];
    std::memset(&s, 0, sizeof s);
    s.hSession = handle;
    sessCount = handle;
    return &s;
}

VORT_SESSION *VORT_SessionEntry(CK_SESSION_HANDLE hSession) {
    // Entry 0 is the module's own connection, open only inside one call.
    if (hSession == 0) return ownConnection.bOpen ? &ownConnection : nullptr;
    auto &sessions = table();
    const auto it = sessions.find(hSession);
    return it == sessions.end() ? nullptr : &it->second;
}

CK_ULONG VORT_SessionEntryCount() { return CK_ULONG(table().size()); }

void VORT_ForEachOpenSession(const std::function<void(VORT_SESSION &)> &visit) {
    for (auto &[handle, s] : table())
        if (s.bOpen) visit(s);
}

void VORT_ReleaseClosedSessions() {
    auto &sessions = table();
    for (const CK_SESSION_HANDLE h : closedInCall()) {
        const auto it = sessions.find(h);
        if (it != sessions.end() && !it->second.bOpen) sessions.erase(it);
    }
    closedInCall().clear();
}

bool VORT_OpenOwnConnection(CK_SLOT_ID slotID) {
    SCARDHANDLE hCard = 0;
    DWORD protocol = 0;
    if (const LONG rc = connectCard(slotID, &hCard, &protocol)) {
        VORT_NoteContextResult(rc);
        return false;
    }
    std::memset(&ownConnection, 0, sizeof ownConnection);
    attach(ownConnection, slotID, hCard, protocol);
    return true;
}

void VORT_CloseOwnConnection() {
    if (!ownConnection.bOpen) return;
    const CK_SLOT_ID slotID = ownConnection.slotID;
    closeEntry(ownConnection, hSC != 0);
    lastSessionClosed(slotID);
}

VORT_SESSION *VORT_CallSession(CK_SESSION_HANDLE hSession, const char *op) {
    VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (s && s->bOpen) return s;
    char text[64];
    std::snprintf(text, sizeof text, "%s CKR_SESSION_HANDLE_INVALID", op);
    VORT_PKCS11_Debug(text);
    return nullptr;
}

// Tells what the last slot refresh recorded; the card is not asked.
bool VORT_SessionTokenPresent(const VORT_SESSION &session) {
    return VORT_SlotTokenType(session.slotID) != TOKEN_TYPE_NONE;
}

void VORT_LoadSessionFamily(const VORT_SESSION &session) {
    VORT_UseToken(session.slotID);
    if (stVORTTokens.tokenType != session.tokenType) fVORTTokensInit(&stVORTTokens, session.tokenType);
}

CK_RV VORT_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                       CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    if (!(flags & CKF_SERIAL_SESSION))
        return answer("OpenSession CKR_SESSION_PARALLEL_NOT_SUPPORTED", CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    VORT_EnsureSlots();
    if (!VORTCardReaders || slotID >= rCount)
        return answer("OpenSession CKR_SLOT_ID_INVALID", CKR_SLOT_ID_INVALID);
    const uint8_t tokenType = VORT_SlotTokenType(slotID);
    VORT_PKCS11_DebugD("OpenSession TokenID = ", 1, tokenType);
    if (tokenType == TOKEN_TYPE_NONE)
        return answer("OpenSession CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT);
    if (!phSession) return CKR_ARGUMENTS_BAD;

    SCARDHANDLE hCard = 0;
    DWORD protocol = 0;
    if (const LONG rc = connectCard(slotID, &hCard, &protocol)) {
        VORT_PKCS11_DebugD("OpenSession CKR_DEVICE_ERROR SCardConnect err: ", 1, CK_ULONG(rc));
        return VORT_NoteContextResult(rc) ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
    }
    // The first session after none: what other processes wrote becomes visible.
    const bool firstSession = VORT_TokenSessionCount(slotID, false) == 0;
    VORT_SESSION *s = nullptr;
    try {
        s = VORT_NewSessionEntry();
    } catch (const std::bad_alloc &) {
        SCardDisconnect(hCard, SCARD_LEAVE_CARD);
        return answer("OpenSession CKR_HOST_MEMORY", CKR_HOST_MEMORY);
    }
    if (!s) {
        SCardDisconnect(hCard, SCARD_LEAVE_CARD);
        return answer("OpenSession CKR_SESSION_COUNT", CKR_SESSION_COUNT);
    }
    const VORT_TOKEN_RECORD &token = VORT_Token(slotID);
    attach(*s, slotID, hCard, protocol);
    s->flags = flags;
    s->pApplication = pApplication;
    s->Notify = Notify;
    if (token.loggedIn) s->loginState = LOGIN_STATE_LOGGED_IN;
    s->userType = token.userType;
    s->state = VORT_SessionState(*s, token.loggedIn);
    const CK_SESSION_HANDLE handle = s->hSession;
    *phSession = handle;

    VORT_LoadSessionFamily(*s);
    if (firstSession) {
        oiFlags |= 1;
        VORT_Token(slotID).appletSelected = false;
    }
    const CK_RV r = VORTObjectsInit(handle, tokenType);
    if (r == OBJINIT_NO_MEMORY || r == OBJINIT_CARD_ERROR) {
        closeEntry(*VORT_SessionEntry(handle), true);
        lastSessionClosed(slotID);
        return r == OBJINIT_NO_MEMORY ? CKR_TOKEN_NOT_RECOGNIZED : CKR_FUNCTION_FAILED;
    }
    VORT_PKCS11_DebugD("OpenSession Session number=", 1, handle);
    VORT_PKCS11_Debug("OpenSession CKR_OK");
    return CKR_OK;
}

CK_RV VORT_CloseSession(CK_SESSION_HANDLE hSession) {
    VORT_PKCS11_DebugD("CloseSession Session number=", 1, hSession);
    VORT_SESSION *s = VORT_CallSession(hSession, "CloseSession");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    const CK_SLOT_ID slotID = s->slotID;
    // Closing the token's last session ends the application's login.
    if (VORT_Token(slotID).loggedIn && VORT_TokenSessionCount(slotID, false) == 1) {
        const CK_RV r = VORT_Logout(hSession);
        if (r != CKR_OK) {
            VORT_PKCS11_DebugD("CloseSession Logout error: ", 1, r);
            VORT_PKCS11_Debug("CloseSession Continue.");
        }
        s = VORT_SessionEntry(hSession);
    }
    if (!s->bOpen) return CKR_OK;  // closed while logging out: its card went away
    closeEntry(*s, true);
    lastSessionClosed(slotID);
    VORT_PKCS11_Debug("CloseSession CKR_OK");
    return CKR_OK;
}

CK_RV VORT_CloseAllSessions(CK_SLOT_ID slotID) {
    VORT_EnsureSlots();
    if (!VORTCardReaders || slotID >= rCount)
        return answer("CloseAllSessions CKR_SLOT_ID_INVALID", CKR_SLOT_ID_INVALID);
    // A session that closing another closed (its card went away) is passed over.
    std::vector<CK_SESSION_HANDLE> handles;
    VORT_ForEachOpenSession([&](VORT_SESSION &s) {
        if (s.slotID == slotID) handles.push_back(s.hSession);
    });
    for (const CK_SESSION_HANDLE h : handles)
        if (const VORT_SESSION *s = VORT_SessionEntry(h); s && s->bOpen) VORT_CloseSession(h);
    VORT_PKCS11_Debug("CloseAllSessions CKR_OK");
    return CKR_OK;
}

void VORT_CloseTokenSessions(CK_SLOT_ID slotID) {
    VORT_ForEachOpenSession([&](VORT_SESSION &s) {
        if (s.slotID == slotID) closeEntry(s, hSC != 0);
    });
}

CK_RV VORT_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                 CK_ULONG ulPinLen) {
    if (hSession == 0)
        VORT_PKCS11_Debug("Login hSession is NULL!");
    else
        VORT_PKCS11_DebugD("Login hSession=", 1, hSession);
    VORT_SESSION *s = VORT_CallSession(hSession, "Login");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (userType != CKU_USER && userType != CKU_SO && userType != CKU_CONTEXT_SPECIFIC)
        return answer("Login CKR_USER_TYPE_INVALID", CKR_USER_TYPE_INVALID);
    if (!VORT_SessionTokenPresent(*s)) return answer("Login CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT);
    // A reset seen now ends the login first.
    if (const CK_RV rv = VORT_BeginCardCall(*s)) return rv;
    // No key asks for its own PIN, logged in or not, and the tokens have no security officer.
    if (userType == CKU_CONTEXT_SPECIFIC)
        return answer("Login CKR_OPERATION_NOT_INITIALIZED", CKR_OPERATION_NOT_INITIALIZED);
    const VORT_TOKEN_RECORD &token = VORT_Token(s->slotID);
    if (token.loggedIn)
        return userType == CKU_USER || userType == token.userType
                   ? answer("Login CKR_USER_ALREADY_LOGGED_IN", CKR_USER_ALREADY_LOGGED_IN)
                   : answer("Login CKR_USER_ANOTHER_ALREADY_LOGGED_IN", CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    if (userType == CKU_SO) return answer("Login CKR_USER_TYPE_INVALID", CKR_USER_TYPE_INVALID);
    if (!pPin || ulPinLen == 0) return answer("Login CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    VORT_LoadSessionFamily(*s);
    const CK_RV r = stVORTTokens.fLogin(&stVORTTokens, hSession, userType + 1, pPin, ulPinLen);
    if (r != 0) {
        VORT_PKCS11_DebugD("Login APDU error", 1, r);
        return r;
    }
    VORT_SetTokenLogin(s->slotID, true, userType);
    VORT_PKCS11_Debug("Login CKR_OK");
    return CKR_OK;
}

CK_RV VORT_Logout(CK_SESSION_HANDLE hSession) {
    VORT_SESSION *s = VORT_CallSession(hSession, "Logout");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (const CK_RV rv = VORT_BeginCardCall(*s)) return rv;
    if (!VORT_Token(s->slotID).loggedIn) return answer("Logout CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    VORT_LoadSessionFamily(*s);
    const CK_RV r = stVORTTokens.fLogout(&stVORTTokens, hSession);
    if (r != 0) {
        VORT_PKCS11_DebugD("Logout APDU error", 1, r);
        return CKR_FUNCTION_FAILED;
    }
    s = VORT_SessionEntry(hSession);
    VORT_SetTokenLogin(s->slotID, false, CKU_USER);
    VORT_PKCS11_Debug("Logout CKR_OK");
    return CKR_OK;
}

CK_RV VORT_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    VORT_PKCS11_DebugD("GetSessionInfo hSession=", 1, hSession);
    if (!pInfo) return answer("GetSessionInfo CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    VORT_SESSION *s = VORT_CallSession(hSession, "GetSessionInfo");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    pInfo->slotID = s->slotID;
    pInfo->state = VORT_SessionState(*s, VORT_Token(s->slotID).loggedIn);
    pInfo->flags = s->flags;
    pInfo->ulDeviceError = s->ulDeviceError;
    s->ulDeviceError = 0;
    VORT_PKCS11_Debug("GetSessionInfo CKR_OK");
    return CKR_OK;
}

CK_RV VORT_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    VORT_SESSION *s = VORT_CallSession(hSession, "GenerateRandom");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!pRandomData && ulRandomLen) return CKR_ARGUMENTS_BAD;
    VORT_LoadSessionFamily(*s);
    // As many card commands as the length needs; a length of 0 only asks the
    // family whether it has a generator (nothing is sent).
    CK_ULONG done = 0;
    do {
        const CK_ULONG n = std::min(ulRandomLen - done, RANDOM_PER_COMMAND);
        const CK_RV r = stVORTTokens.fGenerateRandom(&stVORTTokens, hSession, pRandomData + done, n);
        if (r == CKR_FUNCTION_NOT_SUPPORTED) return answer("GenerateRandom CKR_RANDOM_NO_RNG", CKR_RANDOM_NO_RNG);
        if (r != 0) return r;
        done += n;
    } while (done < ulRandomLen);
    VORT_PKCS11_Debug("GenerateRandom CKR_OK");
    return CKR_OK;
}

CK_RV VORT_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    VORT_SESSION *s = VORT_CallSession(hSession, "SeedRandom");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!pSeed && ulSeedLen) return CKR_ARGUMENTS_BAD;
    // No card takes a seed; a draw of nothing (nothing is sent) tells
    // whether the family has a generator at all.
    VORT_LoadSessionFamily(*s);
    if (stVORTTokens.fGenerateRandom(&stVORTTokens, hSession, nullptr, 0) == CKR_FUNCTION_NOT_SUPPORTED)
        return answer("SeedRandom CKR_RANDOM_NO_RNG", CKR_RANDOM_NO_RNG);
    return answer("SeedRandom CKR_RANDOM_SEED_NOT_SUPPORTED", CKR_RANDOM_SEED_NOT_SUPPORTED);
}

CK_RV VORT_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    VORT_SESSION *s = VORT_CallSession(hSession, "SetPIN");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!(s->flags & CKF_RW_SESSION)) return answer("SetPIN CKR_SESSION_READ_ONLY", CKR_SESSION_READ_ONLY);
    if (!pOldPin || ulOldLen == 0 || !pNewPin || ulNewLen == 0)
        return answer("SetPIN CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    if (!VORT_SessionTokenPresent(*s)) return answer("SetPIN CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT);
    if (const CK_RV rv = VORT_BeginCardCall(*s)) return rv;
    VORT_LoadSessionFamily(*s);
    return stVORTTokens.fSetPin(&stVORTTokens, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

void VORT_FreeSessions(bool cardReachable) {
    VORT_ForEachOpenSession([&](VORT_SESSION &s) { closeEntry(s, cardReachable); });
    if (ownConnection.bOpen) closeEntry(ownConnection, cardReachable);
    table().clear();
    // The library may be unloaded next: nothing stays allocated.
    std::vector<CK_SESSION_HANDLE>().swap(closedInCall());
    sessCount = 0;
}
