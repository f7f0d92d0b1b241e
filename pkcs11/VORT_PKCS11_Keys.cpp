// Key-pair generation: the core checks the session, the driver generates the
// pair on the card, re-reads the object table and hands out the handles.
#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

namespace {

// Checks a key-pair request against the session table and then passes it to the driver of the
// session's token family. The tests run from the session to its login, its access mode and the
// arguments, so the first one that fails decides the code. Both handles are filled in by the
// driver, whose error code goes back to the caller unchanged.
CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

}  // namespace

CK_RV VORT_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                           CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                           CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s) return answer("GenerateKeyPair CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID);
    if (!s->bOpen) return answer("GenerateKeyPair CKR_SESSION_CLOSED", CKR_SESSION_CLOSED);
    if (s->loginState != LOGIN_STATE_LOGGED_IN)
        return answer("GenerateKeyPair CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    // Login gives this state to a session opened without CKF_RW_SESSION. The login test comes
    // first, so a read-only session without a login answers CKR_USER_NOT_LOGGED_IN instead.
    if (s->state == CKS_RO_USER_FUNCTIONS)
        return answer("GenerateKeyPair CKR_SESSION_READ_ONLY", CKR_SESSION_READ_ONLY);
    // A null template is accepted as long as its count is 0.
    if (!pMechanism || !phPublicKey || !phPrivateKey || (!pPublicKeyTemplate && ulPublicKeyAttributeCount) ||
        (!pPrivateKeyTemplate && ulPrivateKeyAttributeCount))
        return CKR_ARGUMENTS_BAD;
    // The loaded driver is shared by all sessions, so a session of another family may have
    // replaced it since the last call.
    VORT_LoadSessionFamily(*s);
    const CK_RV r = stVORTTokens.fGenerateKeyPair(&stVORTTokens, hSession, pMechanism, pPublicKeyTemplate,
                                                  ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                                  ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
    if (r != 0) {
        VORT_PKCS11_DebugD("GenerateKeyPair error ", 1, r);
        return r;
    }
    return answer("GenerateKeyPair CKR_OK", CKR_OK);
}
