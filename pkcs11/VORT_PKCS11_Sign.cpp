// Signing: one pending signature for the module. It belongs to the token it
// was initialised on, since the key and mechanism sit in that family's
// sign context.
#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

uint8_t bSignOpInit = 0;

namespace {

// Slot of the token the pending signature was initialised on.
CK_SLOT_ID signSlotID = 0;

CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

}  // namespace

CK_RV VORT_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return answer("SignInit CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID);
    if (!s->bOpen) return answer("SignInit CKR_SESSION_CLOSED", CKR_SESSION_CLOSED);
    if (s->loginState == LOGIN_STATE_LOGGED_OUT)
        return answer("SignInit CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    // The key handle names a position in this token's table.
    if (const CK_RV rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession))) {
        VORT_PKCS11_DebugD("SignInit error ", 1, rv);
        return rv;
    }
    if (!VORTObj || hKey == 0 || hKey > ulObjCount || VORTObj[hKey - 1].hObject == OBJECT_HANDLE_UNUSED)
        return answer("SignInit CKR_KEY_HANDLE_INVALID", CKR_KEY_HANDLE_INVALID);
    if (!pMechanism) return CKR_ARGUMENTS_BAD;
    const CK_RV r = stVORTTokens.fSignInit(&stVORTTokens, hSession, pMechanism, hKey);
    if (r != 0) {
        VORT_PKCS11_DebugD("SignInit error ", 1, r);
        return r;
    }
    bSignOpInit = 1;
    signSlotID = VORT_SessionEntry(hSession)->slotID;
    return answer("SignInit CKR_OK", CKR_OK);
}

CK_RV VORT_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                CK_ULONG_PTR pulSignatureLen) {
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return answer("Sign CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID);
    if (!VORT_SessionTokenPresent(*s)) return answer("Sign CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT);
    if (!s->bOpen) return answer("Sign CKR_SESSION_CLOSED", CKR_SESSION_CLOSED);
    if (s->loginState == LOGIN_STATE_LOGGED_OUT)
        return answer("Sign CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    if (!pData || ulDataLen == 0 || !pulSignatureLen) return answer("Sign CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    if (!bSignOpInit || signSlotID != s->slotID)
        return answer("Sign CKR_OPERATION_NOT_INITIALIZED", CKR_OPERATION_NOT_INITIALIZED);
    // The driver reads the key's entry: it must be this token's table.
    if (const CK_RV rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession))) {
        VORT_PKCS11_DebugD("Sign error ", 1, rv);
        return rv;
    }
    const CK_RV r = stVORTTokens.fSign(&stVORTTokens, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    if (r != 0) {
        VORT_PKCS11_DebugD("Sign error ", 1, r);
        return r;
    }
    // A length query leaves the signature pending; a delivered one ends it.
    if (pSignature) bSignOpInit = 0;
    return answer("Sign CKR_OK", CKR_OK);
}
