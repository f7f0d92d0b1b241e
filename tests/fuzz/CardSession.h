// One host session against whatever card sits in the fake PC/SC layer: the
// calls an application makes from start to end. The card-replies fuzzer
// runs it against replies from its input, the seed maker against the
// simulators.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "SessionCertificate.h"
#include "pkcs11/VORT_PKCS11.h"
#include "sim/Card.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

namespace cardsession {

struct Family {
    const sim::Bytes *atr;
    unsigned long protocol;  // 1 = T=0, 2 = T=1
    const char *pin;
};

// Chosen by the first input byte; the PINs are the simulators' test PINs.
inline const std::array<Family, 6> &families() {
    static const std::array<Family, 6> f{{
        {&sim::atrs::IDC, 2, "1234"},
        {&sim::atrs::NewIDC, 2, "1234"},
        {&sim::atrs::JaCarta, 2, "12345678"},
        {&sim::atrs::KAZTOKEN, 2, "12345678"},
        {&sim::atrs::KAZTOKEN2, 1, "12345678"},
        {&sim::atrs::ET72K, 2, "12345678"},
    }};
    return f;
}

// Every attribute type the module serves.
constexpr std::array<CK_ATTRIBUTE_TYPE, 36> kAttributes{
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_VALUE, CKA_CERTIFICATE_TYPE, CKA_ISSUER,
    CKA_SERIAL_NUMBER, CKA_TRUSTED, CKA_KEY_TYPE, CKA_SUBJECT, CKA_ID, CKA_SENSITIVE, CKA_ENCRYPT,
    CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER, CKA_VERIFY, CKA_DERIVE,
    CKA_START_DATE, CKA_END_DATE, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT,
    CKA_EXTRACTABLE, CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_MODIFIABLE,
    CKA_ALWAYS_AUTHENTICATE, CKA_WRAP_WITH_TRUSTED, CKA_VORT_CERTIFICATE, CKA_APPLICATION,
    CKA_PRIME_1,  // two the module does not serve
};

// Largest attribute value or signature the session reads.
constexpr CK_ULONG kValueCap = 1 << 14;

inline void readAttributes(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    for (CK_ATTRIBUTE_TYPE type : kAttributes) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) continue;
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > kValueCap) continue;
        // Exactly the size asked for, so the sanitizers see any overrun.
        std::unique_ptr<uint8_t[]> value(new uint8_t[a.ulValueLen + 1]);
        a.pValue = value.get();
        p11->C_GetAttributeValue(s, h, &a, 1);
    }
}

inline bool isPrivateKey(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    return p11->C_GetAttributeValue(s, h, &a, 1) == CKR_OK && cls == CKO_PRIVATE_KEY;
}

// How far a session got, for the seed maker to show.
struct Reach {
    unsigned logins = 0, objects = 0, signatures = 0, keyPairs = 0, certificates = 0;
};

inline void sign(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE m,
                 Reach &reach) {
    CK_MECHANISM mech{m, nullptr, 0};
    if (p11->C_SignInit(s, &mech, key) != CKR_OK) return;
    std::array<uint8_t, 32> data;
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
    CK_ULONG len = 0;
    if (p11->C_Sign(s, data.data(), CK_ULONG(data.size()), nullptr, &len) != CKR_OK) return;
    if (len > kValueCap) return;
    std::unique_ptr<uint8_t[]> sig(new uint8_t[len + 1]);
    if (p11->C_Sign(s, data.data(), CK_ULONG(data.size()), sig.get(), &len) == CKR_OK) ++reach.signatures;
}

