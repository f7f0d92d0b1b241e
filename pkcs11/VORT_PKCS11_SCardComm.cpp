// APDU exchange with the card of a session.
#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

uint8_t pbyOutput[VORT_OUTPUT_SIZE];
DWORD dwReplyLen = 0;
uint8_t ucTempBigOutput[VORT_CHAIN_SIZE];
CK_ULONG ulTempLen = 0;

CK_RV VORTSCProcessAPDUEx(CK_SESSION_HANDLE, const uint8_t *, DWORD) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

LONG VORTSCSendCmd(SCARDHANDLE hCard, const uint8_t *apdu, DWORD length, uint8_t *reply,
                   DWORD *replyLen, const SCARD_IO_REQUEST *sendPci) {
    return SCardTransmit(hCard, sendPci, apdu, length, nullptr, reply, replyLen);
}

CK_ULONG VORTSCCheckAPDURetcode(const uint8_t *reply, DWORD replyLen) {
    if (replyLen < 2) return 0;
    return CK_ULONG(reply[replyLen - 2]) * 256 + reply[replyLen - 1];
}
