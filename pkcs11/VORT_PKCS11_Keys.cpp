// Key-pair generation: the core checks the session, the driver generates the
// pair on the card, re-reads the object table and hands out the handles.
#include <cstring>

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

// What a key-pair template may ask of the token: its objects are token
// objects, and the mechanism decides the key type; the class is the
// template's own. CKR_OK, CKR_ATTRIBUTE_VALUE_INVALID for a value no key of
// the token takes (CKA_TOKEN false, a value of the wrong size), or
// CKR_TEMPLATE_INCONSISTENT for a class or key type the mechanism does not
// make.
CK_RV checkKeyTemplate(const CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_CLASS objClass, CK_MECHANISM_TYPE mechanism) {
    CK_KEY_TYPE keyType = ~CK_KEY_TYPE(0);  // none for a mechanism the driver judges
    if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) keyType = CKK_RSA;
    if (mechanism == CKM_VORT_GOST_KEY_PAIR_GEN) keyType = CKK_VORT_GOST;
    for (CK_ULONG i = 0; i < n; ++i) {
        const CK_ATTRIBUTE &a = t[i];
        CK_ULONG value = 0;
        switch (a.type) {
            case CKA_TOKEN:
                if (a.ulValueLen != sizeof(CK_BBOOL) || *static_cast<const CK_BBOOL *>(a.pValue) != CK_TRUE)
                    return answer("GenerateKeyPair CKA_TOKEN CKR_ATTRIBUTE_VALUE_INVALID", CKR_ATTRIBUTE_VALUE_INVALID);
                break;
            case CKA_CLASS:
            case CKA_KEY_TYPE:
                if (a.ulValueLen != sizeof value)
                    return answer("GenerateKeyPair CKR_ATTRIBUTE_VALUE_INVALID", CKR_ATTRIBUTE_VALUE_INVALID);
                std::memcpy(&value, a.pValue, sizeof value);
                if (a.type == CKA_CLASS && value != objClass)
                    return answer("GenerateKeyPair CKA_CLASS CKR_TEMPLATE_INCONSISTENT", CKR_TEMPLATE_INCONSISTENT);
                if (a.type == CKA_KEY_TYPE && keyType != ~CK_KEY_TYPE(0) && value != keyType)
                    return answer("GenerateKeyPair CKA_KEY_TYPE CKR_TEMPLATE_INCONSISTENT", CKR_TEMPLATE_INCONSISTENT);
                break;
            default: break;
        }
    }
    return CKR_OK;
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
    // Refused before the card is asked: the token would make something else.
    if (const CK_RV rv = checkKeyTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKO_PUBLIC_KEY,
                                          pMechanism->mechanism))
        return rv;
    if (const CK_RV rv = checkKeyTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKO_PRIVATE_KEY,
                                          pMechanism->mechanism))
        return rv;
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
