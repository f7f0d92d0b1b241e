// APDU exchange with the card of a session: one reply buffer for the whole
// module, T=0 61xx chains answered with GET RESPONSE and joined.
#include <algorithm>
#include <cstring>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

uint8_t pbyOutput[VORT_OUTPUT_SIZE];
DWORD dwReplyLen = 0;
uint8_t ucTempBigOutput[VORT_CHAIN_SIZE];
CK_ULONG ulTempLen = 0;

namespace {

constexpr CK_ULONG SW_OK = 0x9000;
constexpr uint8_t SW1_MORE_DATA = 0x61;
// A chain longer than this carries more than the accumulator can hold even
// one byte at a time; a card that keeps answering 61xx is broken.
constexpr unsigned MAX_CHAIN_STEPS = VORT_CHAIN_SIZE;

void emptyAccumulator() {
    std::memset(ucTempBigOutput, 0, sizeof ucTempBigOutput);
    ulTempLen = 0;
}

// Appends n bytes of the reply to the accumulator; false when they do not fit.
bool accumulate(const uint8_t *data, CK_ULONG n) {
    if (n > VORT_CHAIN_SIZE - ulTempLen) return false;
    std::memcpy(ucTempBigOutput + ulTempLen, data, n);
    ulTempLen += n;
    return true;
}

// A reply the exchange cannot use (no status word, or a chain too long for
// the buffers) ends it as a device error with nothing half-joined left.
CK_ULONG broken(const char *text) {
    VORT_PKCS11_Debug(text);
    emptyAccumulator();
    dwReplyLen = 0;
    return CKR_DEVICE_ERROR;
}

}  // namespace

CK_RV VORTSCProcessAPDUEx(CK_SESSION_HANDLE hSession, const uint8_t *apdu, DWORD length) {
    VORT_SESSION *session = VORT_SessionEntry(hSession);
    if (!session || !apdu) return CKR_ARGUMENTS_BAD;

    uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
    const uint8_t *command = apdu;
    DWORD commandLen = length;
    CK_ULONG result = 0;
    for (unsigned step = 0;; ++step) {
        dwReplyLen = std::min<DWORD>(dwReplyLen, VORT_OUTPUT_SIZE);
        const LONG rc = VORTSCSendCmd(session->hCard, command, commandLen, pbyOutput, &dwReplyLen,
                                      session->pioSendPci);
        if (rc != SCARD_S_SUCCESS) {
            emptyAccumulator();
            // A transmission that fails inside a chain is the chain's result.
            if (step == 0) return CK_RV(rc);
            result = CK_ULONG(rc);
            break;
        }
        if (dwReplyLen < 2 || dwReplyLen > VORT_OUTPUT_SIZE) {
            result = broken("VORTSCProcessAPDUEx reply without status word");
            break;
        }
        const CK_ULONG sw = VORTSCCheckAPDURetcode(pbyOutput, dwReplyLen);
        if (sw == SW_OK) {
            if (ulTempLen > 0) {
                if (!accumulate(pbyOutput, dwReplyLen)) {
                    result = broken("VORTSCProcessAPDUEx chained reply too long");
                    break;
                }
                std::memcpy(pbyOutput, ucTempBigOutput, ulTempLen);
                dwReplyLen = DWORD(ulTempLen);
                emptyAccumulator();
            }
            result = 0;
            break;
        }
        if ((sw >> 8) != SW1_MORE_DATA) {
            emptyAccumulator();
            result = sw;
            break;
        }
        if (dwReplyLen > 2) {
            if (!accumulate(pbyOutput, dwReplyLen - 2)) {
                result = broken("VORTSCProcessAPDUEx chained reply too long");
                break;
            }
        } else {
            emptyAccumulator();
        }
        if (step == MAX_CHAIN_STEPS) {
            result = broken("VORTSCProcessAPDUEx chained reply too long");
            break;
        }
        const uint8_t le = uint8_t(sw & 0xFF);
        getResponse[4] = le;
        command = getResponse;
        commandLen = sizeof getResponse;
        dwReplyLen = le ? DWORD(le) + 2 : 258;
    }
    session->ulDeviceError = result;
    return result;
}

LONG VORTSCSendCmd(SCARDHANDLE hCard, const uint8_t *apdu, DWORD length, uint8_t *reply,
                   DWORD *replyLen, const SCARD_IO_REQUEST *sendPci) {
    return SCardTransmit(hCard, sendPci, apdu, length, nullptr, reply, replyLen);
}

CK_ULONG VORTSCCheckAPDURetcode(const uint8_t *reply, DWORD replyLen) {
    if (replyLen < 2) return 0;
    return CK_ULONG(reply[replyLen - 2]) * 256 + reply[replyLen - 1];
}
