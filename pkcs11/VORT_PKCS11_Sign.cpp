// Signing: one pending signature per session (mechanism and the host's key
// handle). The family's sign context is loaded from the session just
// before its driver signs.
#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

namespace {

CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

// Ends the pending signature with the call's result.
CK_RV ended(VORT_SESSION &s, const char *text, CK_RV rv) {
    s.bSignActive = CK_FALSE;
    return answer(text, rv);
}

}  // namespace

CK_RV VORT_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    VORT_SESSION *s = VORT_CallSession(hSession, "SignInit");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (s->bSignActive) return answer("SignInit CKR_OPERATION_ACTIVE", CKR_OPERATION_ACTIVE);
    // Nothing is sent here unless the table is read again; a reset since is
    // seen by C_Sign, which checks the login again.
    if (s->loginState != LOGIN_STATE_LOGGED_IN)
        return answer("SignInit CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    if (const CK_RV rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession))) {
        VORT_PKCS11_DebugD("SignInit error ", 1, rv);
        return rv;
    }
    const CK_OBJECT_HANDLE position = VORT_ObjectPosition(*s, hKey);
    if (position == 0) return answer("SignInit CKR_KEY_HANDLE_INVALID", CKR_KEY_HANDLE_INVALID);
    if (VORTObj[position - 1].objClass != CKO_PRIVATE_KEY)
        return answer("SignInit CKR_KEY_FUNCTION_NOT_PERMITTED", CKR_KEY_FUNCTION_NOT_PERMITTED);
    if (!pMechanism) return CKR_ARGUMENTS_BAD;
    const CK_RV r = stVORTTokens.fSignInit(&stVORTTokens, hSession, pMechanism, position);
    if (r != 0) {
        VORT_PKCS11_DebugD("SignInit error ", 1, r);
        return r;
    }
    s = VORT_SessionEntry(hSession);
    s->bSignActive = CK_TRUE;
    s->signMechanism = *pMechanism;
    // The parameter is not kept: no mechanism offered takes one.
    s->signMechanism.pParameter = nullptr;
    s->signMechanism.ulParameterLen = 0;
    s->hSignKey = hKey;
    return answer("SignInit CKR_OK", CKR_OK);
}

CK_RV VORT_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                CK_ULONG_PTR pulSignatureLen) {
    VORT_SESSION *s = VORT_CallSession(hSession, "Sign");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (!s->bSignActive) return answer("Sign CKR_OPERATION_NOT_INITIALIZED", CKR_OPERATION_NOT_INITIALIZED);
    if (!pData || ulDataLen == 0 || !pulSignatureLen) return ended(*s, "Sign CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);
    // A length query is answered from the key: it takes no card transaction
    // (a reset since is seen by the call that signs).
    if (const CK_RV rv = pSignature ? VORT_BeginCardCall(*s) : CKR_OK) {
        s->bSignActive = CK_FALSE;
        return rv;
    }
    if (s->loginState != LOGIN_STATE_LOGGED_IN)
        return ended(*s, "Sign CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    // The driver reads the key's entry: it must be this token's table.
    if (const CK_RV rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession))) {
        VORT_PKCS11_DebugD("Sign error ", 1, rv);
        s = VORT_SessionEntry(hSession);
        s->bSignActive = CK_FALSE;
        return rv;
    }
    s = VORT_SessionEntry(hSession);
    const CK_OBJECT_HANDLE position = VORT_ObjectPosition(*s, s->hSignKey);
    if (position == 0) return ended(*s, "Sign CKR_KEY_HANDLE_INVALID", CKR_KEY_HANDLE_INVALID);
    CK_MECHANISM mechanism = s->signMechanism;
    VORT_LoadSignContext(s->tokenType, &mechanism, position);
    const CK_RV r = stVORTTokens.fSign(&stVORTTokens, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    s = VORT_SessionEntry(hSession);
    if (r != 0) {
        VORT_PKCS11_DebugD("Sign error ", 1, r);
        // Only a signature that did not fit stays pending.
        if (r != CKR_BUFFER_TOO_SMALL) s->bSignActive = CK_FALSE;
        return r;
    }
    // A length query leaves the signature pending; a delivered one ends it.
    if (pSignature) s->bSignActive = CK_FALSE;
    return answer("Sign CKR_OK", CKR_OK);
}
