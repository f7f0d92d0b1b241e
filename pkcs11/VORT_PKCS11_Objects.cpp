// The object tables: one per token, rebuilt by the family's enumeration
// only when marked stale. The host names objects by the token's handles,
// which keep their object across rebuilds; the drivers by table position.
#include <cstdlib>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"
#include "tokens/VORT_PKCS11_TokenRules.h"

// Keeps one table of card objects for the whole module, together with the slot it was read from
// and a stale bit. Creating or destroying an object goes through the driver, sets the stale bit
// and reads the table again, so handles are looked up in current contents. Sessions on different
// slots take turns with the table: VORT_SessionObjects has to run before a handle is interpreted,
// because the same number can name another object on another token.
VORT_OBJECT *VORTObj = nullptr;
// Handles run from 1 to this count, and handle h sits at index h - 1.
CK_ULONG ulObjCount = 0;
unsigned int oiFlags = 1;  // stale from load

namespace {

CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

// Tables read so far (a driver may read its table again inside a write).
CK_ULONG tableReads = 0;

// A template names a token object unless it sets CKA_TOKEN false.
bool namesTokenObject(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount) {
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (pTemplate[i].type == CKA_TOKEN && pTemplate[i].ulValueLen == sizeof(CK_BBOOL) &&
            *static_cast<const CK_BBOOL *>(pTemplate[i].pValue) == CK_FALSE)
            return false;
    return true;
}

// Position handles the loaded table holds an object for.
bool heldObject(CK_OBJECT_HANDLE position) {
    return VORTObj && position != 0 && position <= ulObjCount &&
           VORTObj[position - 1].hObject != OBJECT_HANDLE_UNUSED;
}

}  // namespace

CK_RV VORTObjectsInit(CK_SESSION_HANDLE hSession, CK_ULONG tokenType) {
    VORT_PKCS11_Debug("VORTObjectsInit");
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (s) VORT_UseToken(s->slotID);
    if (oiFlags & 1) {
        VORT_PKCS11_Debug("VORTObjectsInit Do init = true");
        if (stVORTTokens.tokenType != tokenType) fVORTTokensInit(&stVORTTokens, tokenType);
        const CK_RV r = stVORTTokens.fObjectsInit(&stVORTTokens, hSession);
        if (r != 0) {
            // Whatever was read is not this card's whole table.
            VORT_FreeObjects();
            oiFlags |= 1;
            return r;
        }
        oiFlags = 0;
        ++tableReads;
        if (s) VORT_MapTableHandles(s->slotID);
        VORT_PKCS11_Debug("VORTObjectsInit complete");
    }
    VORT_PKCS11_Debug("VORTObjectsInit CKR_OK");
    return 0;
}

CK_RV VORT_SessionObjects(CK_SESSION_HANDLE hSession) {
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return 0;
    VORT_LoadSessionFamily(*s);
    if (!(oiFlags & 1)) return 0;
    return VORTObjectsInit(hSession, s->tokenType);
}

CK_OBJECT_HANDLE VORT_ObjectPosition(const VORT_SESSION &s, CK_OBJECT_HANDLE hObject) {
    const CK_OBJECT_HANDLE position = VORT_TablePosition(s.slotID, hObject);
    return heldObject(position) ? position : 0;
}

bool VORT_ObjectVisible(const VORT_SESSION &s, CK_OBJECT_HANDLE position) {
    return heldObject(position) && (!VORTObj[position - 1].bPrivate || VORT_Token(s.slotID).loggedIn);
}

bool VORT_TemplateReadable(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount) {
    if (!pTemplate) return ulCount == 0;
    for (CK_ULONG i = 0; i < ulCount; ++i)
        if (!pTemplate[i].pValue && pTemplate[i].ulValueLen) return false;
    return true;
}

CK_RV VORT_ObjectsInitRV(CK_RV objectsInitResult) {
    switch (objectsInitResult) {
        case OBJINIT_NO_MEMORY: return CKR_HOST_MEMORY;
        case OBJINIT_CARD_ERROR: return CKR_DEVICE_ERROR;
        default: return CKR_OK;
    }
}

