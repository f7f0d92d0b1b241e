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

#include "VORT_PKCS11_Applet.h"
#include "pkcs11/VORT_PKCS11_Debug.h"

// Drives the card through short commands whose replies land in one shared buffer, so a reply has
// to be copied out before the next command is sent. Selecting the applet comes first and also
// fills the serial number kept here. Signing, key generation and certificate storage go through
// shared applet helpers, which receive this family's descriptor and its own callbacks. Public keys
// are read on demand into the object table, and RSA signing depends on that: it takes the
// signature length from the public key record and loads the modulus if it is still unread.
uint8_t tokenSN[21];
// Count of valid bytes in tokenSN. It is 0 when the serial could not be read, and the array
// carries no terminator when all 21 bytes are used.
int tokenSNLen;

namespace {

using namespace applet;

constexpr size_t kPiece = 32;
constexpr size_t kNewNameLen = 12;
constexpr size_t kSerialShown = 16;
// 2048 bits are 256 bytes, or eight pieces of 32. A longer length reported by the card is refused
// before any modulus byte is fetched.
constexpr CK_ULONG kMaxModulusBits = 2048;
// Upper bound for a stored certificate: 4096 bytes, or 128 pieces of 32.
constexpr size_t kCertBuffer = 4096;

const uint8_t kAid[10] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00};

const Family &kET72K = kFamilyET72K;

// ------------------------------------------------------------ key generation

uint8_t nameByte() {
    // The generator is seeded once, on the first call, and keeps its state between calls, so
    // successive names continue one sequence.
    static std::mt19937 gen = [] {
        std::seed_seq::result_type seed[4] = {};
        try {
            std::random_device rd;
            for (auto &s : seed) s = rd();
        } catch (...) {
            // std::random_device may throw, both when constructed and when read. The time and a
            // stack address then replace the first two seed words, and the other two keep whatever
            // they held.
            seed[0] = std::seed_seq::result_type(std::time(nullptr));
            seed[1] = std::seed_seq::result_type(std::uintptr_t(&seed));
        }
        std::seed_seq seq(std::begin(seed), std::end(seed));
        return std::mt19937(seq);
    }();
    // The range starts at 1, so a name has no zero byte. The distribution works on int because the
    // standard does not allow it for 8-bit types.
    return uint8_t(std::uniform_int_distribution<int>(1, 255)(gen));
}

// Compares length first, then bytes, against the object table as last loaded; without a table the
// answer is false.
bool nameOnToken(const uint8_t *name, size_t n) {
    for (CK_ULONG i = 0; VORTObj && i < ulObjCount; ++i)
        if (VORTObj[i].nameLen == n && std::memcmp(VORTObj[i].name, name, n) == 0) return true;
    return false;
}

// Redraws all twelve bytes until no loaded record has that name. The array reference fixes the
// length at compile time.
void drawNewName(uint8_t (&name)[kNewNameLen]) {
    do {
        for (auto &b : name) b = nameByte();
    } while (nameOnToken(name, kNewNameLen));
}

// ------------------------------------------------------------ signing

// Puts the reply's 32 data bytes, last byte first, at out; false when the
// reply holds another number of bytes.
bool halfReversed(uint8_t *out) {
    auto d = replyData();
    if (d.size() != kGostHalf) return false;
    std::reverse_copy(d.begin(), d.end(), out);
    return true;
}

// Copies the reply's data to out when it is exactly the piece asked for:
// 32 bytes, or what is left of a value of `total` bytes at `off`.
bool pieceAt(uint8_t *out, size_t off, size_t total) {
    auto d = replyData();
    if (d.size() != std::min(kPiece, total - off)) return false;
    copyBytes(out, d.data(), d.size());
    return true;
}

CK_RV wrongLength(const char *text) {
    logResult(text, replyData().size());
    return CKR_FUNCTION_FAILED;
}

CK_RV signGost(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, const VORT_OBJECT &key, const uint8_t *data,
               CK_ULONG len, uint8_t (&sig)[kRsaBlock], size_t *sigLen) {
    Command c = cmd(0x14, 0x10);
    c.addName(key);
    for (CK_ULONG i = len; i > 0; --i) c.add(data[i - 1]);
    CK_RV r = c.send(hSession, 34);
    if (r) return signFailed(kET72K, "EToken72K Sign 1 APDU GOST error ", r, hSignKeyET72K);
    if (!halfReversed(sig)) return wrongLength("EToken72K Sign GOST signature length error ");
    r = cmd(0x11, 0x25).send(hSession, 34);
    if (r) return signFailed(kET72K, "EToken72K Sign 2 APDU GOST error ", r, hSignKeyET72K);
    if (!halfReversed(sig + kGostHalf)) return wrongLength("EToken72K Sign GOST signature length error ");
    *sigLen = kGostValue;
    return CKR_OK;
}

