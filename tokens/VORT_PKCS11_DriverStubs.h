// Operations of a family whose driver is not built yet: every card
// operation answers CKR_FUNCTION_NOT_SUPPORTED, the enumeration a card error.
#pragma once

#include "VORT_PKCS11_Tokens.h"

// Expands, for a suffix S, into ordinary function definitions that take the token operation
// signatures, ignore their unnamed arguments and return a fixed code. No card is contacted and no
// output parameter is written, so a caller finds its handles, lengths and buffers as it left them.
// fObjectsInit##S answers from the OBJINIT codes because its result is read on that scale rather
// than as a CKR value. The definitions are not inline: expand the macro at namespace scope, in one
// source file per suffix, or the linker sees duplicates. No applet selection function is
// generated. Each line but the last needs its trailing backslash.
#define VORT_DRIVER_STUBS(S)                                                                    \
    CK_RV fLogin##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR,      \
                    CK_ULONG) {                                                                 \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                      \
    }                                                                                           \
    CK_RV fLogout##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; } \
    CK_RV fObjectsInit##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE) { return OBJINIT_CARD_ERROR; } \
    CK_RV fCreateObject##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,  \
                           CK_OBJECT_HANDLE_PTR) {                                              \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                      \
    }                                                                                           \
    CK_RV fGenerateKeyPair##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_MECHANISM_PTR,         \
                              CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,           \
                              CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR) {                     \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                      \
    }                                                                                           \
    CK_RV fSign##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,  \
                   CK_ULONG_PTR) {                                                              \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                      \
    }                                                                                           \
    CK_RV fDestroyObject##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {         \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                      \
    }                                                                                           \
    CK_RV fGenerateRandom##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {   \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                      \
    }                                                                                           \
    CK_RV fGetPublicKey##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {          \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                      \
    }                                                                                           \
    CK_RV fGetCertificate##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {        \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                      \
    }                                                                                           \
    CK_RV fSetPin##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG,         \
                     CK_UTF8CHAR_PTR, CK_ULONG) {                                               \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                      \
    }