CK_RV VORT_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                        CK_OBJECT_HANDLE_PTR phObject) {
    VORT_SESSION *s = VORT_CallSession(hSession, "CreateObject");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (ulCount == 0 || !VORT_TemplateReadable(pTemplate, ulCount) || !phObject)
        return answer("CreateObject CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    if (const CK_RV rv = VORT_BeginCardCall(*s)) return rv;
    if (s->loginState != LOGIN_STATE_LOGGED_IN)
        return answer("CreateObject CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    if (!(s->flags & CKF_RW_SESSION) && namesTokenObject(pTemplate, ulCount))
        return answer("CreateObject CKR_SESSION_READ_ONLY", CKR_SESSION_READ_ONLY);
    // A value that can never be stored is refused before the table is read.
    if (const CK_RV rv = VORT_CheckCertificateValue(pTemplate, ulCount)) return rv;
    // The driver compares the new certificate with the token's objects.
    if (const CK_RV rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession))) {
        VORT_PKCS11_DebugD("CreateObject error ", 1, rv);
        return rv;
    }
    CK_OBJECT_HANDLE position = 0;
    const CK_ULONG sentBefore = VORT_CommandsSent(), readsBefore = tableReads;
    const CK_RV r = stVORTTokens.fCreateObject(&stVORTTokens, hSession, pTemplate, ulCount, &position);
    if (r != 0) {
        // The card may hold part of the write: read it again (a template
        // refused before any command changed nothing).
        if (VORT_CommandsSent() != sentBefore) oiFlags |= 1;
        VORT_PKCS11_DebugD("CreateObject error ", 1, r);
        return r;
    }
    s = VORT_SessionEntry(hSession);
    s->ulDeviceError = 0;
    *phObject = 0;
    if (tableReads == readsBefore) {
        // The driver named the certificate in the table as it was before the
        // write: read the card again, and its handle (the map keeps it)
        // names it there. A position the old table held nothing at (an empty
        // key set, a new entry) names it in the new table.
        const CK_OBJECT_HANDLE stored = heldObject(position) ? VORT_HostHandle(s->slotID, position) : 0;
        oiFlags |= 1;
        VORTObjectsInit(hSession, s->tokenType);
        if (stored) position = VORT_TablePosition(s->slotID, stored);
    }
    // Otherwise the driver read the table again after its write, and its
    // position is in that table.
    if (heldObject(position)) *phObject = VORT_HostHandle(s->slotID, position);
    VORT_PKCS11_Debug("CreateObject CKR_OK");
    return CKR_OK;
}

CK_RV VORT_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    VORT_SESSION *s = VORT_CallSession(hSession, "DestroyObject");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    CK_RV rv = VORT_BeginCardCall(*s);
    if (rv == CKR_OK && s->loginState != LOGIN_STATE_LOGGED_IN) rv = CKR_USER_NOT_LOGGED_IN;
    // Every object of the token is a token object.
    if (rv == CKR_OK && !(s->flags & CKF_RW_SESSION)) rv = CKR_SESSION_READ_ONLY;
    if (rv == CKR_OK) rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession));
    const CK_OBJECT_HANDLE position = rv == CKR_OK ? VORT_ObjectPosition(*s, hObject) : 0;
    if (rv == CKR_OK && position == 0) rv = CKR_OBJECT_HANDLE_INVALID;
    if (rv == CKR_OK) {
        rv = stVORTTokens.fDestroyObject(&stVORTTokens, hSession, position);
        oiFlags |= 1;
        const CK_RV reload = VORTObjectsInit(hSession, VORT_SessionEntry(hSession)->tokenType);
        if (rv == CKR_OK) {
            rv = reload == OBJINIT_NO_MEMORY    ? CKR_HOST_MEMORY
                 : reload == OBJINIT_CARD_ERROR ? CKR_DEVICE_ERROR
                                                : reload;
        }
    }
    if (rv != CKR_OK) {
        VORT_PKCS11_DebugD("DestroyObject error ", 1, rv);
        return rv;
    }
    VORT_PKCS11_Debug("DestroyObject CKR_OK");
    return CKR_OK;
}

void VORT_FreeObjects() {
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i) std::free(VORTObj[i].pAttrs);
    std::free(VORTObj);
    VORTObj = nullptr;
    ulObjCount = 0;
}