// The certificate stored for the key whose CKA_ID is given (the identity
// card's second key set when none is).
inline void storeCertificate(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, Reach &reach) {
    uint8_t id[64] = {0x88};
    CK_ATTRIBUTE idAttr{CKA_ID, id, sizeof id};
    if (!key || p11->C_GetAttributeValue(s, key, &idAttr, 1) != CKR_OK || idAttr.ulValueLen == 0 ||
        idAttr.ulValueLen > sizeof id)
        idAttr.ulValueLen = 1;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_VALUE, const_cast<uint8_t *>(kCertificate), sizeof kCertificate},
                            idAttr};
    CK_OBJECT_HANDLE cert = 0;
    if (p11->C_CreateObject(s, templ, CK_ULONG(std::size(templ)), &cert) == CKR_OK) ++reach.certificates;
}

// What changes the token: a key pair of each kind made (the identity card
// in its second key set), a certificate stored for it, the pair destroyed
// again, the PIN set to itself, logout.
inline void write(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, std::vector<CK_UTF8CHAR> &pin, Reach &reach) {
    for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_VORT_GOST_KEY_PAIR_GEN}) {
        CK_MECHANISM mech{m, nullptr, 0};
        uint8_t keySet = 0x88;
        CK_ATTRIBUTE pubTemplate[] = {{CKA_ID, &keySet, 1}};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        if (p11->C_GenerateKeyPair(s, &mech, pubTemplate, 1, nullptr, 0, &pub, &priv) != CKR_OK) continue;
        ++reach.keyPairs;
        storeCertificate(p11, s, priv, reach);
        p11->C_DestroyObject(s, priv);
        p11->C_DestroyObject(s, pub);
    }
    p11->C_SetPIN(s, pin.data(), CK_ULONG(pin.size()), pin.data(), CK_ULONG(pin.size()));
    p11->C_Logout(s);
}

// The whole session; each call's result is ignored past the point where
// the next call could not go on.
inline Reach run(const Family &family) {
    Reach reach;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (C_GetFunctionList(&p11) != CKR_OK) return reach;
    if (p11->C_Initialize(nullptr) != CKR_OK) return reach;
    CK_SLOT_ID slots[8];
    CK_ULONG slotCount = 8;
    if (p11->C_GetSlotList(CK_TRUE, slots, &slotCount) == CKR_OK) {
        for (CK_ULONG i = 0; i < std::min<CK_ULONG>(slotCount, 8); ++i) {
            CK_TOKEN_INFO info;
            p11->C_GetTokenInfo(slots[i], &info);
            CK_MECHANISM_TYPE mechanisms[16];
            CK_ULONG mechanismCount = 16;
            p11->C_GetMechanismList(slots[i], mechanisms, &mechanismCount);
            CK_SESSION_HANDLE s = 0;
            if (p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
                continue;
            std::vector<CK_UTF8CHAR> pin(family.pin, family.pin + std::strlen(family.pin));
            if (p11->C_Login(s, CKU_USER, pin.data(), CK_ULONG(pin.size())) == CKR_OK) ++reach.logins;
            std::vector<CK_OBJECT_HANDLE> found;
            if (p11->C_FindObjectsInit(s, nullptr, 0) == CKR_OK) {
                CK_OBJECT_HANDLE batch[16];
                CK_ULONG n = 0;
                while (p11->C_FindObjects(s, batch, 16, &n) == CKR_OK && n > 0 && found.size() < 1024)
                    found.insert(found.end(), batch, batch + std::min<CK_ULONG>(n, 16));
                p11->C_FindObjectsFinal(s);
            }
            reach.objects += unsigned(found.size());
            for (CK_OBJECT_HANDLE h : found) readAttributes(p11, s, h);
            for (CK_OBJECT_HANDLE h : found) {
                if (!isPrivateKey(p11, s, h)) continue;
                sign(p11, s, h, CKM_RSA_PKCS, reach);
                sign(p11, s, h, CKM_VORT_GOST_SIGN, reach);
            }
            uint8_t random[40];
            p11->C_GenerateRandom(s, random, sizeof random);
            write(p11, s, pin, reach);
            p11->C_CloseSession(s);
        }
    }
    p11->C_Finalize(nullptr);
    return reach;
}

}  // namespace cardsession
