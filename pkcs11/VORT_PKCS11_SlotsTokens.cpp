// Slots and token recognition.
#include <cstdlib>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

VORT_READERSTATE *VORTCardReaders = nullptr;
VORT_READERSTATE *rgReaderStates = nullptr;
DWORD rgReaderCount = 0;
char *pmszReaders = nullptr;
CK_ULONG rCount = 0;

CK_RV VORT_UpdateSlotsStates() { return 0; }
CK_RV VORT_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV VORT_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV VORT_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV VORT_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV VORT_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
void VORT_FreeSlots() {}
uint8_t VORT_SlotTokenType(CK_SLOT_ID) { return TOKEN_TYPE_NONE; }
