// Token-type table fill, attribute templates and the operations the four
// families share: token information, mechanism list, sign initialisation.
#include "VORT_PKCS11_Tokens.h"

#include "pkcs11/VORT_PKCS11_Debug.h"

VORT_TOKEN_FUNCS stVORTTokens;
VORT_CERT_ATTRS certAttrTempl;
VORT_PUBKEY_ATTRS pubKeyAttrTempl;
VORT_PRIVKEY_ATTRS privKeyAttrTempl;

#define VORT_FAMILY_COMMON_STUBS(S)                                                         \
    CK_MECHANISM pSignMechanism##S;                                                         \
    CK_OBJECT_HANDLE hSignKey##S;                                                           \
    CK_RV fGetTokenInfo##S(VORT_TOKEN_FUNCS_PTR, CK_SLOT_ID, CK_TOKEN_INFO_PTR) {            \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                  \
    }                                                                                       \
    CK_RV fGetMechanismList##S(VORT_TOKEN_FUNCS_PTR, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) { \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                  \
    }                                                                                       \
    CK_RV fSignInit##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_MECHANISM_PTR,           \
                       CK_OBJECT_HANDLE) {                                                  \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                  \
    }
VORT_FAMILY_COMMON_STUBS(IDC)
VORT_FAMILY_COMMON_STUBS(ET72K)
VORT_FAMILY_COMMON_STUBS(KT)
VORT_FAMILY_COMMON_STUBS(JC)

#define VORT_FAMILY_OPS(T, S)                                                                 \
    VORT_TOKEN_FUNCS {                                                                        \
        T, fGetTokenInfo##S, fGetMechanismList##S, fLogin##S, fLogout##S, fObjectsInit##S,    \
            fCreateObject##S, fGenerateKeyPair##S, fSignInit##S, fSign##S, fDestroyObject##S, \
            fGenerateRandom##S, fGetPublicKey##S, fGetCertificate##S, fSetPin##S              \
    }

VORT_TOKEN_FUNCS VORTFamilies[5] = {
    VORT_TOKEN_FUNCS{},
    VORT_FAMILY_OPS(TOKEN_TYPE_IDC, IDC),
    VORT_FAMILY_OPS(TOKEN_TYPE_ET72K, ET72K),
    VORT_FAMILY_OPS(TOKEN_TYPE_KT, KT),
    VORT_FAMILY_OPS(TOKEN_TYPE_JC, JC),
};

CK_RV fVORTTokensInit(VORT_TOKEN_FUNCS_PTR table, CK_ULONG tokenType) {
    if (tokenType < TOKEN_TYPE_IDC || tokenType > TOKEN_TYPE_JC) {
        table->tokenType = TOKEN_TYPE_NONE;
        return CKR_OK;
    }
    *table = VORTFamilies[tokenType];
    table->tokenType = tokenType;
    return CKR_OK;
}

int strindex(const uint8_t *, int, const uint8_t *, int) { return -1; }