// The key's RSA public key, the record before it; null when there is none.
VORT_PUBKEY_ATTRS *rsaPublicKey(const VORT_OBJECT &key, CK_OBJECT_HANDLE *hPub) {
    VORT_OBJECT *pub = record(key.hObject - 1);
    auto *attrs = pub && pub->objClass == CKO_PUBLIC_KEY ? static_cast<VORT_PUBKEY_ATTRS *>(pub->pAttrs) : nullptr;
    if (!attrs || attrs->keyType != CKK_RSA) return nullptr;
    *hPub = pub->hObject;
    return attrs;
}

CK_RV publicKeyUnavailable() {
    VORT_PKCS11_Debug("EToken72K Sign RSA public key unavailable");
    return CKR_FUNCTION_FAILED;
}

// The signature is as long as the modulus, read from the card once.
CK_RV rsaLength(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, const VORT_OBJECT &key, bool read,
                CK_ULONG *n) {
    CK_OBJECT_HANDLE hPub = 0;
    const VORT_PUBKEY_ATTRS *pubAttrs = rsaPublicKey(key, &hPub);
    if (!pubAttrs) return publicKeyUnavailable();
    if (read && pubAttrs->modulusBits == 0) {
        fGetPublicKeyET72K(table, hSession, hPub);
        if (pubAttrs->modulusBits / 8 == 0) return publicKeyUnavailable();
    }
    *n = pubAttrs->modulusBits / 8;
    return CKR_OK;
}

CK_RV signRsa(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, const VORT_OBJECT &key,
              const uint8_t *data, CK_ULONG len, uint8_t (&sig)[kRsaBlock], size_t *sigLen) {
    CK_ULONG modulusLen = 0;
    if (const CK_RV r = rsaLength(table, hSession, key, true, &modulusLen)) return r;
    const size_t n = modulusLen;

    uint8_t block[kRsaBlock];
    pkcs1Block(data, len, block);
    for (size_t off = 0; off < kRsaBlock; off += kPiece) {
        Command c = cmd(0x12, 0x49);
        c.add(0x00).add(uint8_t(off)).add(block + off, kPiece);
        CK_RV r = c.send(hSession, off == 0 ? 4 : kCapacityKept);
        if (r) return signFailed(kET72K, "EToken72K Sign 1 APDU RSA error ", r, hSignKeyET72K);
    }
    Command s = cmd(0x14, 0x52, 0x77);
    s.add(0x01).add(0x00).addName(key);
    CK_RV r = s.send(hSession, 4);
    if (r) return signFailed(kET72K, "EToken72K Sign 2 APDU RSA error ", r, hSignKeyET72K);
    for (size_t off = 0; off < n; off += kPiece) {
        r = cmd(0x12, 0x48).addWord(off).send(hSession, 34);
        if (r) return signFailed(kET72K, "EToken72K Sign 3 APDU RSA error ", r, hSignKeyET72K);
        if (!pieceAt(sig + off, off, n)) return wrongLength("EToken72K Sign RSA signature piece length error ");
    }
    *sigLen = n;
    return CKR_OK;
}

// ------------------------------------------------------------ certificates

// The size, the body in 32-byte pieces, then the binding to the container.
CK_RV writeCertificate(CK_SESSION_HANDLE hSession, const uint8_t *body, size_t bodyLen, const Name &container) {
    // Two zero bytes followed by the total size announce the transfer. In the body commands below
    // the second byte is the piece length, which is at least 1, so the two forms stay distinct.
    CK_RV r = cmd(0x12, 0x40).add(0x00).add(0x00).addWord(bodyLen).send(hSession, 4);
    if (r) {
        logResult("EToken72K CreateObject APDU write certificate size error ", r);
        return CKR_FUNCTION_FAILED;
    }
    for (size_t off = 0; off < bodyLen; off += kPiece) {
        // The last piece may be shorter: 70 bytes go as 32, 32 and 6. No offset is sent, so the
        // pieces must go in order.
        size_t m = std::min(kPiece, bodyLen - off);
        r = cmd(0x12, 0x40).add(0x00).add(uint8_t(m)).add(body + off, m).send(hSession, kCapacityKept);
        if (r) {
            logResult("EToken72K CreateObject APDU write certificate error ", r);
            return CKR_FUNCTION_FAILED;
        }
    }
    // Binding comes last; a transfer that failed has returned by now without touching the
    // container.
    r = cmd(0x12, 0x42).addName(container.bytes, container.len).send(hSession, kCapacityKept);
    if (r) {
        logResult("EToken72K CreateObject APDU set certificate error ", r);
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

}  // namespace

// ------------------------------------------------------------ operations

CK_RV fSelectAppletET72K(CK_SESSION_HANDLE hSession) {
    // Selects the applet, then reads the serial number. A failed selection is returned, but a
    // failed serial read still counts as success and leaves the serial empty.
    CK_RV r = selectApplet(kET72K, hSession, kAid, sizeof kAid);
    if (r) return r;
    // Cleared before the read, so that a failure cannot leave the serial of a previously selected
    // card.
    std::memset(tokenSN, 0, sizeof tokenSN);
    // The capacity 0x17 is 23: the 21 bytes tokenSN can hold plus two status bytes.
    r = cmd(0x15, 0x10).send(hSession, 0x17);
    // The serial ends at a 00 00 pair; without one, keep what token info shows.
    auto d = r == 0 ? replyData() : std::span<const uint8_t>{};
    static const uint8_t end[2] = {0, 0};
    // The position of the pair is also the length of the serial before it; a negative result means
    // there was no pair.
    int len = strindex(d.data(), int(d.size()), end, 2);
    if (len < 0) len = int(std::min(d.size(), kSerialShown));
    len = std::min(len, int(sizeof tokenSN));
    copyBytes(tokenSN, d.data(), size_t(len));
    tokenSNLen = len;
    return 0;
}

CK_RV fCreateObjectET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                         CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    return storeCertificate(kET72K, hSession, pTemplate, ulCount, writeCertificate, phObject);
}

