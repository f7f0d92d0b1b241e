// National identity card driver: an ISO 7816-4 file-system card with two
// fixed RSA key sets, each a key pair kept on the card and a certificate
// file. Every operation walks down from the master file; nothing about the
// card is remembered between operations. Logout resets the card. The six objects sit at fixed
// positions, so a handle always names the same object of the same key set.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "VORT_PKCS11_TokenRules.h"
#include "VORT_PKCS11_Tokens.h"
#include "VORT_PKCS11_Wipe.h"
#include "pkcs11/VORT_PKCS11_Debug.h"

// Labels of the two key sets' objects, made from the card data object.
char Alias1[50];
char Alias2[50];

CK_ULONG VORT_SetAliasesIDC(CK_SESSION_HANDLE hSession);
CK_ULONG VORT_WriteAliasIDC(CK_SESSION_HANDLE hSession, uint8_t keyReference);
CK_ULONG VORT_WriteBinaryIDC(CK_SESSION_HANDLE hSession, const uint8_t *buffer, uint16_t offset,
                             uint16_t length);

namespace {

// Results of the family's own steps.
constexpr CK_ULONG kAliasesUnreadable = 6;  // enumeration and alias writing
constexpr CK_ULONG kWriteFailed = 10;

constexpr CK_ULONG kSwFileNotFound = 0x6A82;

constexpr size_t kObjects = 6;
constexpr size_t kCardDataLen = 9;
constexpr size_t kAliasTextLen = 4 + 2 * kCardDataLen;
constexpr size_t kPinDigits = 4;
constexpr size_t kPiece = 255;        // data bytes one UPDATE BINARY carries
constexpr size_t kBlock = 256;        // data bytes one READ BINARY asks for
constexpr uint16_t kBodyOffset = 2;   // the body follows the 2-byte length
constexpr uint32_t kMaxOffset = 0x7FFF;  // P1's top bit would turn into a short file identifier
constexpr size_t kCertBody = 4096;
constexpr size_t kKeyHeader = 15;     // reply bytes before the modulus
constexpr size_t kMaxModulus = sizeof VORT_PUBKEY_ATTRS::modulus;
constexpr CK_ULONG kMaxSignData = 251;  // INTERNAL AUTHENTICATE in 256 bytes, Lc one byte

constexpr uint8_t kSelectMaster[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
constexpr uint8_t kSelectCertDir[] = {0x00, 0xA4, 0x01, 0x0C, 0x02, 0x08, 0x01};
constexpr uint8_t kSelectKeyDir[] = {0x00, 0xA4, 0x01, 0x0C, 0x02, 0x01, 0x01};
constexpr uint8_t kGetCardData[] = {0x00, 0xCA, 0xDF, 0x01, 0x09};
constexpr uint8_t kReadLength[] = {0x00, 0xB0, 0x00, 0x00, 0x02};

struct KeySet {
    uint8_t keyReference;  // CKA_ID of its objects
    uint8_t certFile;      // certificate file 01 xx in the certificate directory
    uint8_t publicKeyTag;  // last byte of FF A0 xx in the public-key query
    char *alias;
    size_t certPosition;   // then the public key, then the private key
};

const KeySet kKeySets[] = {
    {0x87, 0x01, 0x07, Alias1, 0},
    {0x88, 0x02, 0x08, Alias2, 3},
};

const KeySet *keySetOf(CK_ULONG keyReference) {
    for (const KeySet &ks : kKeySets)
        if (ks.keyReference == keyReference) return &ks;
    return nullptr;
}

CK_RV exchange(CK_SESSION_HANDLE hSession, std::span<const uint8_t> apdu, DWORD capacity) {
    dwReplyLen = capacity;
    return VORTSCProcessAPDUEx(hSession, apdu.data(), DWORD(apdu.size()));
}

// Data part of the last reply (the status word cut off).
std::span<const uint8_t> replyData() {
    if (dwReplyLen < 2 || dwReplyLen > VORT_OUTPUT_SIZE) return {};
    return {pbyOutput, dwReplyLen - 2};
}

void clearAliases() {
    std::memset(Alias1, 0, sizeof Alias1);
    std::memset(Alias2, 0, sizeof Alias2);
}

// SELECT of the key set's certificate file from the master file. Returns 0,
// or the result of the first selection that failed with `step` its number
// (1 master file, 2 certificate directory, 3 certificate file). The master
// file's result counts only when checkMaster is set.
CK_RV selectCertFile(CK_SESSION_HANDLE hSession, const KeySet &ks, bool checkMaster, int &step) {
    const uint8_t selectFile[] = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, ks.certFile};
    const std::span<const uint8_t> walk[] = {kSelectMaster, kSelectCertDir, selectFile};
    for (step = 1; step <= 3; ++step) {
        const CK_RV rv = exchange(hSession, walk[step - 1], 2);
        if (rv != 0 && (step > 1 || checkMaster)) return rv;
    }
    step = 0;
    return 0;
}

// Reads `count` bytes (at most 256) from file offset `at` into dst. A reply
// of another length is a failure, never a gap or a cut.
bool readExact(CK_SESSION_HANDLE hSession, uint8_t *dst, size_t at, size_t count) {
    const uint8_t read[] = {0x00, 0xB0, uint8_t(at >> 8), uint8_t(at), uint8_t(count)};
    if (exchange(hSession, read, DWORD(count + 2)) != 0) return false;
    const auto data = replyData();
    if (data.size() != count) {
        VORT_PKCS11_DebugD("IDCard READ BINARY reply length error ", 1, data.size());
        return false;
    }
    std::copy(data.begin(), data.end(), dst);
    return true;
}

// The first `count` bytes of the selected file, read block by block.
bool readFileStart(CK_SESSION_HANDLE hSession, uint8_t *dst, size_t count) {
    for (size_t at = 0; at < count; at += kBlock)
        if (!readExact(hSession, dst + at, at, std::min(kBlock, count - at))) return false;
    return true;
}

// Selects the key set's certificate file and writes its length field, for
// a new body. Each failing step logs its text (steps 1-4) with the result.
// With keep, the file's first bytes are read into it before anything is
// written (step 5 when that read fails).
CK_RV openCertFileForWrite(CK_SESSION_HANDLE hSession, const KeySet &ks, uint16_t length,
                           const char *const (&texts)[4], int &step, std::span<uint8_t> keep = {}) {
    CK_RV rv = selectCertFile(hSession, ks, true, step);
    if (rv == 0 && !keep.empty() && !readFileStart(hSession, keep.data(), keep.size())) {
        step = 5;
        rv = CKR_DEVICE_ERROR;
        VORT_PKCS11_Debug("IDCard CreateObject read old certificate error");
        return rv;
    }
    if (rv == 0) {
        step = 4;
        const uint8_t writeLength[] = {0x00, 0xD6, 0x00, 0x00, 0x02, uint8_t(length >> 8), uint8_t(length)};
        rv = exchange(hSession, writeLength, 2);
    }
    if (rv != 0) VORT_PKCS11_DebugD(texts[step - 1], 1, rv);
    return rv;
}

// Writes back the first bytes of the key set's certificate file as they
// were before a certificate write failed (one attempt).
void restoreCertFile(CK_SESSION_HANDLE hSession, const KeySet &ks, std::span<const uint8_t> old) {
    int step = 0;
    CK_RV rv = selectCertFile(hSession, ks, true, step);
    if (rv == 0) rv = VORT_WriteBinaryIDC(hSession, old.data(), 0, uint16_t(old.size()));
    if (rv != 0) VORT_PKCS11_DebugD("IDCard CreateObject certificate not restored ", 1, rv);
}

// A new attribute block with the class template's values, or null.
template <class Attrs>
Attrs *newBlock(const Attrs &templ) {
    Attrs *block = static_cast<Attrs *>(std::malloc(sizeof(Attrs)));
    if (block) *block = templ;
    return block;
}

// The entry at `position` made into an object of the key set that owns
// `block`.
void fillEntry(size_t position, const KeySet &ks, CK_OBJECT_CLASS objClass, void *block) {
    VORT_OBJECT &o = VORTObj[position];
    o = VORT_OBJECT{};
    o.hObject = position + 1;
    o.tokenType = TOKEN_TYPE_IDC;
    o.objClass = objClass;
    // The private keys are used only after the PIN: clients that decide by
    // CKA_PRIVATE log in first.
    o.bPrivate = objClass == CKO_PRIVATE_KEY;
    std::memcpy(o.label, ks.alias, sizeof o.label);
    o.bToken = CK_TRUE;
    o.bModifiable = CK_FALSE;
    o.id[0] = ks.keyReference;
    o.pAttrs = block;
    ulObjCount = std::max<CK_ULONG>(ulObjCount, position + 1);
}

// The key set's certificate object, when its file holds a body that
// decompresses. 0, or 1 out of memory, 2 card error.
CK_RV enumerateCertificate(CK_SESSION_HANDLE hSession, const KeySet &ks) {
    int step = 0;
    if (selectCertFile(hSession, ks, false, step) != 0) return OBJINIT_CARD_ERROR;
    if (exchange(hSession, kReadLength, 4) != 0 || replyData().size() != 2) return OBJINIT_OK;
    const size_t length = size_t(replyData()[0]) << 8 | replyData()[1];
    if (length == 0) return OBJINIT_OK;
    if (length > kCertBody) {
        VORT_PKCS11_DebugD("IDCard ObjectsInit certificate length error ", 1, length);
        return OBJINIT_OK;
    }
    uint8_t body[kCertBody] = {};
    const size_t blocks = length / kBlock, rest = length % kBlock;
    for (size_t i = 0; i < blocks; ++i)
        if (!readExact(hSession, body + i * kBlock, i * kBlock + kBodyOffset, kBlock)) return OBJINIT_CARD_ERROR;
    if (rest && !readExact(hSession, body + blocks * kBlock, blocks * kBlock + kBodyOffset, rest))
        return OBJINIT_CARD_ERROR;

    VORT_CERT_ATTRS *cert = newBlock(certAttrTempl);
    if (!cert) return OBJINIT_NO_MEMORY;
    if (VORT_ReadCertificate(TOKEN_TYPE_IDC, body, CK_ULONG(length), cert) != 0) {
        std::free(cert);  // not a certificate: the key set has none
        return OBJINIT_OK;
    }
    fillEntry(ks.certPosition, ks, CKO_CERTIFICATE, cert);
    return OBJINIT_OK;
}

// The key set's public and private key objects, when the card answers the
// public-key query with a modulus. 0, or 1 out of memory.
CK_RV enumerateKeys(CK_SESSION_HANDLE hSession, const KeySet &ks) {
    exchange(hSession, kSelectMaster, 2);
    exchange(hSession, kSelectKeyDir, 2);
    const uint8_t query[] = {0x00, 0xCB, 0x3F, 0xFF, 0x0B, 0x4D, 0x09, 0xFF,
                             0xA0, ks.publicKeyTag, 0x05, 0x7F, 0x49, 0x02, 0x81, 0x00};
    if (const CK_RV rv = exchange(hSession, query, 258); rv != 0) {
        VORT_PKCS11_DebugD("IDCard ObjectsInit CKA_MODULUS read error ", 1, rv);
        return OBJINIT_OK;
    }
    const auto data = replyData();
    if (data.size() == 2) return OBJINIT_OK;  // the key set holds no key
    if (data.size() <= kKeyHeader || data.size() > kKeyHeader + kMaxModulus) {
        VORT_PKCS11_DebugD("IDCard ObjectsInit CKA_MODULUS length error ", 1, dwReplyLen);
        return OBJINIT_OK;
    }
    const auto modulus = data.subspan(kKeyHeader);
    // 81 82 LH LL before the modulus: its length, which the reply must hold.
    if (data[11] == 0x81 && data[12] == 0x82 && size_t(data[13] << 8 | data[14]) != modulus.size()) {
        VORT_PKCS11_DebugD("IDCard ObjectsInit CKA_MODULUS length error ", 1, dwReplyLen);
        return OBJINIT_OK;
    }
    VORT_PUBKEY_ATTRS *pub = newBlock(pubKeyAttrTempl);
    if (!pub) return OBJINIT_NO_MEMORY;
    std::copy(modulus.begin(), modulus.end(), pub->modulus);
    pub->modulusBits = CK_ULONG(8 * modulus.size());
    fillEntry(ks.certPosition + 1, ks, CKO_PUBLIC_KEY, pub);
    VORT_PRIVKEY_ATTRS *priv = newBlock(privKeyAttrTempl);
    if (!priv) return OBJINIT_NO_MEMORY;
    fillEntry(ks.certPosition + 2, ks, CKO_PRIVATE_KEY, priv);
    return OBJINIT_OK;
}

// The token's mark of key sets whose certificate belongs to a key replaced
// on the card (bit 0 key set 1), or null.
uint8_t *staleCertificateMarks(CK_SESSION_HANDLE hSession) {
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    return s ? &VORT_Token(s->slotID).staleCertificates : nullptr;
}

uint8_t keySetBit(const KeySet &ks) { return uint8_t(1u << (&ks - kKeySets)); }

// The certificate of a key set whose emptying failed after a generation
// names the key replaced on the card: hosts would offer it beside the new
// key, and its signatures never verify.
void leaveOutStaleCertificate(CK_SESSION_HANDLE hSession, const KeySet &ks) {
    VORT_OBJECT &cert = VORTObj[ks.certPosition];
    const uint8_t *marks = staleCertificateMarks(hSession);
    if (cert.hObject == OBJECT_HANDLE_UNUSED || !marks || !(*marks & keySetBit(ks))) return;
    VORT_PKCS11_DebugD("IDCard ObjectsInit certificate of a replaced key left out, key set ", 1, ks.keyReference);
    std::free(cert.pAttrs);
    cert = VORT_OBJECT{};
    cert.hObject = OBJECT_HANDLE_UNUSED;
}

// The key reference a CKA_ID of one byte names, or -1.
int keyReferenceOf(const CK_ATTRIBUTE &a) {
    if (a.type != CKA_ID || a.ulValueLen != 1 || !a.pValue) return -1;
    const uint8_t b = *static_cast<const uint8_t *>(a.pValue);
    return keySetOf(b) ? b : -1;
}

}  // namespace

