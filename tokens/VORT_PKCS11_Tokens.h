// Token drivers: the operations each family puts into the token-type
// table, the families' sign contexts and the helpers the drivers share.
#pragma once

#include "pkcs11/VORT_PKCS11.h"

#define VORT_DECLARE_FAMILY(SUFFIX)                                                           \
    CK_RV fGetTokenInfo##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SLOT_ID, CK_TOKEN_INFO_PTR);          \
    CK_RV fGetMechanismList##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR); \
    CK_RV fLogin##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, \
                         CK_ULONG);                                                            \
    CK_RV fLogout##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE);                            \
    CK_RV fObjectsInit##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE);                       \
    CK_RV fCreateObject##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR,     \
                                CK_ULONG, CK_OBJECT_HANDLE_PTR);                               \
    CK_RV fGenerateKeyPair##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_MECHANISM_PTR,  \
                                   CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,     \
                                   CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR);                \
    CK_RV fSignInit##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_MECHANISM_PTR,         \
                            CK_OBJECT_HANDLE);                                                 \
    CK_RV fSign##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG,        \
                        CK_BYTE_PTR, CK_ULONG_PTR);                                            \
    CK_RV fDestroyObject##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE);   \
    CK_RV fGenerateRandom##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_BYTE_PTR,        \
                                  CK_ULONG);                                                   \
    CK_RV fGetPublicKey##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE);    \
    CK_RV fGetCertificate##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE);  \
    CK_RV fSetPin##SUFFIX(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG,  \
                          CK_UTF8CHAR_PTR, CK_ULONG);                                          \
    extern CK_MECHANISM pSignMechanism##SUFFIX;                                                \
    extern CK_OBJECT_HANDLE hSignKey##SUFFIX;

VORT_DECLARE_FAMILY(IDC)
VORT_DECLARE_FAMILY(ET72K)
VORT_DECLARE_FAMILY(KT)
VORT_DECLARE_FAMILY(JC)

// The operations of each family, indexed by token type (entry 0 unused);
// fVORTTokensInit copies from here. Tests may substitute a family.
extern VORT_TOKEN_FUNCS VORTFamilies[5];

// eToken 72K card serial, read at applet selection, shown in token info.
extern uint8_t tokenSN[21];
extern int tokenSNLen;

// First position of pattern inside buffer, or -1.
int strindex(const uint8_t *buffer, int bufferLen, const uint8_t *pattern, int patternLen);