CK_RV fGenerateKeyPairET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                            CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                            CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    CK_MECHANISM_TYPE type = pMechanism ? pMechanism->mechanism : CKM_VENDOR_DEFINED;
    if (type != CKM_VORT_GOST_KEY_PAIR_GEN && type != CKM_RSA_PKCS_KEY_PAIR_GEN) {
        VORT_PKCS11_Debug("EToken72K GenerateKeyPair CKR_MECHANISM_INVALID");
        return CKR_MECHANISM_INVALID;
    }
    if (const CK_RV r = VORT_CheckKeyPairSize(TOKEN_TYPE_ET72K, type, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                              pPrivateKeyTemplate, ulPrivateKeyAttributeCount))
        return r;
    uint8_t name[kNewNameLen];
    drawNewName(name);
    return generateKeyPair(kET72K, hSession, type, name, kNewNameLen, phPublicKey, phPrivateKey);
}

CK_RV fSignET72K(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,
                 CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return sign(kET72K, {signRsa, signGost, rsaLength}, table, hSession, pSignMechanismET72K.mechanism, hSignKeyET72K, pData,
                ulDataLen, pSignature, pulSignatureLen);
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
            if (!pieceAt(modulus + off, off, bits / 8)) {
                logResult("EToken72K GetPublicKey RSA modulus piece length error ", replyData().size());
                return OBJINIT_CARD_ERROR;
            }
        }
        std::memcpy(attrs->modulus, modulus, sizeof modulus);
        attrs->modulusBits = bits;
    } else {
        uint8_t value[sizeof attrs->value] = {};
        CK_RV r = cmd(0x11, 0x21).addName(*o).send(hSession, 34);
        if (r) {
            logResult("EToken72K GetPublicKey 1 APDU get GOST public key error ", r);
            return OBJINIT_CARD_ERROR;
        }
        if (!halfReversed(value)) {
            logResult("EToken72K GetPublicKey GOST public key length error ", replyData().size());
            return OBJINIT_CARD_ERROR;
        }
        r = cmd(0x11, 0x24).addName(*o).send(hSession, 34);
        if (r) {
            logResult("EToken72K GetPublicKey 2 APDU get GOST public key error ", r);
            return OBJINIT_CARD_ERROR;
        }
        if (!halfReversed(value + kGostHalf)) {
            logResult("EToken72K GetPublicKey GOST public key length error ", replyData().size());
            return OBJINIT_CARD_ERROR;
        }
        std::memcpy(attrs->value, value, sizeof value);
        attrs->valueLen = kGostValue;
    }
    VORT_PKCS11_Debug("EToken72K GetPublicKey CKR_OK");
    return 0;
}

CK_RV fGetCertificateET72K(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    VORT_OBJECT *o = certificateRecord(kET72K, hObject);
    if (!o) return OBJINIT_CARD_ERROR;
    CK_RV r = cmd(0x12, 0x43).addName(*o).send(hSession, 4);
    if (r) {
        logResult("EToken72K GetCertificate 1 APDU error ", r);
        return OBJINIT_CARD_ERROR;
    }
    r = cmd(0x12, 0x41).add(0x00).add(0x00).send(hSession, 4);
    if (r == 0 && replyData().size() != 2) r = CKR_DEVICE_ERROR;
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
        if (!pieceAt(body.get() + off, off, len)) {
            logResult("EToken72K GetCertificate piece length error ", replyData().size());
            return OBJINIT_CARD_ERROR;
        }
    }
    return VORT_ReadCertificate(TOKEN_TYPE_ET72K, body.get(), len, static_cast<VORT_CERT_ATTRS *>(o->pAttrs));
}

