// APDU exchange with the card of a session: one reply buffer for the whole
// module, T=0 61xx chains answered with GET RESPONSE and joined. A call's
// commands to a card run inside one PC/SC transaction on the session's
// connection, so no other process's commands come between them.
#include <algorithm>
#include <array>
#include <cstring>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Debug.h"

uint8_t pbyOutput[VORT_OUTPUT_SIZE];
DWORD dwReplyLen = 0;
uint8_t ucTempBigOutput[VORT_CHAIN_SIZE];
CK_ULONG ulTempLen = 0;

namespace {

constexpr CK_ULONG SW_OK = 0x9000;
// Security status not satisfied: the card holds no PIN verification now.
constexpr CK_ULONG SW_SECURITY = 0x6982;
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

// Sessions whose connection holds a transaction for the running call (a
// call uses one or two connections; past the list, every session is looked
// at). Plain data: a host may finalize from an exit handler that runs after
// the library's static destructors.
std::array<CK_SESSION_HANDLE, 8> held;
size_t heldCount = 0;
bool heldOverflow = false;
// A PC/SC result of the running call said the service or context is gone.
bool serviceLost = false;

bool meansServiceLost(LONG rc) {
    switch (rc) {
        case SCARD_E_NO_SERVICE:
        case SCARD_E_SERVICE_STOPPED:
        case SCARD_E_INVALID_HANDLE:
        case SCARD_F_COMM_ERROR:
            return true;
        default:
            return false;
    }
}

bool meansCardGone(LONG rc) {
    switch (rc) {
        case SCARD_W_REMOVED_CARD:
        case SCARD_E_NO_SMARTCARD:
        case SCARD_E_READER_UNAVAILABLE:
        case SCARD_E_UNKNOWN_READER:
            return true;
        default:
            return false;
    }
}

// Notes what a failed PC/SC call on the session's connection says; true
// when the card or the service is gone.
bool noteCardResult(VORT_SESSION &s, LONG rc) {
    if (meansServiceLost(rc)) {
        serviceLost = true;
        return true;
    }
    if (meansCardGone(rc)) {
        VORT_Token(s.slotID).removedInCall = true;
        return true;
    }
    return false;
}

// The card was reset since the connection last used it: reconnect, and
// unless the module made the reset itself, forget what the card forgot.
LONG recoverReset(VORT_SESSION &s) {
    DWORD protocol = 0;
    const LONG rc = VORT_SCardReconnect(s.hCard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                        SCARD_LEAVE_CARD, &protocol);
    if (rc != SCARD_S_SUCCESS) {
        noteCardResult(s, rc);
        return rc;
    }
    VORT_SetProtocol(s, protocol);
    if (s.bOwnResetPending)
        s.bOwnResetPending = CK_FALSE;
    else
        VORT_TokenCardReset(s.slotID);
    return SCARD_S_SUCCESS;
}

LONG beginTransaction(VORT_SESSION &s) {
    if (s.bInTransaction) return SCARD_S_SUCCESS;
    LONG rc = SCardBeginTransaction(s.hCard);
    if (rc == SCARD_W_RESET_CARD) {
        rc = recoverReset(s);
        if (rc == SCARD_S_SUCCESS) rc = SCardBeginTransaction(s.hCard);
    }
    if (rc != SCARD_S_SUCCESS) {
        VORT_PKCS11_DebugD("SCardBeginTransaction error ", 1, CK_ULONG(rc));
        noteCardResult(s, rc);
        return rc;
    }
    s.bInTransaction = CK_TRUE;
    if (heldCount < held.size())
        held[heldCount++] = s.hSession;
    else
        heldOverflow = true;
    return SCARD_S_SUCCESS;
}

}  // namespace

CK_RV VORT_BeginCardCall(VORT_SESSION &session) {
    const LONG rc = beginTransaction(session);
    if (rc == SCARD_S_SUCCESS) return CKR_OK;
    return meansServiceLost(rc) || meansCardGone(rc) ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
}

