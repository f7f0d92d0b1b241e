// eToken 72K driver: the proprietary applet (class 80) with its named key
// containers. Everything larger than one short APDU travels in 32-byte
// pieces: certificates both ways, the RSA signature block to the card, the
// RSA signature and modulus back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <random>
#include <span>

#include "VORT_PKCS11_TokenRules.h"
#include "VORT_PKCS11_Tokens.h"
#include "pkcs11/VORT_PKCS11_Debug.h"

uint8_t tokenSN[21];
int tokenSNLen;

CK_RV fSelectAppletET72K(CK_SESSION_HANDLE hSession);

namespace {

// Status words with a meaning of their own.
constexpr CK_RV kSwWrongPin = 0x6413;
constexpr CK_RV kSwNotLoggedIn = 0x6414;
constexpr CK_RV kSwObjectAbsent = 0x6419;
constexpr CK_RV kSwContainerAbsent = 0x6428;
constexpr CK_RV kSwPinBlocked = 0x6983;
// Exchange results above a status word are PC/SC error codes.
constexpr CK_RV kLastStatusWord = 0xFFFF;

// Reply capacity "not set": the exchange keeps the length the previous one left.
constexpr DWORD kCapacityKept = 0;

constexpr size_t kPiece = 32;
constexpr size_t kMaxNameLen = 20;   // what every command and the certificate store carry
constexpr size_t kNewNameLen = 12;
constexpr size_t kMaxLc = 255;
constexpr CK_ULONG kRecordsPerContainer = 5;  // GOST pair, certificate, RSA pair
constexpr unsigned kMaxContainers = 256;      // the index travels as one byte
constexpr size_t kSerialShown = 16;
constexpr size_t kRsaBlock = 256;
constexpr CK_ULONG kMaxRsaData = kRsaBlock - 11;  // type 1 padding needs 00 01, 8 x FF, 00
constexpr CK_ULONG kMaxModulusBits = 2048;
constexpr size_t kCertBuffer = 4096;
constexpr size_t kGostHalf = 32;

const uint8_t kAid[10] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00};

// Clears memory that held a PIN in a way the compiler keeps.
void wipe(void *p, size_t n) {
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n--) *v++ = 0;
}

// A short command APDU: CLA INS P1 P2 Lc data. The callers check their
// lengths first; an overlong command is refused here rather than cut.
class Command {
public:
    Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) : bytes_{cla, ins, p1, p2, 0} {}
    ~Command() { wipe(bytes_, len_); }  // may hold a PIN

    Command &add(uint8_t b) { return add(&b, 1); }
    Command &add(const uint8_t *p, size_t n) {
        if (n > sizeof bytes_ - len_) {
            overflow_ = true;
            return *this;
        }
        if (n) std::memcpy(bytes_ + len_, p, n);
        len_ += n;
        return *this;
    }
    Command &addWord(size_t v) { return add(uint8_t(v >> 8)).add(uint8_t(v)); }
    // 00 n name
    Command &addName(const uint8_t *name, size_t n) { return add(0x00).add(uint8_t(n)).add(name, n); }
    Command &addName(const VORT_OBJECT &o) { return addName(o.name, o.nameLen); }

    CK_RV send(CK_SESSION_HANDLE hSession, DWORD capacity) {
        if (overflow_) return CKR_GENERAL_ERROR;
        bytes_[4] = uint8_t(len_ - 5);
        if (capacity != kCapacityKept) dwReplyLen = capacity;
        else if (dwReplyLen < 2 || dwReplyLen > VORT_OUTPUT_SIZE) dwReplyLen = 2;
        return VORTSCProcessAPDUEx(hSession, bytes_, DWORD(len_));
    }

private:
    uint8_t bytes_[5 + kMaxLc];
    size_t len_ = 5;
    bool overflow_ = false;
};

// memcpy that takes an empty source (a reply without data) as nothing to copy.
void copyBytes(void *dst, const uint8_t *src, size_t n) {
    if (n) std::memcpy(dst, src, n);
}

