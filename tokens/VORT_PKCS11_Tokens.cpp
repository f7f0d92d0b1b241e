// Token-type table fill, attribute templates and the operations the four
// families share: token information, mechanism list, sign initialisation.
#include "VORT_PKCS11_Tokens.h"

#include "VORT_PKCS11_TokenRules.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>

#include "pkcs11/VORT_PKCS11_Debug.h"

// Fills a caller's operation table for one of four token families and carries out the three
// operations those families share. fVORTTokensInit copies an entry of VORTFamilies and prepares
// the attribute templates; calls made through the table then reach thin per-family wrappers, which
// pass a constant descriptor to one shared routine. Differences between families in these routines
// therefore belong in the descriptors. The templates and sign contexts are process-wide, and a
// sign context belongs to a family rather than a session, so a later sign initialisation replaces
// the earlier one.
VORT_TOKEN_FUNCS stVORTTokens;
VORT_CERT_ATTRS certAttrTempl;
VORT_PUBKEY_ATTRS pubKeyAttrTempl;
VORT_PRIVKEY_ATTRS privKeyAttrTempl;

namespace {

constexpr CK_MECHANISM_TYPE mechanismsFull[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_VORT_GOST_KEY_PAIR_GEN,
                                                 CKM_VORT_GOST_SIGN};
constexpr CK_MECHANISM_TYPE mechanismsIDC[] = {CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN};
// Narrower than mechanismsFull: the key-pair generation mechanisms are listed to callers, but
// signInit refuses them.
constexpr CK_MECHANISM_TYPE signRsaGost[] = {CKM_RSA_PKCS, CKM_VORT_GOST_SIGN};
constexpr CK_MECHANISM_TYPE signRsa[] = {CKM_RSA_PKCS};

// What the shared token-information, mechanism-list and sign-initialisation
// operations need to know of a family.
struct FamilyDesc {
    const char *label;
    const char *manufacturer;
    const char *model;
    CK_ULONG maxPinLen;
    CK_ULONG minPinLen;
    bool cardSerial;  // serial number from the card (eToken 72K)
    bool rng;         // C_GenerateRandom draws from the card
    std::span<const CK_MECHANISM_TYPE> mechanisms;
    std::span<const CK_MECHANISM_TYPE> signMechanisms;
    CK_MECHANISM *signMechanism;
    CK_OBJECT_HANDLE *signKey;
    const char *signOk;  // null: nothing logged
    const char *signInvalid;
};

// Fills the field with blanks first and then lays the text over them without a terminating zero.
// Text longer than the field is cut to size bytes.
void blankPadded(CK_UTF8CHAR *field, size_t size, const char *text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// Last character of the reader that fills the slot, or a blank.
char readerLastChar(CK_SLOT_ID slotID) {
    // The checks run left to right: the array must exist and the slot be in range before the
    // entry's name pointer is read.
    if (!VORTCardReaders || slotID >= rCount || !VORTCardReaders[slotID].szReader) return ' ';
    const char *name = VORTCardReaders[slotID].szReader;
    const size_t len = std::strlen(name);
    // An empty name has no last character, and len - 1 would wrap around.
    return len ? name[len - 1] : ' ';
}

CK_RV getTokenInfo(const FamilyDesc &f, CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    *pInfo = CK_TOKEN_INFO{};
    blankPadded(pInfo->label, sizeof pInfo->label, f.label);
    const size_t labelLen = std::strlen(f.label);
    if (labelLen + 2 <= sizeof pInfo->label) pInfo->label[labelLen + 1] = CK_UTF8CHAR(readerLastChar(slotID));
    blankPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, f.manufacturer);
    blankPadded(pInfo->model, sizeof pInfo->model, f.model);
    // A text field: blanks after the serial, never NUL bytes, or the object
    // URIs that clients write down stop matching the token.
    std::memset(pInfo->serialNumber, ' ', sizeof pInfo->serialNumber);
    if (f.cardSerial) {
        const size_t n = std::min({size_t(std::max(tokenSNLen, 0)), sizeof tokenSN, sizeof pInfo->serialNumber});
        const uint8_t *end = std::find(tokenSN, tokenSN + n, uint8_t(0));
        std::copy(static_cast<const uint8_t *>(tokenSN), end, pInfo->serialNumber);
    }
    pInfo->flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    if (f.rng) pInfo->flags |= CKF_RNG;
    // What the card last said of the PIN: hosts warn before the last try.
    if (slotID < VORT_NUM_SLOTS) pInfo->flags |= VORT_Token(slotID).pinFlags;
    // Sessions share the card connection's state, the module sets no limit.
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulSessionCount = VORT_TokenSessionCount(slotID, false);
    pInfo->ulRwSessionCount = VORT_TokenSessionCount(slotID, true);
    pInfo->ulMaxPinLen = f.maxPinLen;
    pInfo->ulMinPinLen = f.minPinLen;
    pInfo->hardwareVersion = {1, 0};
    pInfo->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV getMechanismList(const FamilyDesc &f, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    if (!pulCount) return CKR_ARGUMENTS_BAD;
    const CK_ULONG n = CK_ULONG(f.mechanisms.size());
    // The caller's capacity must be compared here, before the next statement overwrites it with
    // the real count. A null list is a pure count query, and the copy happens only when all n
    // entries fit.
    if (pMechanismList && *pulCount >= n) std::copy(f.mechanisms.begin(), f.mechanisms.end(), pMechanismList);
    *pulCount = n;
    return CKR_OK;
}

CK_RV signInit(const FamilyDesc &f, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    if (!pMechanism) return CKR_ARGUMENTS_BAD;
    // The mechanism is checked before anything is stored, so a refused call leaves the family's
    // previous sign context intact. The key handle is stored as given, without a lookup.
    if (std::find(f.signMechanisms.begin(), f.signMechanisms.end(), pMechanism->mechanism) ==
        f.signMechanisms.end()) {
        VORT_PKCS11_Debug(f.signInvalid);
        return CKR_MECHANISM_INVALID;
    }
    *f.signMechanism = *pMechanism;
    *f.signKey = hKey;
    if (f.signOk) VORT_PKCS11_Debug(f.signOk);
    return CKR_OK;
}

}  // namespace

// Sign context of each family: mechanism and key of its last successful
// sign initialisation.
#define VORT_FAMILY_SIGN_CONTEXT(S) \
    CK_MECHANISM pSignMechanism##S; \
    CK_OBJECT_HANDLE hSignKey##S;
// These stand outside the unnamed namespace because the header declares them extern for other
// sources. Static storage keeps them zero until the first successful signInit.
VORT_FAMILY_SIGN_CONTEXT(IDC)
VORT_FAMILY_SIGN_CONTEXT(ET72K)
VORT_FAMILY_SIGN_CONTEXT(KT)
VORT_FAMILY_SIGN_CONTEXT(JC)

namespace {

// label, manufacturer, model, PIN length (max, min),
// card serial, random generator, mechanisms, sign mechanisms, sign context, sign log texts.
const FamilyDesc familyET72K{"eToken", "Aladdin", "eToken 72K", 31, 8, true, false, mechanismsFull,
                             signRsaGost, &pSignMechanismET72K, &hSignKeyET72K, "EToken72K SignInit CKR_OK",
                             "EToken72K SignInit CKR_MECHANISM_INVALID"};
const FamilyDesc familyJC{"JaCarta", "Aladdin", "JaCarta PKI", 10, 8, false, true, mechanismsFull,
                          signRsaGost, &pSignMechanismJC, &hSignKeyJC, "JaCarta SignInit CKR_OK",
                          "JaCarta SignInit CKR_MECHANISM_INVALID"};
const FamilyDesc familyKT{"KAZTOKEN", "DigiFlow LLP", "KAZTOKEN", 32, 8, false, true, mechanismsFull,
                          signRsaGost, &pSignMechanismKT, &hSignKeyKT, "KAZTOKEN SignInit CKR_OK",
                          "KAZTOKEN SignInit CKR_MECHANISM_INVALID"};
const FamilyDesc familyIDC{"Kazakhstan IDCard", "KZ", "KZIDCARD", 4, 4, false, false, mechanismsIDC,
                           signRsa, &pSignMechanismIDC, &hSignKeyIDC, nullptr,
                           "IDCard SignInit CKR_MECHANISM_INVALID"};

}  // namespace

// The suffix is pasted into both the function names and family##S, so each suffix needs a
// descriptor of that name above. The table and session arguments are unnamed because the shared
// routines don't use them.
#define VORT_FAMILY_COMMON_OPS(S)                                                                 \
    CK_RV fGetTokenInfo##S(VORT_TOKEN_FUNCS_PTR, CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {     \
        return getTokenInfo(family##S, slotID, pInfo);                                            \
    }                                                                                             \
    CK_RV fGetMechanismList##S(VORT_TOKEN_FUNCS_PTR, CK_MECHANISM_TYPE_PTR pMechanismList,         \
                               CK_ULONG_PTR pulCount) {                                           \
        return getMechanismList(family##S, pMechanismList, pulCount);                             \
    }                                                                                             \
    CK_RV fSignInit##S(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_MECHANISM_PTR pMechanism,       \
                       CK_OBJECT_HANDLE hKey) {                                                   \
        return signInit(family##S, pMechanism, hKey);                                             \
    }
VORT_FAMILY_COMMON_OPS(IDC)
VORT_FAMILY_COMMON_OPS(ET72K)
VORT_FAMILY_COMMON_OPS(KT)
VORT_FAMILY_COMMON_OPS(JC)

#define VORT_FAMILY_OPS(T, S)                                                                 \
    VORT_TOKEN_FUNCS {                                                                        \
        T, fGetTokenInfo##S, fGetMechanismList##S, fLogin##S, fLogout##S, fObjectsInit##S,    \
            fCreateObject##S, fGenerateKeyPair##S, fSignInit##S, fSign##S, fDestroyObject##S, \
            fGenerateRandom##S, fGetPublicKey##S, fGetCertificate##S, fSetPin##S              \
    }

VORT_TOKEN_FUNCS VORTFamilies[5] = {
    VORT_TOKEN_FUNCS{},
    VORT_FAMILY_OPS(TOKEN_TYPE_IDC, IDC),
    VORT_FAMILY_OPS(TOKEN_TYPE_ET72K, ET72K),
    VORT_FAMILY_OPS(TOKEN_TYPE_KT, KT),
    VORT_FAMILY_OPS(TOKEN_TYPE_JC, JC),
};

namespace {

// Fields not named here are 0 (false, empty, not read yet). The marker
// byte of each (bPrepared, bLocal) is 1 once the template is prepared.
void prepareTemplates() {
    // A template already marked as prepared is skipped, so initialising another table does not
    // reset its contents.
    if (certAttrTempl.bPrepared != 1) {
        certAttrTempl = VORT_CERT_ATTRS{};
        certAttrTempl.certType = CKC_X_509;
        certAttrTempl.bPrepared = 1;
    }
    if (pubKeyAttrTempl.bLocal != 1) {
        // The assignment yields the global itself, so t is an alias and the writes below land in
        // pubKeyAttrTempl.
        VORT_PUBKEY_ATTRS &t = pubKeyAttrTempl = VORT_PUBKEY_ATTRS{};
        t.keyType = CKK_RSA;
        for (CK_BBOOL *flag : {&t.bLocal, &t.bEncrypt, &t.bVerify}) *flag = CK_TRUE;
        const uint8_t exponent[] = {0x01, 0x00, 0x01, 0x00, 0x00};
        std::memcpy(t.publicExponent, exponent, sizeof exponent);
        // Only the first three bytes, 01 00 01, count as the exponent; that is 65537 and reads the
        // same in either byte order.
        t.publicExponentLen = 3;
    }
    if (privKeyAttrTempl.bLocal != 1) {
        VORT_PRIVKEY_ATTRS &t = privKeyAttrTempl = VORT_PRIVKEY_ATTRS{};
        t.keyType = CKK_RSA;
        // Setting bLocal here also marks the template as prepared. Flags missing from this list
        // stay false.
        for (CK_BBOOL *flag : {&t.bLocal, &t.bSensitive, &t.bDecrypt, &t.bSign, &t.bAlwaysSensitive,
                               &t.bNeverExtractable})
            *flag = CK_TRUE;
    }
}

}  // namespace

// A null table is accepted as nothing to do, and the templates are then not prepared either.
CK_RV fVORTTokensInit(VORT_TOKEN_FUNCS_PTR table, CK_ULONG tokenType) {
    if (!table) return CKR_OK;
    // Guards the array index below, which relies on the family entries standing in the order of
    // their token type values. An unknown type still returns CKR_OK and changes only tokenType, so
    // callers must look at that field before using the operations.
    if (tokenType < TOKEN_TYPE_IDC || tokenType > TOKEN_TYPE_JC) {
        table->tokenType = TOKEN_TYPE_NONE;
        return CKR_OK;
    }
    *table = VORTFamilies[tokenType];
    // A substituted family entry may carry another type, so the requested one is set after the
    // copy.
    table->tokenType = tokenType;
    prepareTemplates();
    return CKR_OK;
}

// Compares raw bytes, so zeros within the data do not end the search. An empty pattern gives -1,
// not position 0.
int strindex(const uint8_t *buffer, int bufferLen, const uint8_t *pattern, int patternLen) {
    if (!buffer || !pattern || patternLen <= 0) return -1;
    // Stops once the rest is shorter than the pattern: with 5 bytes and a pattern of 3, only
    // starts 0 to 2 are tried, and memcmp never reads past the buffer. A zero or negative
    // bufferLen skips the loop.
    for (int i = 0; i < bufferLen && patternLen <= bufferLen - i; ++i)
        if (std::memcmp(buffer + i, pattern, size_t(patternLen)) == 0) return i;
    return -1;
}

namespace {
const FamilyDesc *familyOf(CK_ULONG tokenType) {
    return tokenType == TOKEN_TYPE_IDC     ? &familyIDC
           : tokenType == TOKEN_TYPE_ET72K ? &familyET72K
           : tokenType == TOKEN_TYPE_KT    ? &familyKT
           : tokenType == TOKEN_TYPE_JC    ? &familyJC
                                           : nullptr;
}
}  // namespace

bool VORT_NewPinLenInRange(CK_ULONG tokenType, CK_ULONG newPinLen) {
    const FamilyDesc *f = familyOf(tokenType);
    return f && newPinLen >= f->minPinLen && newPinLen <= f->maxPinLen;
}

void VORT_LoadSignContext(CK_ULONG tokenType, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE position) {
    const FamilyDesc *f = familyOf(tokenType);
    if (!f || !mechanism) return;
    *f->signMechanism = *mechanism;
    *f->signKey = position;
}

void VORT_ForgetCardSerial() {
    std::memset(tokenSN, 0, sizeof tokenSN);
    tokenSNLen = 0;
}