bool VORT_ServiceLostResult(LONG rc) { return meansServiceLost(rc); }

bool VORT_NoteContextResult(LONG rc) {
    if (!meansServiceLost(rc)) return false;
    serviceLost = true;
    return true;
}

void VORT_OwnReset(const VORT_SESSION &session) {
    VORT_ForEachOpenSession([&](VORT_SESSION &other) {
        if (other.slotID == session.slotID && other.hSession != session.hSession) other.bOwnResetPending = CK_TRUE;
    });
}

CK_RV VORT_EndCall(CK_RV rv) {
    const auto endTransaction = [](VORT_SESSION *s) {
        if (!s || !s->bInTransaction) return;
        if (s->bOpen) SCardEndTransaction(s->hCard, SCARD_LEAVE_CARD);
        s->bInTransaction = CK_FALSE;
    };
    for (size_t i = 0; i < heldCount; ++i) endTransaction(VORT_SessionEntry(held[i]));
    if (heldOverflow) {
        endTransaction(VORT_SessionEntry(0));
        VORT_ForEachOpenSession([&](VORT_SESSION &s) { endTransaction(&s); });
    }
    heldCount = 0;
    heldOverflow = false;
    bool gone = false;
    if (serviceLost) {
        serviceLost = false;
        VORT_DropContext();
        gone = true;
    }
    for (CK_SLOT_ID slot = 0; slot < VORT_NUM_SLOTS; ++slot) {
        VORT_TOKEN_RECORD &t = VORT_Token(slot);
        if (!t.removedInCall) continue;
        t.removedInCall = false;
        VORT_TokenCardGone(slot);
        VORT_SlotEmptied(slot);
        gone = true;
    }
    if (gone && rv != CKR_OK) rv = CKR_DEVICE_REMOVED;
    // Another application's logout ended the card's verification: a call
    // that failed on it forgets the login, so the next C_Login verifies.
    for (CK_SLOT_ID slot = 0; slot < VORT_NUM_SLOTS; ++slot) {
        VORT_TOKEN_RECORD &t = VORT_Token(slot);
        if (!t.loginLostInCall) continue;
        t.loginLostInCall = false;
        if (rv == CKR_OK || rv == CKR_DEVICE_REMOVED || !t.loggedIn) continue;
        VORT_SetTokenLogin(slot, false, CKU_USER);
        VORT_PKCS11_Debug("Login forgotten: CKR_USER_NOT_LOGGED_IN");
        rv = CKR_USER_NOT_LOGGED_IN;
    }
    return rv;
}

namespace {
CK_ULONG commandsSent = 0;
}  // namespace

CK_ULONG VORT_CommandsSent() { return commandsSent; }

CK_RV VORTSCProcessAPDUEx(CK_SESSION_HANDLE hSession, const uint8_t *apdu, DWORD length) {
    VORT_SESSION *session = VORT_SessionEntry(hSession);
    if (!session || !apdu) return CKR_ARGUMENTS_BAD;

    if (const LONG rc = beginTransaction(*session)) {
        session->ulDeviceError = CK_ULONG(rc);
        return CK_RV(rc);
    }

    uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};
    const uint8_t *command = apdu;
    DWORD commandLen = length;
    CK_ULONG result = 0;
    for (unsigned step = 0;; ++step) {
        dwReplyLen = std::min<DWORD>(dwReplyLen, VORT_OUTPUT_SIZE);
        ++commandsSent;
        const LONG rc = VORTSCSendCmd(session->hCard, command, commandLen, pbyOutput, &dwReplyLen,
                                      session->pioSendPci);
        if (rc != SCARD_S_SUCCESS) {
            emptyAccumulator();
            // A reset inside the call: the next call starts from the reconnected card.
            if (rc == SCARD_W_RESET_CARD)
                recoverReset(*session);
            else
                noteCardResult(*session, rc);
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
    if (result == SW_SECURITY) VORT_NoteLoginLost(hSession);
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
