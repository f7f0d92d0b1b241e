// What the eToken 72K and JaCarta drivers share: the proprietary applet
// command family (class 80) with its named key containers. The two speak
// the same commands with other parameters; a Family holds what differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "VORT_PKCS11_TokenRules.h"
#include "VORT_PKCS11_Tokens.h"

// The families' applet selection: SELECT and the initialisation of the
// applet's variables (the eToken 72K then reads its serial). 0, or the
// result of the failing exchange.
CK_RV fSelectAppletET72K(CK_SESSION_HANDLE hSession);
CK_RV fSelectAppletJC(CK_SESSION_HANDLE hSession);

namespace applet {

// Status words with a meaning of their own.
constexpr CK_RV kSwWrongPin = 0x6413;
constexpr CK_RV kSwNotLoggedIn = 0x6414;
constexpr CK_RV kSwObjectAbsent = 0x6419;
constexpr CK_RV kSwContainerAbsent = 0x6428;
constexpr CK_RV kSwPinBlocked = 0x6983;

// Reply capacity "not set": the exchange keeps the length the previous one left.
constexpr DWORD kCapacityKept = 0;

constexpr size_t kMaxLc = 255;
constexpr size_t kMaxNameLen = 20;  // what every command and the certificate store carry
constexpr size_t kRsaBlock = 256;
constexpr CK_ULONG kMaxRsaData = kRsaBlock - 11;  // type 1 padding needs 00 01, 8 x FF, 00
constexpr size_t kGostHalf = 32;
constexpr size_t kGostValue = 2 * kGostHalf;
// The largest data an extended command carries: the JaCarta's certificate
// store (gzH gzL 00 n name and the compressed body).
constexpr size_t kMaxExtendedData = VORT_CERT_GZIP_MAX + kMaxNameLen + 4;

// memcpy that takes an empty source (a reply without data) as nothing to copy.
void copyBytes(void *dst, const uint8_t *src, size_t n);

// A command APDU: CLA INS P1 P2 Lc data, without Le. The callers check
// their lengths first; an overlong command is refused here rather than cut.
class Command {
public:
    Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
    ~Command();  // may hold a PIN
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    Command &add(uint8_t b) { return add(&b, 1); }
    Command &add(const uint8_t *p, size_t n);
    Command &addWord(size_t v) { return add(uint8_t(v >> 8)).add(uint8_t(v)); }
    // 00 n name
    Command &addName(const uint8_t *name, size_t n) { return add(0x00).add(uint8_t(n)).add(name, n); }
    Command &addName(const VORT_OBJECT &o) { return addName(o.name, o.nameLen); }

    // One-byte Lc (at most 255 data bytes); a command without data ends in 00.
    CK_RV send(CK_SESSION_HANDLE hSession, DWORD capacity);
    // Extended Lc: 00 LcH LcL.
    CK_RV sendExtended(CK_SESSION_HANDLE hSession, DWORD capacity);

private:
    static constexpr size_t kHeader = 7;  // CLA INS P1 P2 00 LcH LcL
    CK_RV transmit(CK_SESSION_HANDLE hSession, DWORD capacity, size_t start);

    uint8_t head_[4];
    uint8_t bytes_[kHeader + kMaxExtendedData];
    size_t dataLen_ = 0;
    bool overflow_ = false;
};

// A command of the family's class 80.
inline Command cmd(uint8_t ins, uint8_t p1, uint8_t p2 = 0x00) { return Command(0x80, ins, p1, p2); }

// Data part of the last reply (the status word cut off).
std::span<const uint8_t> replyData();

// Where a container name ends in the card's reply.
enum class NameEnd {
    FirstZero,  // the name holds no zero byte (eToken 72K)
    WholeReply  // the name is all of the data and may hold zero bytes (JaCarta)
};

// A container name from a reply. len is the name's length as the card gave
// it; the bytes are kept only when it fits (fits()).
struct Name {
    uint8_t bytes[kMaxNameLen] = {};
    size_t len = 0;
    bool fits() const { return len <= kMaxNameLen; }
};
Name nameFromReply(NameEnd end);

// Selection state of the session's card connection.
bool appletSelected(CK_SESSION_HANDLE hSession);
void setAppletSelected(CK_SESSION_HANDLE hSession, CK_BBOOL selected);

// The record of a handle that holds an object, or null.
VORT_OBJECT *record(CK_OBJECT_HANDLE h);

// Log hooks that take a null text as nothing to log.
void log(const char *text);
void logResult(const char *text, CK_RV r);

// The 256-byte PKCS#1 v1.5 type 1 block of len (at most kMaxRsaData) bytes.
void pkcs1Block(const uint8_t *data, CK_ULONG len, uint8_t (&block)[kRsaBlock]);

// Log texts of the operations the two families share (kTexts in the unit
// holds each family's wording); a family without a text logs nothing there.
enum class Text : uint8_t {
    SelectError,
    InitVarsError,
    EnumerationSelectError,
    CountError,
    CountZero,
    CountTooLarge,
    NameError,
    NameTooLong,
    ProbeError,
    ObjectsCount,
    ObjectsOk,
    LoginOk,
    LoginWrongPin,
    LoginLocked,
    LoginDeviceError,
    LoginFailed,
    LoginPinLen,
    LogoutError,
    LogoutOk,
    SetPinWrong,
    SetPinFailed,
    SetPinFailedResult,
    SetPinLen,
    CreateNameError,
    CreateIncomplete,
    CreateOk,
    NotACertificate,
    KeyGenNotLoggedIn,
    KeyGenFailed,
    KeyGenOk,
    SignKeyHandle,
    SignDataLen,
    SignUnknownMechanism,
    DestroyError,
    DestroyOk,
    Count
};

// What differs between the families in the operations they share.
struct Family {
    CK_ULONG tokenType;
    unsigned textColumn;  // in kTexts
    CK_RV (*select)(CK_SESSION_HANDLE);
    // An applet that cannot be selected ends the enumeration (JaCarta).
    bool enumerationNeedsSelection;
    uint8_t verifyP1;
    uint8_t changePinP1;
    uint8_t probeP1;
    uint8_t deleteP1;
    DWORD nameCapacity;  // container name command during enumeration
    NameEnd nameEnd;
    uint8_t rsaKeyGenP1;
    DWORD gostKeyGenCapacity;
    DWORD rsaKeyGenCapacity;
    bool keyGenFailureLogsResult;