CK_ULONG VORT_SetAliasesIDC(CK_SESSION_HANDLE hSession) {
    if (exchange(hSession, kSelectMaster, 2) != 0) return 1;
    if (exchange(hSession, kGetCardData, 11) != 0 || replyData().size() < kCardDataLen) return 2;
    static const char digits[] = "0123456789ABCDEF";
    clearAliases();
    std::memcpy(Alias1, "RSA1", 4);
    std::memcpy(Alias2, "RSA2", 4);
    for (size_t i = 0; i < kCardDataLen; ++i) {
        const uint8_t b = replyData()[i];
        Alias1[4 + 2 * i] = Alias2[4 + 2 * i] = digits[b >> 4];
        Alias1[5 + 2 * i] = Alias2[5 + 2 * i] = digits[b & 15];
    }
    return 0;
}

CK_ULONG VORT_WriteBinaryIDC(CK_SESSION_HANDLE hSession, const uint8_t *buffer, uint16_t offset,
                             uint16_t length) {
    if (uint32_t(offset) + length > kMaxOffset + 1 || (!buffer && length)) {
        VORT_PKCS11_DebugD("IDCard WriteBinary error ", 1, CKR_ARGUMENTS_BAD);
        return kWriteFailed;
    }
    uint8_t command[5 + kPiece] = {0x00, 0xD6};
    for (size_t done = 0; done < length;) {
        const size_t k = std::min<size_t>(kPiece, length - done);
        const size_t at = offset + done;
        command[2] = uint8_t(at >> 8);
        command[3] = uint8_t(at);
        command[4] = uint8_t(k);
        std::memcpy(command + 5, buffer + done, k);
        if (const CK_RV rv = exchange(hSession, std::span(command, 5 + k), 2); rv != 0) {
            VORT_PKCS11_DebugD("IDCard WriteBinary error ", 1, rv);
            return kWriteFailed;
        }
        done += k;
    }
    return 0;
}