Command cmd(uint8_t ins, uint8_t p1, uint8_t p2 = 0x00) { return Command(0x80, ins, p1, p2); }

// Data part of the last reply (the status word cut off).
std::span<const uint8_t> replyData() {
    if (dwReplyLen < 2 || dwReplyLen > VORT_OUTPUT_SIZE) return {};
    return {pbyOutput, dwReplyLen - 2};
}

// A container name: the reply up to its first zero byte.
struct Name {
    uint8_t bytes[kMaxLc + 1] = {};
    size_t len = 0;
};
Name nameFromReply() {
    Name n;
    auto d = replyData();
    n.len = size_t(std::find(d.begin(), d.end(), uint8_t(0)) - d.begin());
    n.len = std::min(n.len, sizeof n.bytes);
    copyBytes(n.bytes, d.data(), n.len);
    return n;
}

VORT_SESSION *session(CK_SESSION_HANDLE h) {
    if (!VORTSessions || h == 0 || h > sessCount) return nullptr;
    return &VORTSessions[h];
}

void selectIfNeeded(CK_SESSION_HANDLE hSession) {
    VORT_SESSION *s = session(hSession);
    if (s && !s->bAppletSelected) fSelectAppletET72K(hSession);
}

void setSelected(CK_SESSION_HANDLE hSession, CK_BBOOL v) {
    if (VORT_SESSION *s = session(hSession)) s->bAppletSelected = v;
}

VORT_OBJECT *record(CK_OBJECT_HANDLE h) {
    if (!VORTObj || h == 0 || h > ulObjCount || !VORTObj[h - 1].pAttrs) return nullptr;
    return &VORTObj[h - 1];
}

bool isPc(CK_RV r) { return r > kLastStatusWord; }

void logResult(const char *text, CK_RV r) { VORT_PKCS11_DebugD(text, 1, r); }

// ------------------------------------------------------------ enumeration

template <class T>
T *copyOf(const T &templ) {
    T *p = static_cast<T *>(std::malloc(sizeof(T)));
    if (p) std::memcpy(p, &templ, sizeof(T));
    return p;
}

// Adds one record for the container at the end of the table; false when its
// attribute block cannot be allocated (the entry then stays unused).
bool addRecord(CK_ULONG capacity, CK_OBJECT_CLASS cls, bool gost, const Name &name, uint8_t index) {
    if (ulObjCount >= capacity) return true;
    void *attrs;
    if (cls == CKO_CERTIFICATE) {
        attrs = copyOf(certAttrTempl);
    } else if (cls == CKO_PUBLIC_KEY) {
        auto *a = copyOf(pubKeyAttrTempl);
        if (a && gost) a->keyType = CKK_VORT_GOST;
        attrs = a;
    } else {
        auto *a = copyOf(privKeyAttrTempl);
        if (a && gost) a->keyType = CKK_VORT_GOST;
        attrs = a;
    }
    if (!attrs) return false;
    VORT_OBJECT &o = VORTObj[ulObjCount];
    std::memset(&o, 0, sizeof o);
    o.hObject = ulObjCount + 1;
    o.tokenType = TOKEN_TYPE_ET72K;
    o.objClass = cls;
    o.bPrivate = cls == CKO_PRIVATE_KEY;
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < name.len; ++i) {
        o.label[2 * i] = hex[name.bytes[i] >> 4];
        o.label[2 * i + 1] = hex[name.bytes[i] & 15];
    }
    std::memcpy(o.name, name.bytes, name.len);
    o.nameLen = name.len;
    o.bToken = CK_TRUE;
    o.bModifiable = CK_FALSE;
    o.id[0] = index;
    o.pAttrs = attrs;
    ++ulObjCount;
    return true;
}

