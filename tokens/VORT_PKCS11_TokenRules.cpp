#include "VORT_PKCS11_TokenRules.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "VORT_PKCS11_Debug.h"
#include "certutil/ASN1.h"
#include "certutil/Gzip.h"

// VORT_FillCertificate copies with the parser's lengths and no further check, so a length that
// fits the parser's buffer must also fit the attribute.
static_assert(sizeof ucIssuer == sizeof VORT_CERT_ATTRS::issuer);
static_assert(sizeof ucSN == sizeof VORT_CERT_ATTRS::serialNumber);
static_assert(sizeof ucSubject == sizeof VORT_CERT_ATTRS::subject);
// Equal capacity means a certificate accepted for import also fits the block it is read back into.
static_assert(sizeof VORT_CERT_IMPORT::value == sizeof VORT_CERT_ATTRS::value);

namespace {

// How a family finds the container a certificate goes to.
enum class Target {
    LabelOrId,          // a matching label's object, else the CKA_ID index
    LaterOfLabelAndId,  // the container ID given last
    KeyReference,       // the identity card's key set 0x87 / 0x88
};

// A null text means that event is not logged. With acceptsLabel false, a CKA_LABEL is handled like
// an unknown attribute: not counted and not searched for.
struct Family {
    Target target;
    bool acceptsLabel;
    const char *labelTooLong;
    const char *idWrongLength;
    const char *unknownType;
    const char *incomplete;
    const char *gzipError;
    const char *gzipTooLong;
    const char *signOk;
    const char *signTooSmall;
    const char *ungzipError;
    const char *getCertOk;
};

// Indexed by token type; entry 0 (no family) logs nothing.
constexpr Family kFamilies[] = {
    {Target::LabelOrId, true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {Target::KeyReference, false, nullptr, nullptr, "IDCard CreateObject unknown type:",
     "IDCard CreateObject CKR_TEMPLATE_INCOMPLETE", "IDCard CreateObject gzip cert error ",
     "IDCard CreateObject error gzipped cert length ", nullptr, nullptr, nullptr, nullptr},
    {Target::LabelOrId, true, "EToken72K CreateObject CKA_LABEL len > 40 bytes",
     "EToken72K CreateObject CKA_ID len > 1 byte",
     "EToken72K CreateObject CreateObject unknown type: ",
     "EToken72K CreateObject CKR_TEMPLATE_INCOMPLETE", nullptr,
     "EToken72K CreateObject error gzipped cert length ", "EToken72K Sign CKR_OK", nullptr,
     "EToken72K GetCertificate cert ungzip error ", "EToken72K GetCertificate CKR_OK"},
    {Target::LaterOfLabelAndId, true, nullptr, nullptr, "KAZTOKEN CreateObject unknown type: ",
     "KAZTOKEN CreateObject CKR_TEMPLATE_INCOMPLETE", "KAZTOKEN CreateObject gzip cert error ",
     "KAZTOKEN CreateObject error gzipped cert length ", "KAZTOKEN Sign CKR_OK", nullptr,
     "KAZTOKEN GetCertificate cert ungzip error ", "KAZTOKEN GetCertificate CKR_OK"},
    {Target::LabelOrId, true, nullptr, nullptr, "JaCarta CreateObject unknown type: ",
     "JaCarta CreateObject CKR_TEMPLATE_INCOMPLETE", nullptr,
     "JaCarta CreateObject error gzipped cert length ", "JaCarta Sign CKR_OK",
     "JaCarta Sign CKR_BUFFER_TOO_SMALL", "JaCarta GetCertificate cert ungzip error ",
     "JaCarta GetCertificate CKR_OK"},
};

// A type beyond the table falls back to row 0, which accepts labels and logs nothing.
const Family &family(CK_ULONG tokenType) {
    return tokenType < std::size(kFamilies) ? kFamilies[tokenType] : kFamilies[0];
}

void log(const char *text) {
    if (text) VORT_PKCS11_Debug(text);
}

void log(const char *text, CK_ULONG number) {
    if (text) VORT_PKCS11_DebugD(text, 1, number);
}

constexpr uint8_t kNoContainer = 0xFF;
constexpr uint8_t kKeySet1 = 0x87;
constexpr uint8_t kKeySet2 = 0x88;

// Maps 0xFF to -1 so that the "at least 0" tests in targetFound see it as absent; 0x05 stays 5.
int containerOrNone(uint8_t id) { return id == kNoContainer ? -1 : id; }

// Copies the bytes because pValue need not be aligned for a CK_ULONG. A value that is too short is
// refused, and extra bytes are ignored.
bool ulongValue(const CK_ATTRIBUTE &a, CK_ULONG &v) {
    if (!a.pValue || a.ulValueLen < sizeof v) return false;
    std::memcpy(&v, a.pValue, sizeof v);
    return true;
}

bool firstByte(const CK_ATTRIBUTE &a, uint8_t &b) {
    if (!a.pValue || a.ulValueLen < 1) return false;
    b = *static_cast<const uint8_t *>(a.pValue);
    return true;
}

// First object whose label equals the text (up to its first zero byte).
long findLabel(const CK_ATTRIBUTE &a) {
    // The caller's text needs no terminator, since strnlen stops at ulValueLen. Lengths are
    // compared before bytes, so "RSA1" does not match "RSA10".
    const char *text = static_cast<const char *>(a.pValue);
    const size_t len = text ? strnlen(text, a.ulValueLen) : 0;
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i) {
        const VORT_OBJECT &o = VORTObj[i];
        // An unused slot may hold a zeroed label, which an empty text would otherwise match.
        if (o.hObject == OBJECT_HANDLE_UNUSED) continue;
        if (strnlen(o.label, sizeof o.label) == len && std::memcmp(o.label, text, len) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

bool targetFound(const Family &f, const VORT_CERT_IMPORT &in) {
    switch (f.target) {
    case Target::LabelOrId:
        return in.labelObject >= 0 || in.idByte >= 0;
    // containerId follows template order: a matching label or an ID replaces the earlier value,
    // and a later ID of 0xFF clears it again.
    case Target::LaterOfLabelAndId:
        return in.containerId >= 0;
    case Target::KeyReference:
        return in.idByte >= 0;
    }
    return false;
}

void setDeviceError(CK_SESSION_HANDLE hSession, CK_ULONG error) {
    if (VORT_SESSION *s = hSession == 0 ? nullptr : VORT_SessionEntry(hSession)) s->ulDeviceError = error;
}

// CK_DATE of a validity time, from the time's own year: a UTCTime YY is
// 19YY from 50 on and 20YY below (RFC 5280), a GeneralizedTime carries all
// four digits. A time not captured gives "20" and six zero bytes.
void toDate(const char (&time)[13], uint8_t type, CK_DATE &date) {
    char ymd[8];
    if (type == ASN1_GENERALIZED_TIME) {
        std::memcpy(ymd, time, sizeof ymd);
    } else {
        const bool digits = time[0] >= '0' && time[0] <= '9' && time[1] >= '0' && time[1] <= '9';
        // The tens digit alone settles the century: "500101" becomes 19500101 and "491231" becomes
        // 20491231.
        const bool nineteen = type == ASN1_UTC_TIME && digits && time[0] >= '5';
        ymd[0] = nineteen ? '1' : '2';
        ymd[1] = nineteen ? '9' : '0';
        std::memcpy(ymd + 2, time, 6);
    }
    // CK_DATE fields are fixed-width characters without terminators, so exactly 4, 2 and 2 bytes
    // are copied.
    std::memcpy(date.year, ymd, 4);
    std::memcpy(date.month, ymd + 4, 2);
    std::memcpy(date.day, ymd + 6, 2);
}

}  // namespace

bool VORT_SignAnsweredBeforeCard(CK_ULONG tokenType, CK_ULONG n, CK_BYTE_PTR pSignature,
                                 CK_ULONG_PTR pulSignatureLen, CK_RV *rv) {
    if (!pulSignatureLen || !rv) return false;
    // An unknown RSA size: a length query may name somewhat more than the
    // signature takes, and no key is smaller than the smallest size.
    const CK_ULONG needed = n ? n : VORT_RSA_SIG_MAX;
    if (pSignature && *pulSignatureLen >= (n ? n : VORT_RSA_SIG_MIN)) return false;
    *rv = VORT_SignOutput(tokenType, nullptr, needed, pSignature, pulSignatureLen);
    return true;
}

bool VORT_SignNeedsKeySize(CK_ULONG n, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return n == 0 && pSignature && pulSignatureLen && *pulSignatureLen >= VORT_RSA_SIG_MIN &&
           *pulSignatureLen < VORT_RSA_SIG_MAX;
}

CK_RV VORT_SignOutput(CK_ULONG tokenType, const uint8_t *signature, CK_ULONG n,
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    const Family &f = family(tokenType);
    if (!pulSignatureLen || (!signature && n && pSignature && *pulSignatureLen >= n)) return CKR_ARGUMENTS_BAD;
    const bool tooSmall = pSignature && *pulSignatureLen < n;
    *pulSignatureLen = n;
    if (tooSmall) {
        log(f.signTooSmall);
        return CKR_BUFFER_TOO_SMALL;
    }
    if (pSignature && n) std::memcpy(pSignature, signature, n);
    log(f.signOk);
    return CKR_OK;
}

CK_RV VORT_CheckCertificateValue(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount) {
    const CK_ATTRIBUTE *value = nullptr;
    for (CK_ULONG i = 0; pTemplate && i < ulCount; ++i)
        if (pTemplate[i].type == CKA_VALUE) value = &pTemplate[i];
    // Nothing but one whole certificate replaces the stored one.
    if (!value || isWholeCertificate(static_cast<const uint8_t *>(value->pValue), value->ulValueLen)) return CKR_OK;
    VORT_PKCS11_DebugD("CreateObject CKA_VALUE is no certificate, length ", 1, value->ulValueLen);
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV VORT_ImportCertificate(CK_ULONG tokenType, CK_SESSION_HANDLE hSession,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, VORT_CERT_IMPORT *out) {
    if (!out || (!pTemplate && ulCount)) return CKR_ARGUMENTS_BAD;
    const Family &f = family(tokenType);
    std::memset(out, 0, sizeof *out);
    out->labelObject = -1;
    out->idByte = -1;
    out->containerId = -1;

    CK_ULONG counted = 0;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE &a = pTemplate[i];
        CK_ULONG objClass;
        uint8_t b;
        switch (a.type) {
        case CKA_CLASS:
            if (ulongValue(a, objClass) && objClass == CKO_CERTIFICATE) ++counted;
            continue;
        case CKA_TOKEN:
            if (firstByte(a, b) && b == CK_TRUE) ++counted;
            continue;
        case CKA_VALUE:
            if (a.ulValueLen > sizeof out->value || (!a.pValue && a.ulValueLen))
                return CKR_ATTRIBUTE_VALUE_INVALID;
            std::memset(out->value, 0, sizeof out->value);
            if (a.ulValueLen) std::memcpy(out->value, a.pValue, a.ulValueLen);
            out->valueLen = a.ulValueLen;
            ++counted;
            continue;
        case CKA_LABEL:
            if (!f.acceptsLabel) break;
            if (a.ulValueLen > VORT_CERT_LABEL_MAX || (!a.pValue && a.ulValueLen)) {
                log(f.labelTooLong);
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            if (const long pos = findLabel(a); pos >= 0) {
                out->labelObject = pos;
                out->containerId = containerOrNone(VORTObj[pos].id[0]);
            }
            ++counted;
            continue;
        case CKA_ID:
            if (f.target == Target::KeyReference) {
                if (!firstByte(a, b) || (b != kKeySet1 && b != kKeySet2))
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                out->idByte = out->containerId = b;
            } else {
                if (a.ulValueLen != 1 || !a.pValue) {
                    log(f.idWrongLength);
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                }
                out->idByte = out->containerId =
                    containerOrNone(*static_cast<const uint8_t *>(a.pValue));
            }
            ++counted;
            continue;
        default:
            break;
        }
        log(f.unknownType, a.type);
    }

    if (const CK_RV rv = VORT_CheckCertificateValue(pTemplate, ulCount)) return rv;
    if (counted < 4 || !targetFound(f, *out)) {
        log(f.incomplete);
        return CKR_TEMPLATE_INCOMPLETE;
    }

    int32_t len = sizeof out->body;
    const int rc = gzip(out->value, static_cast<int32_t>(out->valueLen), out->body, &len);
    if (rc != Z_OK && rc != Z_STREAM_END) {
        setDeviceError(hSession, static_cast<CK_ULONG>(rc));
        log(f.gzipError, static_cast<CK_ULONG>(rc));
        return CKR_FUNCTION_FAILED;
    }
    out->bodyLen = len;
    if (len > VORT_CERT_GZIP_MAX) {
        log(f.gzipTooLong, static_cast<CK_ULONG>(len));
        return CKR_DEVICE_MEMORY;
    }
    return CKR_OK;
}

// All checks come before the first write, so a result of 2 leaves attrs unchanged. Bytes of value
// beyond derLen keep what the caller's block held.
CK_RV VORT_FillCertificate(const uint8_t *der, int32_t derLen, VORT_CERT_ATTRS *attrs) {
    if (!attrs || derLen < 0 || static_cast<size_t>(derLen) > sizeof attrs->value ||
        (!der && derLen))
        return 2;
    if (derLen) std::memcpy(attrs->value, der, static_cast<size_t>(derLen));
    attrs->valueLen = static_cast<CK_ULONG>(derLen);

    // Results arrive in globals shared by all callers, so the copies below must finish before
    // another parse starts.
    parseASN1(der, derLen);
    std::memcpy(attrs->issuer, ucIssuer, static_cast<size_t>(isLen));
    attrs->issuerLen = static_cast<CK_ULONG>(isLen);
    std::memcpy(attrs->serialNumber, ucSN, static_cast<size_t>(snLen));
    attrs->serialNumberLen = static_cast<CK_ULONG>(snLen);
    std::memcpy(attrs->subject, ucSubject, static_cast<size_t>(sjLen));
    attrs->subjectLen = static_cast<CK_ULONG>(sjLen);
    toDate(notBefore, notBeforeType, attrs->startDate);
    toDate(notAfter, notAfterType, attrs->endDate);
    return 0;
}

// A nonzero result tells the driver that the body did not decompress; the identity card driver
// then frees the block and lists no certificate for that key set.
CK_RV VORT_ReadCertificate(CK_ULONG tokenType, const uint8_t *body, CK_ULONG bodyLen,
                           VORT_CERT_ATTRS *attrs) {
    const Family &f = family(tokenType);
    if (!attrs) return 2;
    uint8_t der[VORT_CERT_MAX];
    int32_t len = sizeof der;
    // Without the clamp, a length such as 0x80000000 would turn negative in the cast to int32_t.
    const int rc = ungzip(body, static_cast<int32_t>(std::min<CK_ULONG>(bodyLen, INT32_MAX)), der,
                          &len);
    if (rc != Z_OK && rc != Z_STREAM_END) {
        log(f.ungzipError, static_cast<CK_ULONG>(rc));
        return 2;
    }
    VORT_FillCertificate(der, len, attrs);
    log(f.getCertOk);
    return 0;
}

CK_RV VORT_CheckKeyPairSize(CK_ULONG tokenType, CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE *pPublicKeyTemplate,
                            CK_ULONG ulPublicKeyAttributeCount, const CK_ATTRIBUTE *pPrivateKeyTemplate,
                            CK_ULONG ulPrivateKeyAttributeCount) {
    if (mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_OK;
    static const char *const texts[] = {"GenerateKeyPair key size not made: ",
                                        "IDCard GenerateKeyPair key size not made: ",
                                        "EToken72K GenerateKeyPair key size not made: ",
                                        "KAZTOKEN GenerateKeyPair key size not made: ",
                                        "JaCarta GenerateKeyPair key size not made: "};
    const char *text = texts[tokenType < std::size(texts) ? tokenType : 0];
    const struct {
        const CK_ATTRIBUTE *attrs;
        CK_ULONG count;
    } templates[] = {{pPublicKeyTemplate, ulPublicKeyAttributeCount}, {pPrivateKeyTemplate, ulPrivateKeyAttributeCount}};
    for (const auto &t : templates) {
        for (CK_ULONG i = 0; t.attrs && i < t.count; ++i) {
            const CK_ATTRIBUTE &a = t.attrs[i];
            if (a.type != CKA_MODULUS_BITS) continue;
            CK_ULONG bits = 0;
            if (!a.pValue || a.ulValueLen != sizeof bits) {
                VORT_PKCS11_DebugD(text, 1, a.ulValueLen);
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            std::memcpy(&bits, a.pValue, sizeof bits);
            if (bits != VORT_RSA_KEY_BITS) {
                VORT_PKCS11_DebugD(text, 1, bits);
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
        }
    }
    return CKR_OK;
}

CK_FLAGS VORT_PinFlagsOfTriesLeft(unsigned triesLeft) {
    if (triesLeft == 0) return CKF_USER_PIN_LOCKED;
    return triesLeft == 1 ? CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY : CKF_USER_PIN_COUNT_LOW;
}