CK_ULONG VORT_WriteAliasIDC(CK_SESSION_HANDLE hSession, uint8_t keyReference) {
    const KeySet *ks = keySetOf(keyReference);
    if (!ks) return 3;  // no such certificate file
    if ((!Alias1[0] || !Alias2[0]) && VORT_SetAliasesIDC(hSession) != 0) {
        VORT_PKCS11_Debug("IDCard WriteAlias CKR_FUNCTION_FAILED");
        return kAliasesUnreadable;
    }
    static const char *const texts[4] = {"IDCard WriteAlias 1 APDU error ", "IDCard WriteAlias 2 APDU error ",
                                         "IDCard WriteAlias 3 APDU error ", "IDCard WriteAlias 4 APDU error "};
    int step = 0;
    if (openCertFileForWrite(hSession, *ks, 0, texts, step) != 0) return CK_ULONG(step);
    const CK_ULONG rv =
        VORT_WriteBinaryIDC(hSession, reinterpret_cast<const uint8_t *>(ks->alias), kBodyOffset, kAliasTextLen);
    if (rv != 0) VORT_PKCS11_DebugD("IDCard WriteAlias error ", 1, rv);
    return rv;
}

CK_RV fLoginIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_USER_TYPE reference, CK_UTF8CHAR_PTR pPin,
                CK_ULONG ulPinLen) {
    // The PIN block carries the card's four PIN bytes and nothing else: a
    // PIN of any other length is not the card's PIN, and a shorter one would
    // be read beyond its end. C_Login has no length code: the PIN is wrong.
    if (!pPin || ulPinLen != kPinDigits) {
        VORT_PKCS11_Debug("IDCard Login CKR_PIN_INCORRECT");
        return CKR_PIN_INCORRECT;
    }
    exchange(hSession, kSelectMaster, 2);
    uint8_t verify[13] = {0x00, 0x20, 0x00, uint8_t(reference), 0x08};
    std::memcpy(verify + 5, pPin, kPinDigits);
    std::memset(verify + 5 + kPinDigits, '0', 8 - kPinDigits);
    const CK_RV rv = exchange(hSession, verify, 2);
    VORT_Wipe(verify, sizeof verify);
    VORT_WipeReply();
    switch (rv) {
    case 0:
        VORT_NotePinState(hSession, 0);
        VORT_PKCS11_Debug("IDCard Login CKR_OK");
        return CKR_OK;
    case 0x63C1:
    case 0x63C2:
        VORT_NotePinState(hSession, VORT_PinFlagsOfTriesLeft(unsigned(rv & 0x0F)));
        VORT_PKCS11_Debug("IDCard Login CKR_PIN_INCORRECT");
        return CKR_PIN_INCORRECT;
    case 0x6983:
    case 0x6984:
        VORT_NotePinState(hSession, CKF_USER_PIN_LOCKED);
        VORT_PKCS11_Debug("IDCard Login CKR_PIN_LOCKED");
        return CKR_PIN_LOCKED;
    case 0x6F86:
        VORT_PKCS11_Debug("IDCard Login CKR_USER_ALREADY_LOGGED_IN");
        return CKR_USER_ALREADY_LOGGED_IN;
    default:
        VORT_PKCS11_DebugD("IDCard Login error ", 1, rv);
        return CKR_FUNCTION_FAILED;
    }
}