// Probe codes, in the order the records of a container follow each other.
struct Probe {
    uint8_t code;
    CK_OBJECT_CLASS classes[2];
    size_t count;
    bool gost;
};
constexpr Probe kProbes[] = {
    {0, {CKO_PRIVATE_KEY}, 1, true},
    {1, {CKO_PUBLIC_KEY}, 1, true},
    {2, {CKO_CERTIFICATE}, 1, false},
    {3, {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}, 2, false},
};

// ------------------------------------------------------------ key generation

uint8_t nameByte() {
    static std::mt19937 gen = [] {
        std::seed_seq::result_type seed[4] = {};
        try {
            std::random_device rd;
            for (auto &s : seed) s = rd();
        } catch (...) {
            seed[0] = std::seed_seq::result_type(std::time(nullptr));
            seed[1] = std::seed_seq::result_type(std::uintptr_t(&seed));
        }
        std::seed_seq seq(std::begin(seed), std::end(seed));
        return std::mt19937(seq);
    }();
    return uint8_t(std::uniform_int_distribution<int>(1, 255)(gen));
}

bool nameOnToken(const uint8_t *name, size_t n) {
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i)
        if (VORTObj[i].nameLen == n && std::memcmp(VORTObj[i].name, name, n) == 0) return true;
    return false;
}

void drawNewName(uint8_t (&name)[kNewNameLen]) {
    do {
        for (auto &b : name) b = nameByte();
    } while (nameOnToken(name, kNewNameLen));
}

// ------------------------------------------------------------ signing

CK_RV signFailed(const char *text, CK_RV r) {
    logResult(text, r);
    logResult("EToken72K Sign key handle ", hSignKeyET72K);
    return CKR_FUNCTION_FAILED;
}

// Appends the reply data, last byte first, at out + *len.
void appendReversed(uint8_t *out, size_t cap, size_t *len) {
    auto d = replyData();
    size_t n = std::min(d.size(), cap - *len);
    for (size_t k = 0; k < n; ++k) out[*len + k] = d[d.size() - 1 - k];
    *len += n;
}

CK_RV signGost(CK_SESSION_HANDLE hSession, const VORT_OBJECT &key, const uint8_t *data, CK_ULONG len,
               uint8_t (&sig)[kRsaBlock], size_t *sigLen) {
    if (len > kMaxLc - 2 - key.nameLen) {
        VORT_PKCS11_Debug("EToken72K Sign CKR_DATA_LEN_RANGE");
        return CKR_DATA_LEN_RANGE;
    }
    Command c = cmd(0x14, 0x10);
    c.addName(key);
    for (CK_ULONG i = len; i > 0; --i) c.add(data[i - 1]);
    CK_RV r = c.send(hSession, 34);
    if (r) return signFailed("EToken72K Sign 1 APDU GOST error ", r);
    appendReversed(sig, kGostHalf, sigLen);
    r = cmd(0x11, 0x25).send(hSession, 34);
    if (r) return signFailed("EToken72K Sign 2 APDU GOST error ", r);
    size_t first = *sigLen;
    size_t second = 0;
    appendReversed(sig + first, kGostHalf, &second);
    *sigLen = first + second;
    return CKR_OK;
}

