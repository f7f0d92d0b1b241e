#include "VORT_PKCS11_TokenRules.h"

CK_RV VORT_SignOutput(CK_ULONG, const uint8_t *, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV VORT_ImportCertificate(CK_ULONG, CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                             VORT_CERT_IMPORT *) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV VORT_ReadCertificate(CK_ULONG, const uint8_t *, CK_ULONG, VORT_CERT_ATTRS *) { return 2; }