// The card has no command that ends a PIN verification, and pcscd keeps it
// powered while any connection is open: only a reset makes it forget. A
// session that logged out before has nothing left to end; another reset
// would only end a login made since in another session.
CK_RV fLogoutIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession) {
    VORT_SESSION *s = VORT_SessionEntry(hSession);
    if (!s || s->loginState != LOGIN_STATE_LOGGED_IN) return CKR_OK;
    VORT_OwnReset(*s);
    DWORD protocol = 0;
    const LONG rc = VORT_SCardReconnect(s->hCard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                        SCARD_RESET_CARD, &protocol);
    if (rc != SCARD_S_SUCCESS) {
        VORT_PKCS11_DebugD("IDCard Logout error ", 1, CK_ULONG(rc));
        return CKR_FUNCTION_FAILED;
    }
    VORT_SetProtocol(*s, protocol);
    return CKR_OK;
}

CK_RV fObjectsInitIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession) {
    VORT_FreeObjects();
    clearAliases();
    VORTObj = static_cast<VORT_OBJECT *>(std::calloc(kObjects, sizeof(VORT_OBJECT)));
    if (!VORTObj) return OBJINIT_NO_MEMORY;
    for (size_t i = 0; i < kObjects; ++i) VORTObj[i].hObject = OBJECT_HANDLE_UNUSED;
    if (VORT_SetAliasesIDC(hSession) != 0) return kAliasesUnreadable;
    for (const KeySet &ks : kKeySets) {
        if (const CK_RV rv = enumerateCertificate(hSession, ks)) return rv;
        if (const CK_RV rv = enumerateKeys(hSession, ks)) return rv;
        leaveOutStaleCertificate(hSession, ks);
    }
    // One above the highest object present.
    while (ulObjCount > 0 && VORTObj[ulObjCount - 1].hObject == OBJECT_HANDLE_UNUSED) --ulObjCount;
    return OBJINIT_OK;
}