CK_RV signRsa(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, const VORT_OBJECT &key,
              const uint8_t *data, CK_ULONG len, uint8_t (&sig)[kRsaBlock], size_t *sigLen) {
    if (len > kMaxRsaData) {
        VORT_PKCS11_Debug("EToken72K Sign CKR_DATA_LEN_RANGE");
        return CKR_DATA_LEN_RANGE;
    }
    // The public key sits in the record before the private key.
    VORT_OBJECT *pub = record(key.hObject - 1);
    auto *pubAttrs = pub && pub->objClass == CKO_PUBLIC_KEY
                         ? static_cast<VORT_PUBKEY_ATTRS *>(pub->pAttrs)
                         : nullptr;
    if (pubAttrs && pubAttrs->keyType == CKK_RSA && pubAttrs->modulusBits == 0)
        fGetPublicKeyET72K(table, hSession, pub->hObject);
    if (!pubAttrs || pubAttrs->keyType != CKK_RSA || pubAttrs->modulusBits / 8 == 0) {
        VORT_PKCS11_Debug("EToken72K Sign RSA public key unavailable");
        return CKR_FUNCTION_FAILED;
    }
    size_t n = pubAttrs->modulusBits / 8;

    uint8_t block[kRsaBlock];
    block[0] = 0x00;
    block[1] = 0x01;
    std::memset(block + 2, 0xFF, kRsaBlock - len - 3);
    block[kRsaBlock - len - 1] = 0x00;
    if (len) std::memcpy(block + kRsaBlock - len, data, len);

    for (size_t off = 0; off < kRsaBlock; off += kPiece) {
        Command c = cmd(0x12, 0x49);
        c.add(0x00).add(uint8_t(off)).add(block + off, kPiece);
        CK_RV r = c.send(hSession, off == 0 ? 4 : kCapacityKept);
        if (r) return signFailed("EToken72K Sign 1 APDU RSA error ", r);
    }
    Command s = cmd(0x14, 0x52, 0x77);
    s.add(0x01).add(0x00).addName(key);
    CK_RV r = s.send(hSession, 4);
    if (r) return signFailed("EToken72K Sign 2 APDU RSA error ", r);
    for (size_t off = 0; off < n; off += kPiece) {
        r = cmd(0x12, 0x48).addWord(off).send(hSession, 34);
        if (r) return signFailed("EToken72K Sign 3 APDU RSA error ", r);
        auto d = replyData();
        copyBytes(sig + off, d.data(), std::min({d.size(), kPiece, kRsaBlock - off}));
    }
    *sigLen = n;
    return CKR_OK;
}

}  // namespace

// ------------------------------------------------------------ operations

CK_RV fSelectAppletET72K(CK_SESSION_HANDLE hSession) {
    CK_RV r = Command(0x00, 0xA4, 0x04, 0x00).add(kAid, sizeof kAid).send(hSession, 4);
    if (r) {
        logResult("EToken72K select applet APDU error", r);
        setSelected(hSession, 0);
        return r;
    }
    r = cmd(0x15, 0x20).send(hSession, 4);
    if (r) {
        logResult("EToken72K init vars APDU error", r);
        setSelected(hSession, 0);
        return r;
    }
    std::memset(tokenSN, 0, sizeof tokenSN);
    r = cmd(0x15, 0x10).send(hSession, 0x17);
    // The serial ends at a 00 00 pair; without one, keep what token info shows.
    auto d = r == 0 ? replyData() : std::span<const uint8_t>{};
    static const uint8_t end[2] = {0, 0};
    int len = strindex(d.data(), int(d.size()), end, 2);
    if (len < 0) len = int(std::min(d.size(), kSerialShown));
    len = std::min(len, int(sizeof tokenSN));
    copyBytes(tokenSN, d.data(), size_t(len));
    tokenSNLen = len;
    setSelected(hSession, 1);
    return 0;
}

CK_RV fLoginET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_USER_TYPE, CK_UTF8CHAR_PTR pPin,
                  CK_ULONG ulPinLen) {
    if (ulPinLen > kMaxLc) {
        VORT_PKCS11_Debug("EToken72K Login CKR_PIN_LEN_RANGE");
        return CKR_PIN_LEN_RANGE;
    }
    selectIfNeeded(hSession);
    CK_RV r = cmd(0x10, 0x20).add(pPin, ulPinLen).send(hSession, kCapacityKept);
    if (r == 0) {
        VORT_PKCS11_Debug("EToken72K Login CKR_OK");
        return CKR_OK;
    }
    if (r == kSwWrongPin) {
        logResult("EToken72K Login CKR_PIN_INCORRECT ", r);
        return CKR_PIN_INCORRECT;
    }
    if (r == kSwPinBlocked) {
        logResult("EToken72K Login CKR_PIN_LOCKED ", r);
        return CKR_PIN_LOCKED;
    }
    if (isPc(r)) {
        logResult("EToken72K Login CKR_DEVICE_ERROR ", r);
        return CKR_DEVICE_ERROR;
    }
    logResult("EToken72K Login CKR_FUNCTION_FAILED ", r);
    return CKR_FUNCTION_FAILED;
}

