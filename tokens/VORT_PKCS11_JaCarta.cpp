// JaCarta driver: the applet command family of the eToken 72K with other
// parameters. Certificates and RSA signature blocks travel in one
// extended-length command each, replies come whole, and the names of new
// containers are random bytes drawn from the card.
#include <algorithm>
#include <cstring>

#include "VORT_PKCS11_Applet.h"
#include "pkcs11/VORT_PKCS11_Debug.h"

namespace {

using namespace applet;

// Maps the token operations onto single commands: each reply is checked for length and then copied
// out of the shared reply buffer before another command can overwrite it. Signing, key generation
// and certificate storage run through shared applet helpers, which get this family's descriptor
// and the callbacks defined here. Key generation first calls the driver's own random number
// operation for a container name. Public keys and certificates are read into the attribute block
// of an existing object record, and RSA signing needs no public key because the reply itself gives
// the signature length.
const Family &kJC = kFamilyJC;

constexpr uint8_t kNewNameLen = 16;
// Largest request passed to the card in one command; longer ones are refused rather than split.
constexpr CK_ULONG kMaxRandom = 256;
constexpr DWORD kWholeReply = VORT_OUTPUT_SIZE;
constexpr size_t kRsaKeyHead = 3;  // the reply's bytes before the modulus

// A0 00 "brisomant" 00
const uint8_t kAid[12] = {0xA0, 0x00, 'b', 'r', 'i', 's', 'o', 'm', 'a', 'n', 't', 0x00};

// A GOST value of the last reply: two 32-byte halves, each last byte first.
bool gostValueFromReply(uint8_t (&out)[kGostValue]) {
    auto d = replyData();
    // The length must match exactly, and it is tested before the first write, so a refused reply
    // leaves out untouched.
    if (d.size() != kGostValue) return false;
    // With 32-byte halves, out[0] takes d[31] and out[32] takes d[63]: the halves keep their
    // places while the bytes inside each are reversed.
    for (size_t i = 0; i < kGostHalf; ++i) {
        out[i] = d[kGostHalf - 1 - i];
        out[kGostHalf + i] = d[kGostValue - 1 - i];
    }
    return true;
}

CK_RV signRsa(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, const VORT_OBJECT &key, const uint8_t *data,
              CK_ULONG len, uint8_t (&sig)[kRsaBlock], size_t *sigLen) {
    uint8_t block[kRsaBlock];
    pkcs1Block(data, len, block);
    Command c = cmd(0x14, 0x23, 0x24);
    c.addName(key).add(0x01).add(0x00).add(block, sizeof block);
    const CK_RV r = c.sendExtended(hSession, kWholeReply);
    if (r) return signFailed(kJC, "JaCarta Sign APDU sign RSA error ", r, hSignKeyJC);
    // The card signs the whole 256-byte block: its signature is as long.
    auto d = replyData();
    if (d.size() != sizeof sig) {
        logResult("JaCarta Sign RSA signature length ", d.size());
        return CKR_FUNCTION_FAILED;
    }
    std::memcpy(sig, d.data(), d.size());
    *sigLen = d.size();
    return CKR_OK;
}

// The card signs the whole block whatever the key: always 256 bytes.
CK_RV rsaLength(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, const VORT_OBJECT &, bool, CK_ULONG *n) {
    *n = kRsaBlock;
    return CKR_OK;
}

// Sends the name and the data last byte first, and gets both signature halves in one reply, so a
// single exchange is enough.
CK_RV signGost(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, const VORT_OBJECT &key, const uint8_t *data,
               CK_ULONG len, uint8_t (&sig)[kRsaBlock], size_t *sigLen) {
    Command c = cmd(0x14, 0x20);
    c.addName(key);
    for (CK_ULONG i = len; i > 0; --i) c.add(data[i - 1]);
    const CK_RV r = c.send(hSession, kGostValue + 2);
    if (r) return signFailed(kJC, "JaCarta Sign APDU sign GOST error ", r, hSignKeyJC);
    // The helper takes an array of exactly the GOST value's size, while sig is sized for RSA,
    // hence the detour through a local.
    uint8_t value[kGostValue];
    if (!gostValueFromReply(value)) {
        logResult("JaCarta Sign GOST signature length ", replyData().size());
        return CKR_FUNCTION_FAILED;
    }
    std::memcpy(sig, value, sizeof value);
    *sigLen = sizeof value;
    return CKR_OK;
}

// gzH gzL 00 n name body, in one extended command.
CK_RV writeCertificate(CK_SESSION_HANDLE hSession, const uint8_t *body, size_t bodyLen, const Name &container) {
    Command c = cmd(0x12, 0x27);
    // The size is sent ahead of the name as two bytes, and the body follows the name directly.
    c.addWord(bodyLen).addName(container.bytes, container.len).add(body, bodyLen);
    const CK_RV r = c.sendExtended(hSession, 4);
    if (r) {
        logResult("JaCarta CreateObject APDU write certificate error ", r);
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

}  // namespace

CK_RV fSelectAppletJC(CK_SESSION_HANDLE hSession) { return selectApplet(kJC, hSession, kAid, sizeof kAid); }

CK_RV fCreateObjectJC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    return storeCertificate(kJC, hSession, pTemplate, ulCount, writeCertificate, phObject);
}

CK_RV fGenerateKeyPairJC(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
    // A size the card does not make is refused before the name is drawn.
    if (const CK_RV r = VORT_CheckKeyPairSize(TOKEN_TYPE_JC, pMechanism ? pMechanism->mechanism : CKM_VENDOR_DEFINED,
                                              pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                                              ulPrivateKeyAttributeCount))
        return r;
    // The card names the new container, before the mechanism is looked at.
    uint8_t name[kNewNameLen];
    const CK_RV r = fGenerateRandomJC(table, hSession, name, sizeof name);
    if (r) {
        logResult("JaCarta GenerateKeyPair gen label error ", r);
        return CKR_FUNCTION_FAILED;
    }
    const CK_MECHANISM_TYPE type = pMechanism ? pMechanism->mechanism : CKM_VENDOR_DEFINED;
    if (type != CKM_VORT_GOST_KEY_PAIR_GEN && type != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
    return generateKeyPair(kJC, hSession, type, name, kNewNameLen, phPublicKey, phPrivateKey);
}

CK_RV fSignJC(VORT_TOKEN_FUNCS_PTR table, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return sign(kJC, {signRsa, signGost, rsaLength}, table, hSession, pSignMechanismJC.mechanism, hSignKeyJC, pData, ulDataLen,
                pSignature, pulSignatureLen);
}

CK_RV fGenerateRandomJC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                        CK_ULONG ulRandomLen) {
    if (ulRandomLen > kMaxRandom) {
        logResult("JaCarta GenerateRandom error too big len ", ulRandomLen);
        return CKR_ARGUMENTS_BAD;
    }
    if (ulRandomLen == 0) return CKR_OK;  // nothing asked, nothing sent
    const CK_RV r = cmd(0x14, 0x31).addWord(ulRandomLen).send(hSession, DWORD(ulRandomLen + 2));
    if (r == kSwNotLoggedIn) {
        VORT_NoteLoginLost(hSession);
        VORT_PKCS11_Debug("JaCarta GenerateRandom CKR_USER_NOT_LOGGED_IN");
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (r) {
        logResult("JaCarta GenerateRandom CKR_FUNCTION_FAILED", r);
        return CKR_FUNCTION_FAILED;
    }
    // Fewer bytes than asked for would leave part of the buffer not random;
    // more are not what was asked for either.
    auto d = replyData();
    if (d.size() != ulRandomLen) {
        logResult("JaCarta GenerateRandom short reply ", d.size());
        return CKR_FUNCTION_FAILED;
    }
    copyBytes(pRandomData, d.data(), ulRandomLen);
    VORT_PKCS11_Debug("JaCarta GenerateRandom CKR_OK");
    return CKR_OK;
}

// Reads the card on every call; a failed or malformed reply leaves the value
// unread (modulusBits or valueLen 0).
CK_RV fGetPublicKeyJC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    VORT_OBJECT *o = record(hObject);
    // The class decides the type behind pAttrs. For any other record attrs stays null, both
    // branches are skipped and the call ends with 0.
    auto *attrs = o && o->objClass == CKO_PUBLIC_KEY ? static_cast<VORT_PUBKEY_ATTRS *>(o->pAttrs) : nullptr;
    if (attrs && attrs->keyType == CKK_RSA) {
        const CK_RV r = cmd(0x12, 0x25).addName(*o).send(hSession, 512);
        if (r) {
            logResult("JaCarta GetPublicKey APDU get RSA public key error ", r);
            return OBJINIT_CARD_ERROR;
        }
        auto d = replyData();
        // At least one modulus byte must follow the head, and the rest must fit the array. Testing
        // the size against the head first keeps the subtraction from wrapping.
        if (d.size() <= kRsaKeyHead || d.size() - kRsaKeyHead > sizeof attrs->modulus) {
            logResult("JaCarta GetPublicKey RSA public key length ", d.size());
            return OBJINIT_CARD_ERROR;
        }
        const size_t n = d.size() - kRsaKeyHead;
        std::memcpy(attrs->modulus, d.data() + kRsaKeyHead, n);
        // The key size is derived from the reply: 259 bytes less the 3-byte head are 256, so 2048
        // bits.
        attrs->modulusBits = CK_ULONG(n) * 8;
    } else if (attrs && attrs->keyType == CKK_VORT_GOST) {
        const CK_RV r = cmd(0x11, 0x21).addName(*o).send(hSession, kGostValue + 2);
        if (r) {
            logResult("JaCarta GetPublicKey APDU get GOST public key error ", r);
            return OBJINIT_CARD_ERROR;
        }
        // Decoding straight into the record is possible because the helper writes nothing when the
        // length is wrong.
        if (!gostValueFromReply(attrs->value)) {
            logResult("JaCarta GetPublicKey GOST public key length ", replyData().size());
            return OBJINIT_CARD_ERROR;
        }
        attrs->valueLen = kGostValue;
    }
    VORT_PKCS11_Debug("JaCarta GetPublicKey CKR_OK");
    return 0;
}

CK_RV fGetCertificateJC(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    VORT_OBJECT *o = certificateRecord(kJC, hObject);
    if (!o) return OBJINIT_CARD_ERROR;
    // The certificate comes whole in one reply, with no separate query for its length.
    const CK_RV r = cmd(0x12, 0x28).addName(*o).send(hSession, kWholeReply);
    if (r) {
        logResult("JaCarta GetCertificate APDU error ", r);
        return OBJINIT_CARD_ERROR;
    }
    auto d = replyData();
    // d points into the shared reply buffer, so the certificate must be parsed before another
    // command is sent. Its length is simply the length of the reply.
    return VORT_ReadCertificate(TOKEN_TYPE_JC, d.data(), CK_ULONG(d.size()), static_cast<VORT_CERT_ATTRS *>(o->pAttrs));
}