CK_RV fCreateObjectIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE_PTR phObject) {
    auto *cert = static_cast<VORT_CERT_IMPORT *>(std::malloc(sizeof(VORT_CERT_IMPORT)));
    if (!cert) return CKR_HOST_MEMORY;
    CK_RV rv = VORT_ImportCertificate(TOKEN_TYPE_IDC, hSession, pTemplate, ulCount, cert);
    const KeySet *ks = rv == CKR_OK ? keySetOf(CK_ULONG(cert->idByte)) : nullptr;
    if (rv == CKR_OK && !ks) rv = CKR_TEMPLATE_INCOMPLETE;  // four counted, none a CKA_ID
    if (ks) {
        static const char *const texts[4] = {
            "IDCard CreateObject 1 APDU error ", "IDCard CreateObject 2 APDU error ",
            "IDCard CreateObject 3 APDU error ", "IDCard CreateObject 4 APDU error "};
        const uint16_t length = uint16_t(cert->bodyLen);
        // What the write overwrites (the length field and the bytes of the
        // new body) is read first, so that a failing write can put it back.
        static uint8_t old[kBodyOffset + VORT_CERT_GZIP_MAX];
        const std::span<uint8_t> kept(old, kBodyOffset + length);
        int step = 0;
        const CK_RV opened = openCertFileForWrite(hSession, *ks, length, texts, step, kept);
        CK_ULONG w = 0;
        if (opened == 0 && (w = VORT_WriteBinaryIDC(hSession, cert->body, kBodyOffset, length)) != 0)
            VORT_PKCS11_DebugD("IDCard CreateObject write binary APDU error ", 1, w);
        if (opened != 0 || w != 0) {
            rv = CKR_FUNCTION_FAILED;
            // A refused length write changed nothing; one lost in PC/SC may have.
            if (w != 0 || (step == 4 && opened > 0xFFFF)) restoreCertFile(hSession, *ks, kept);
        } else {
            if (uint8_t *marks = staleCertificateMarks(hSession)) *marks &= uint8_t(~keySetBit(*ks));
            if (phObject) *phObject = ks->certPosition + 1;
        }
    }
    std::free(cert);
    return rv;
}