CK_RV fLogoutET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession) {
    CK_RV r = cmd(0x15, 0x20).send(hSession, 4);
    if (r) {
        logResult("EToken72K Logout error", r);
        return r;
    }
    setSelected(hSession, 0);
    VORT_PKCS11_Debug("EToken72K Logout CKR_OK");
    return 0;
}

CK_RV fObjectsInitET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession) {
    selectIfNeeded(hSession);
    std::memset(pbyOutput, 0, 258);
    CK_RV r = cmd(0x12, 0x22).send(hSession, 4);
    if (r == 0 && replyData().size() < 2) r = CKR_DEVICE_ERROR;
    if (r) {
        logResult("EToken72K ObjectsInit APDU get objects count error ", r);
        return OBJINIT_CARD_ERROR;
    }
    unsigned count = unsigned(pbyOutput[0]) << 8 | pbyOutput[1];
    VORT_FreeObjects();
    if (count == 0) {
        VORT_PKCS11_Debug("EToken72K ObjectsInit objects count = 0");
        return OBJINIT_OK;
    }
    if (count > kMaxContainers) {
        logResult("EToken72K ObjectsInit objects count above 256: ", count);
        count = kMaxContainers;
    }
    CK_ULONG capacity = CK_ULONG(count) * kRecordsPerContainer;
    VORTObj = static_cast<VORT_OBJECT *>(std::calloc(capacity, sizeof(VORT_OBJECT)));
    if (!VORTObj) return OBJINIT_NO_MEMORY;
    for (CK_ULONG i = 0; i < capacity; ++i) VORTObj[i].hObject = OBJECT_HANDLE_UNUSED;

    for (unsigned i = 0; i < count; ++i) {
        r = cmd(0x12, 0x21).add(0x00).add(uint8_t(i)).send(hSession, 258);
        if (r) {
            logResult("EToken72K ObjectsInit APDU get object name error ", r);
            return OBJINIT_CARD_ERROR;
        }
        Name name = nameFromReply();
        if (name.len > kMaxNameLen) {
            logResult("EToken72K ObjectsInit container name too long, skipped: ", name.len);
            continue;
        }
        for (const Probe &p : kProbes) {
            Command c = cmd(0x12, 0x44);
            c.addName(name.bytes, name.len).add(0x00).add(p.code);
            r = c.send(hSession, 258);
            if (r == kSwObjectAbsent || r == kSwContainerAbsent) continue;
            if (r) {
                logResult("EToken72K ObjectsInit APDU check object type error ", r);
                continue;
            }
            if (dwReplyLen != 2) continue;
            for (size_t k = 0; k < p.count; ++k)
                if (!addRecord(capacity, p.classes[k], p.gost, name, uint8_t(i)))
                    return OBJINIT_NO_MEMORY;
        }
    }
    logResult("EToken72K ObjectsInit Objects Count = ", ulObjCount);
    VORT_PKCS11_Debug("EToken72K ObjectsInit CKR_OK");
    return OBJINIT_OK;
}

