// Signing: the one pending signature of the module.
#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

uint8_t bSignOpInit = 0;

CK_RV VORT_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV VORT_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
