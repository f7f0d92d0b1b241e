// Key-pair generation: the core checks the session, the driver generates the
// pair on the card, re-reads the object table and hands out the handles.
#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

namespace {

CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

}  // namespace

CK_RV VORT_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                           CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                           CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    VORT_SESSION *s = VORT_CallSession(hSession, "GenerateKeyPair");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (const CK_RV rv = VORT_BeginCardCall(*s)) return rv;
    if (s->loginState != LOGIN_STATE_LOGGED_IN)
        return answer("GenerateKeyPair CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    if (!(s->flags & CKF_RW_SESSION))
        return answer("GenerateKeyPair CKR_SESSION_READ_ONLY", CKR_SESSION_READ_ONLY);
    if (!pMechanism || !phPublicKey || !phPrivateKey ||
        !VORT_TemplateReadable(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
        !VORT_TemplateReadable(pPrivateKeyTemplate, ulPrivateKeyAttributeCount))
        return CKR_ARGUMENTS_BAD;
    VORT_LoadSessionFamily(*s);
    CK_OBJECT_HANDLE publicPosition = 0, privatePosition = 0;
    const CK_RV r = stVORTTokens.fGenerateKeyPair(&stVORTTokens, hSession, pMechanism, pPublicKeyTemplate,
                                                  ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                                  ulPrivateKeyAttributeCount, &publicPosition, &privatePosition);
    if (r != 0) {
        // A generation that failed part way may have changed the card.
        oiFlags |= 1;
        VORT_PKCS11_DebugD("GenerateKeyPair error ", 1, r);
        return r;
    }
    // The driver hands out positions in the table it read after generating.
    s = VORT_SessionEntry(hSession);
    *phPublicKey = VORT_HostHandle(s->slotID, publicPosition);
    *phPrivateKey = VORT_HostHandle(s->slotID, privatePosition);
    return answer("GenerateKeyPair CKR_OK", CKR_OK);
}