CK_RV fCreateObjectET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                         CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR) {
    std::unique_ptr<VORT_CERT_IMPORT> cert(new (std::nothrow) VORT_CERT_IMPORT);
    if (!cert) return CKR_HOST_MEMORY;
    CK_RV r = VORT_ImportCertificate(TOKEN_TYPE_ET72K, hSession, pTemplate, ulCount, cert.get());
    if (r) return r;

    Name target;
    if (cert->labelObject >= 0 && CK_ULONG(cert->labelObject) < ulObjCount && VORTObj) {
        const VORT_OBJECT &o = VORTObj[cert->labelObject];
        target.len = std::min<size_t>(o.nameLen, kMaxNameLen);
        std::memcpy(target.bytes, o.name, target.len);
    } else if (cert->idByte >= 0 && cert->idByte != 0xFF) {
        r = cmd(0x12, 0x21).add(0x00).add(uint8_t(cert->idByte)).send(hSession, 0x16);
        if (r) {
            logResult("EToken72K CreateObject APDU get object name error ", r);
            return CKR_FUNCTION_FAILED;
        }
        target = nameFromReply();
    } else {
        VORT_PKCS11_Debug("EToken72K CreateObject CKR_TEMPLATE_INCOMPLETE");
        return CKR_TEMPLATE_INCOMPLETE;
    }

    size_t bodyLen = size_t(std::max<int32_t>(cert->bodyLen, 0));
    r = cmd(0x12, 0x40).add(0x00).add(0x00).addWord(bodyLen).send(hSession, 4);
    if (r) {
        logResult("EToken72K CreateObject APDU write certificate size error ", r);
        return CKR_FUNCTION_FAILED;
    }
    for (size_t off = 0; off < bodyLen; off += kPiece) {
        size_t m = std::min(kPiece, bodyLen - off);
        r = cmd(0x12, 0x40).add(0x00).add(uint8_t(m)).add(cert->body + off, m).send(hSession, kCapacityKept);
        if (r) {
            logResult("EToken72K CreateObject APDU write certificate error ", r);
            return CKR_FUNCTION_FAILED;
        }
    }
    r = cmd(0x12, 0x42).addName(target.bytes, target.len).send(hSession, kCapacityKept);
    if (r) {
        logResult("EToken72K CreateObject APDU set certificate error ", r);
        return CKR_FUNCTION_FAILED;
    }
    VORT_PKCS11_Debug("EToken72K CreateObject CKR_OK");
    return 0;
}

CK_RV fGenerateKeyPairET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                            CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    CK_MECHANISM_TYPE type = pMechanism ? pMechanism->mechanism : CKM_VENDOR_DEFINED;
    if (type != CKM_VORT_GOST_KEY_PAIR_GEN && type != CKM_RSA_PKCS_KEY_PAIR_GEN) {
        VORT_PKCS11_Debug("EToken72K GenerateKeyPair CKR_MECHANISM_INVALID");
        return CKR_MECHANISM_INVALID;
    }
    uint8_t name[kNewNameLen];
    drawNewName(name);
    CK_RV r;
    if (type == CKM_VORT_GOST_KEY_PAIR_GEN) {
        r = cmd(0x11, 0x20).add(0x01).add(0x00).add(uint8_t(kNewNameLen)).add(name, kNewNameLen).send(hSession, 0x22);
    } else {
        Command c = cmd(0x11, 0x26);
        c.add(0x08).add(0x00).add(0x08).add(0x00).add(uint8_t(kNewNameLen)).add(name, kNewNameLen);
        r = c.send(hSession, 4);
    }
    if (r == kSwNotLoggedIn) {
        VORT_PKCS11_Debug("EToken72K GenerateKeyPair CKR_USER_NOT_LOGGED_IN");
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (r) {
        VORT_PKCS11_Debug("EToken72K GenerateKeyPair CKR_FUNCTION_FAILED");
        return CKR_FUNCTION_FAILED;
    }

    oiFlags |= 1;
    VORT_SESSION *s = session(hSession);
    CK_RV reload = VORTObjectsInit(hSession, s ? VORT_SlotTokenType(s->slotID) : TOKEN_TYPE_NONE);
    if (reload == OBJINIT_NO_MEMORY) return CKR_HOST_MEMORY;
    if (reload == OBJINIT_CARD_ERROR) return CKR_DEVICE_ERROR;
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i) {
        const VORT_OBJECT &o = VORTObj[i];
        if (o.nameLen != kNewNameLen || std::memcmp(o.name, name, kNewNameLen) != 0) continue;
        if (o.objClass == CKO_PUBLIC_KEY && phPublicKey) *phPublicKey = o.hObject;
        if (o.objClass == CKO_PRIVATE_KEY && phPrivateKey) *phPrivateKey = o.hObject;
    }
    VORT_PKCS11_Debug("EToken72K GenerateKeyPair CKR_OK");
    return 0;
}