CK_RV fGenerateKeyPairIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                          CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                          CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    if (pMechanism && pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) {
        VORT_PKCS11_DebugD("IDCard GenerateKeyPair unknown mechanism ", 1, pMechanism->mechanism);
        return CKR_MECHANISM_INVALID;
    }
    if (const CK_RV rv = VORT_CheckKeyPairSize(TOKEN_TYPE_IDC, CKM_RSA_PKCS_KEY_PAIR_GEN, pPublicKeyTemplate,
                                               ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                               ulPrivateKeyAttributeCount))
        return rv;
    int reference = -1;
    for (CK_ULONG i = 0; pPublicKeyTemplate && i < ulPublicKeyAttributeCount; ++i)
        if (const int r = keyReferenceOf(pPublicKeyTemplate[i]); r >= 0) reference = r;
    for (CK_ULONG i = 0; pPrivateKeyTemplate && i < ulPrivateKeyAttributeCount; ++i) {
        const int r = keyReferenceOf(pPrivateKeyTemplate[i]);
        if (r < 0) continue;
        if (reference >= 0 && r != reference) {
            VORT_PKCS11_Debug("IDCard GenerateKeyPair CKR_TEMPLATE_INCONSISTENT");
            return CKR_TEMPLATE_INCONSISTENT;
        }
        reference = r;
    }
    const KeySet *ks = reference >= 0 ? keySetOf(CK_ULONG(reference)) : nullptr;
    if (!ks) {
        VORT_PKCS11_Debug("IDCard GenerateKeyPair CKR_ATTRIBUTE_VALUE_INVALID");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }

    const uint8_t generate[] = {0x00, 0x46, 0x02, 0x00, 0x05, 0xA4, 0x03, 0x84, 0x01, ks->keyReference};
    const std::span<const uint8_t> steps[] = {kSelectMaster, kSelectKeyDir, generate};
    static const char *const texts[] = {"IDCard GenerateKeyPair 1 APDU error ",
                                        "IDCard GenerateKeyPair 2 APDU error ",
                                        "IDCard GenerateKeyPair 3 APDU error "};
    for (size_t i = 0; i < std::size(steps); ++i) {
        if (const CK_RV rv = exchange(hSession, steps[i], 2); rv != 0) {
            VORT_PKCS11_DebugD(texts[i], 1, rv);
            return CKR_FUNCTION_FAILED;
        }
    }
    // Emptying the certificate is a command of its own: a card error there
    // is tried once more, and failing that the old certificate, which names
    // the key just replaced, stays out of the table until one is stored.
    CK_ULONG emptied = VORT_WriteAliasIDC(hSession, ks->keyReference);
    if (emptied != 0) {
        VORT_PKCS11_DebugD("IDCard GenerateKeyPair write alias error ", 1, emptied);
        emptied = VORT_WriteAliasIDC(hSession, ks->keyReference);
    }
    if (emptied != 0) {
        VORT_PKCS11_DebugD("IDCard GenerateKeyPair write alias error ", 1, emptied);
        if (uint8_t *marks = staleCertificateMarks(hSession)) *marks |= keySetBit(*ks);
        oiFlags |= 1;  // the new key is on the card: its modulus is read again
        return CKR_FUNCTION_FAILED;
    }

    oiFlags |= 1;
    const VORT_SESSION *s = VORT_SessionEntry(hSession);
    switch (VORTObjectsInit(hSession, s ? s->tokenType : TOKEN_TYPE_IDC)) {
    case OBJINIT_NO_MEMORY:
        VORT_PKCS11_Debug("IDCard GenerateKeyPair CKR_HOST_MEMORY");
        return CKR_HOST_MEMORY;
    case OBJINIT_CARD_ERROR:
        VORT_PKCS11_Debug("IDCard GenerateKeyPair CKR_DEVICE_ERROR");
        return CKR_DEVICE_ERROR;
    default: break;
    }
    if (phPublicKey) *phPublicKey = ks->certPosition + 2;
    if (phPrivateKey) *phPrivateKey = ks->certPosition + 3;
    return CKR_OK;
}

