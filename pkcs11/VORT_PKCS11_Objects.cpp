// The object table: rebuilt by the driver's enumeration only when marked
// stale, or when it was built from another slot's token than the session's.
#include <cstdlib>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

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

// All bits set, so it cannot equal one of the small slot numbers in use.
constexpr CK_SLOT_ID NO_SLOT = ~CK_SLOT_ID(0);
// The slot whose token the table was read from; NO_SLOT while unknown.
CK_SLOT_ID objSlotID = NO_SLOT;

CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

// Object handles the table holds an object for.
bool heldObject(CK_OBJECT_HANDLE hObject) {
    // Zero is refused before the subtraction, which would otherwise wrap to a huge index. A
    // position inside the range can still be a hole marked OBJECT_HANDLE_UNUSED.
    return VORTObj && hObject != 0 && hObject <= ulObjCount &&
           VORTObj[hObject - 1].hObject != OBJECT_HANDLE_UNUSED;
}

}  // namespace

CK_RV VORTObjectsInit(CK_SESSION_HANDLE hSession, CK_ULONG tokenType) {
    VORT_PKCS11_Debug("VORTObjectsInit");
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    const CK_SLOT_ID slotID = s ? s->slotID : NO_SLOT;
    // An unknown session gives NO_SLOT here, which differs from the slot of any table that has
    // been read.
    if (slotID != objSlotID) oiFlags |= 1;
    if (oiFlags & 1) {
        VORT_PKCS11_Debug("VORTObjectsInit Do init = true");
        // The enumeration below is a driver call, so the family has to match the token first.
        if (stVORTTokens.tokenType != tokenType) fVORTTokensInit(&stVORTTokens, tokenType);
        // Forgotten before the read, so that a failed enumeration does not leave the table
        // credited to the earlier slot.
        objSlotID = NO_SLOT;
        const CK_RV r = stVORTTokens.fObjectsInit(&stVORTTokens, hSession);
        // The family codes beyond card error and memory still leave this
        // token's table (the callers go on with it).
        if (r != OBJINIT_NO_MEMORY && r != OBJINIT_CARD_ERROR) objSlotID = slotID;
        // The stale bit stays set on this path, so the next call enumerates again.
        if (r != 0) return r;
        oiFlags = 0;
        VORT_PKCS11_Debug("VORTObjectsInit complete");
    }
    VORT_PKCS11_Debug("VORTObjectsInit CKR_OK");
    return 0;
}

// Returns the raw enumeration code, which callers turn into a PKCS#11 code with
// VORT_ObjectsInitRV. A table already read from this slot is kept without looking at the stale
// bit.
CK_RV VORT_SessionObjects(CK_SESSION_HANDLE hSession) {
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return 0;
    VORT_LoadSessionFamily(*s);
    if (s->slotID == objSlotID) return 0;
    return VORTObjectsInit(hSession, s->tokenType);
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
    VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return answer("CreateObject CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID);
    if (!s->bOpen) return answer("CreateObject CKR_SESSION_CLOSED", CKR_SESSION_CLOSED);
    if (!pTemplate || ulCount == 0 || !phObject)
        return answer("CreateObject CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    if (s->loginState == LOGIN_STATE_LOGGED_OUT)
        return answer("CreateObject CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    // The driver compares the new certificate with the token's objects.
    if (const CK_RV rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession))) {
        VORT_PKCS11_DebugD("CreateObject error ", 1, rv);
        return rv;
    }
    const CK_RV r = stVORTTokens.fCreateObject(&stVORTTokens, hSession, pTemplate, ulCount, phObject);
    if (r != 0) {
        VORT_PKCS11_DebugD("CreateObject error ", 1, r);
        return r;
    }
    s = VORT_SessionEntry(hSession);
    s->ulDeviceError = 0;
    // The table does not hold the new object yet. The result of the reload is not passed on,
    // because the object already exists on the card; if the reload fails, the bit stays set for
    // the next attempt.
    oiFlags |= 1;
    VORTObjectsInit(hSession, s->tokenType);
    VORT_PKCS11_Debug("CreateObject CKR_OK");
    return CKR_OK;
}

CK_RV VORT_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return answer("DestroyObject CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID);
    if (!s->bOpen) return answer("DestroyObject CKR_SESSION_CLOSED", CKR_SESSION_CLOSED);
    CK_RV rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession));
    if (rv == CKR_OK && !heldObject(hObject)) rv = CKR_OBJECT_HANDLE_INVALID;
    if (rv == CKR_OK) {
        rv = stVORTTokens.fDestroyObject(&stVORTTokens, hSession, hObject);
        // Set whether or not the driver succeeded, so the table is read from the card again in
        // both cases.
        oiFlags |= 1;
        const CK_RV reload = VORTObjectsInit(hSession, VORT_SessionEntry(hSession)->tokenType);
        // A driver error takes precedence over a reload error. Unlike VORT_ObjectsInitRV, this
        // mapping hands other reload codes to the caller as they are.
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
    // The attribute arrays are reached through the table, so they are released before it.
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i) std::free(VORTObj[i].pAttrs);
    std::free(VORTObj);
    VORTObj = nullptr;
    ulObjCount = 0;
    // With no slot recorded, the next VORT_SessionObjects of a valid session reads the table anew.
    objSlotID = NO_SLOT;
}