CK_RV fSignET72K(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,
                 CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    const VORT_OBJECT *key = record(hSignKeyET72K);
    if (!key) {
        logResult("EToken72K Sign key handle ", hSignKeyET72K);
        return CKR_KEY_HANDLE_INVALID;
    }
    uint8_t sig[kRsaBlock] = {};
    size_t sigLen = 0;
    CK_RV r;
    switch (pSignMechanismET72K.mechanism) {
    case CKM_VORT_GOST_SIGN:
        r = signGost(hSession, *key, pData, ulDataLen, sig, &sigLen);
        break;
    case CKM_RSA_PKCS:
        r = signRsa(table, hSession, *key, pData, ulDataLen, sig, &sigLen);
        break;
    default:
        VORT_PKCS11_Debug("EToken72K Sign Unknown mechanism");
        return CKR_FUNCTION_FAILED;
    }
    if (r) return r;
    return VORT_SignOutput(TOKEN_TYPE_ET72K, sig, sigLen, pSignature, pulSignatureLen);
}

CK_RV fDestroyObjectET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    const VORT_OBJECT *o = record(hObject);
    if (!o) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV r = cmd(0x12, 0x30).addName(*o).send(hSession, 2);
    if (r) {
        logResult("EToken72K DestroyObject APDU error ", r);
        return CKR_FUNCTION_FAILED;
    }
    VORT_PKCS11_Debug("EToken72K DestroyObject CKR_OK");
    return 0;
}

CK_RV fGenerateRandomET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    VORT_PKCS11_Debug("EToken72K GenerateRandom CKR_FUNCTION_NOT_SUPPORTED");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV fGetPublicKeyET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    VORT_OBJECT *o = record(hObject);
    auto *attrs = o && o->objClass == CKO_PUBLIC_KEY ? static_cast<VORT_PUBKEY_ATTRS *>(o->pAttrs) : nullptr;
    if (!attrs || (attrs->keyType != CKK_RSA && attrs->keyType != CKK_VORT_GOST)) {
        VORT_PKCS11_Debug("EToken72K GetPublicKey CKR_OK");
        return 0;
    }
    // Values are stored only once complete: a failed read leaves the key unread.
    if (attrs->keyType == CKK_RSA) {
        CK_RV r = cmd(0x12, 0x47).add(0x00).add(0x00).addName(*o).send(hSession, 8);
        if (r == 0 && replyData().size() < 2) r = CKR_DEVICE_ERROR;
        if (r) {
            logResult("EToken72K GetPublicKey 1 APDU get RSA public key error ", r);
            return OBJINIT_CARD_ERROR;
        }
        CK_ULONG bits = CK_ULONG(pbyOutput[0]) << 8 | pbyOutput[1];
        if (bits > kMaxModulusBits) {
            logResult("EToken72K GetPublicKey RSA modulus too long: ", bits);
            return OBJINIT_CARD_ERROR;
        }
        uint8_t modulus[sizeof attrs->modulus] = {};
        for (size_t off = 0; off < bits / 8; off += kPiece) {
            r = cmd(0x12, 0x47, 0x01).addWord(off).addName(*o).send(hSession, 34);
            if (r) {
                logResult("EToken72K GetPublicKey 2 APDU get RSA public key error ", r);
                return OBJINIT_CARD_ERROR;
            }
            auto d = replyData();
            copyBytes(modulus + off, d.data(), std::min(d.size(), sizeof modulus - off));
        }
        std::memcpy(attrs->modulus, modulus, sizeof modulus);
        attrs->modulusBits = bits;
    } else {
        uint8_t value[sizeof attrs->value] = {};
        size_t len = 0;
        CK_RV r = cmd(0x11, 0x21).addName(*o).send(hSession, 34);
        if (r) {
            logResult("EToken72K GetPublicKey 1 APDU get GOST public key error ", r);
            return OBJINIT_CARD_ERROR;
        }
        appendReversed(value, kGostHalf, &len);
        r = cmd(0x11, 0x24).addName(*o).send(hSession, 34);
        if (r) {
            logResult("EToken72K GetPublicKey 2 APDU get GOST public key error ", r);
            return OBJINIT_CARD_ERROR;
        }
        size_t second = 0;
        appendReversed(value + len, kGostHalf, &second);
        std::memcpy(attrs->value, value, sizeof value);
        attrs->valueLen = len + second;
    }
    VORT_PKCS11_Debug("EToken72K GetPublicKey CKR_OK");
    return 0;
}