CK_RV fSignIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    if (!pData || !pulSignatureLen) return CKR_ARGUMENTS_BAD;
    if (ulDataLen > kMaxSignData) {
        VORT_PKCS11_DebugD("IDCard Sign CKR_DATA_LEN_RANGE ", 1, ulDataLen);
        return CKR_DATA_LEN_RANGE;
    }
    // The key recorded at sign initialisation must still name a key set's
    // object: the table may have been rebuilt since.
    const KeySet *ks = nullptr;
    if (VORTObj && hSignKeyIDC >= 1 && hSignKeyIDC <= ulObjCount &&
        VORTObj[hSignKeyIDC - 1].hObject == hSignKeyIDC)
        ks = keySetOf(VORTObj[hSignKeyIDC - 1].id[0]);
    if (!ks) {
        VORT_PKCS11_Debug("IDCard Sign CKR_KEY_HANDLE_INVALID");
        return CKR_KEY_HANDLE_INVALID;
    }

    // The signature is as long as the key set's modulus, read with the table.
    const VORT_OBJECT *pub = ks->certPosition + 1 < ulObjCount ? &VORTObj[ks->certPosition + 1] : nullptr;
    const CK_ULONG modulusLen = pub && pub->hObject != OBJECT_HANDLE_UNUSED && pub->pAttrs
                                    ? static_cast<VORT_PUBKEY_ATTRS *>(pub->pAttrs)->modulusBits / 8
                                    : 0;
    // Without a modulus no length is known: the card's attempt fails below.
    if (CK_RV early; modulusLen && VORT_SignAnsweredBeforeCard(TOKEN_TYPE_IDC, modulusLen, pSignature,
                                                               pulSignatureLen, &early))
        return early;

    exchange(hSession, kSelectMaster, 2);
    if (const CK_RV rv = exchange(hSession, kSelectKeyDir, 2); rv != 0 && rv != kSwFileNotFound) {
        VORT_PKCS11_DebugD("IDCard Sign 1 APDU error ", 1, rv);
        return CKR_DEVICE_ERROR;
    }
    const uint8_t setEnv[] = {0x00, 0x22, 0x41, 0xA4, 0x09, 0x95, 0x01, 0x40,
                              0x84, 0x01, ks->keyReference, 0x80, 0x01, 0x02};
    if (const CK_RV rv = exchange(hSession, setEnv, 2); rv != 0) {
        VORT_PKCS11_DebugD("IDCard Sign 2 APDU error ", 1, rv);
        return CKR_DEVICE_ERROR;
    }
    uint8_t authenticate[5 + kMaxSignData] = {0x00, 0x88, 0x02, 0x00, uint8_t(ulDataLen)};
    std::memcpy(authenticate + 5, pData, ulDataLen);
    if (const CK_RV rv = exchange(hSession, std::span(authenticate, 5 + ulDataLen), 258); rv != 0) {
        VORT_PKCS11_DebugD("IDCard Sign 3 APDU error ", 1, rv);
        return CKR_FUNCTION_FAILED;
    }
    const auto signature = replyData();
    if (signature.empty() || signature.size() != modulusLen) {
        VORT_PKCS11_DebugD("IDCard Sign signature length error ", 1, signature.size());
        return CKR_FUNCTION_FAILED;
    }
    return VORT_SignOutput(TOKEN_TYPE_IDC, signature.data(), CK_ULONG(signature.size()), pSignature,
                           pulSignatureLen);
}

CK_RV fDestroyObjectIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    VORT_PKCS11_Debug("IDCard DestroyObject CKR_FUNCTION_NOT_SUPPORTED");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV fGenerateRandomIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    VORT_PKCS11_Debug("IDCard GenerateRandom CKR_FUNCTION_NOT_SUPPORTED");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Both values are read by the enumeration: nothing is left to load.
CK_RV fGetPublicKeyIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV fGetCertificateIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV fSetPinIDC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