    const char *text(Text t) const;
    // The family's text (null: none), with the number where it ends in a blank.
    void log(Text t) const;
    void log(Text t, CK_ULONG number) const;
};

extern const Family kFamilyET72K;
extern const Family kFamilyJC;

// fSelectApplet's first two steps: SELECT with the AID, then the
// initialisation of the applet's variables. 0, or the failing result.
CK_RV selectApplet(const Family &f, CK_SESSION_HANDLE hSession, const uint8_t *aid, uint8_t aidLen);

CK_RV login(const Family &f, CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV logout(const Family &f, CK_SESSION_HANDLE hSession);
// 0 done, 1 out of memory, 2 card error.
CK_RV objectsInit(const Family &f, CK_SESSION_HANDLE hSession);
CK_RV setPin(const Family &f, CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
             CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
CK_RV destroyObject(const Family &f, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);

// The record of a certificate handle (only its block takes a certificate
// value), or null, logged.
VORT_OBJECT *certificateRecord(const Family &f, CK_OBJECT_HANDLE hObject);

// Writes a checked, compressed certificate body into the named container
// on the card (the family's commands); CKR_OK or CKR_FUNCTION_FAILED.
using CertificateWriter = CK_RV (*)(CK_SESSION_HANDLE hSession, const uint8_t *body, size_t bodyLen,
                                    const Name &container);
// fCreateObject of both families: checks and compresses the template (the
// rules every family applies), finds the container it names (a matching
// label's container, else the one the card names for the CKA_ID index) and
// has the family write the body there; then reads the table again and
// hands out the handle of that container's certificate record.
CK_RV storeCertificate(const Family &f, CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CertificateWriter write, CK_OBJECT_HANDLE_PTR phObject);

// Sends the generation of a key pair of a checked mechanism in the container
// name, then rebuilds the table and hands out the new container's keys.
CK_RV generateKeyPair(const Family &f, CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE type, const uint8_t *name,
                      uint8_t nameLen, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);

// One signing path: the card's signature of the data (within the family's
// limits, checked before) into sig and its length.
using SignPath = CK_RV (*)(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, const VORT_OBJECT &key,
                           const uint8_t *data, CK_ULONG len, uint8_t (&sig)[kRsaBlock], size_t *sigLen);
// The length of the key's RSA signature without a signature: *n, or 0 when
// its modulus is not read yet and read is false (with read, the modulus is
// read first). Non-zero when the key has no modulus to sign with.
using RsaLength = CK_RV (*)(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, const VORT_OBJECT &key,
                            bool read, CK_ULONG *n);
struct SignPaths {
    SignPath rsa;
    SignPath gost;
    RsaLength rsaLength;
};
// fSign of both families: the pending key and mechanism, the data limits,
// a length query or short buffer answered without the card, the card's
// signature, then the sign output rule.
CK_RV sign(const Family &f, const SignPaths &paths, VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession,
           CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);

// A failed signing command: its text with the result, then the key handle;
// CKR_FUNCTION_FAILED.
CK_RV signFailed(const Family &f, const char *text, CK_RV r, CK_OBJECT_HANDLE hKey);

}  // namespace applet