CK_RV fGetCertificateET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    VORT_OBJECT *o = record(hObject);
    // Only a certificate record has a block to take the value.
    if (!o || o->objClass != CKO_CERTIFICATE) {
        logResult("EToken72K GetCertificate not a certificate: ", hObject);
        return OBJINIT_CARD_ERROR;
    }
    CK_RV r = cmd(0x12, 0x43).addName(*o).send(hSession, 4);
    if (r) {
        logResult("EToken72K GetCertificate 1 APDU error ", r);
        return OBJINIT_CARD_ERROR;
    }
    r = cmd(0x12, 0x41).add(0x00).add(0x00).send(hSession, 4);
    if (r == 0 && replyData().size() < 2) r = CKR_DEVICE_ERROR;
    if (r) {
        logResult("EToken72K GetCertificate 2 APDU error ", r);
        return OBJINIT_CARD_ERROR;
    }
    size_t len = size_t(pbyOutput[0]) << 8 | pbyOutput[1];
    if (len > kCertBuffer) {
        logResult("EToken72K GetCertificate stored length too long: ", len);
        return OBJINIT_CARD_ERROR;
    }
    std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[kCertBuffer]());
    if (!body) return OBJINIT_NO_MEMORY;
    for (size_t off = 0; off < len; off += kPiece) {
        r = cmd(0x12, 0x41).add(0x00).add(0x20).addWord(off).send(hSession, 34);
        if (r) {
            logResult("EToken72K GetCertificate 3 APDU error ", r);
            return OBJINIT_CARD_ERROR;
        }
        auto d = replyData();
        copyBytes(body.get() + off, d.data(), std::min({d.size(), kPiece, kCertBuffer - off}));
    }
    return VORT_ReadCertificate(TOKEN_TYPE_ET72K, body.get(), len, static_cast<VORT_CERT_ATTRS *>(o->pAttrs));
}

CK_RV fSetPinET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                   CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    if (ulOldLen > kMaxLc - 2 || ulNewLen > kMaxLc - 2 - ulOldLen) {
        VORT_PKCS11_Debug("EToken72K SetPin CKR_PIN_LEN_RANGE");
        return CKR_PIN_LEN_RANGE;
    }
    Command c = cmd(0x10, 0x10);
    c.add(uint8_t(ulOldLen)).add(uint8_t(ulNewLen)).add(pOldPin, ulOldLen).add(pNewPin, ulNewLen);
    CK_RV r = c.send(hSession, 2);
    if (r == 0) return 0;
    if (r == kSwWrongPin) {
        logResult("EToken72K SetPin CKR_PIN_INCORRECT ", r);
        return CKR_PIN_INCORRECT;
    }
    VORT_PKCS11_Debug("EToken72K SetPin Login CKR_GENERAL_ERROR");
    logResult("EToken72K SetPin Login error: ", r);
    return CKR_GENERAL_ERROR;
}
