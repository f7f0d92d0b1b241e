// Object table, its reloading, attribute retrieval and object search.
#include <cstdlib>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

VORT_OBJECT *VORTObj = nullptr;
CK_ULONG ulObjCount = 0;
unsigned int oiFlags = 1;  // stale from load
CK_BBOOL bFindInit = 0;
VORT_OBJECT *pTempl = nullptr;

CK_RV VORTObjectsInit(CK_SESSION_HANDLE, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV VORT_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV VORT_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV VORT_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV VORT_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV VORT_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV VORT_FindObjectsFinal(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
void VORT_EndSearch() {}

void VORT_FreeObjects() {
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i) std::free(VORTObj[i].pAttrs);
    std::free(VORTObj);
    VORTObj = nullptr;
    ulObjCount = 0;
}
