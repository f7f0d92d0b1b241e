// Attribute retrieval: one table decides which attributes each object class
// answers and where each value lives. Certificate bodies and public-key
// values left unread by the enumeration are read on the first query.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "VORT_PKCS11.h"
#include "VORT_PKCS11_Attributes.h"
#include "VORT_PKCS11_Debug.h"

namespace {

// Classes as bits of objClass; an entry that holds no object (class 0)
// answers only the attributes every entry has.
constexpr uint8_t C = 1u << CKO_CERTIFICATE;
// The bit position is the class number itself: CKO_PUBLIC_KEY is 2, so U is 4, and a rule for
// several classes could OR these bits.
constexpr uint8_t U = 1u << CKO_PUBLIC_KEY;
constexpr uint8_t R = 1u << CKO_PRIVATE_KEY;
// classFits compares against this value as a whole instead of testing bits, so an ANY rule also
// fits classes too large to have a bit.
constexpr uint8_t ANY = 0xFF;

// Record the value is read from.
enum class From : uint8_t {
    Entry,  // the object record itself
    Own,    // the entry's attribute block (of its class)
    Pair,   // a private key's public key: the public-key block of the entry before it
    True,   // the constant 1
    Secret, // a private-key value that never leaves the card: sensitive
};

// How long the served value is.
enum class Len : uint8_t {
    Fixed,  // size bytes
    Field,  // the CK_ULONG at lenOffset, at most size
    Text,   // the zero-terminated text, at most size
    Bits,   // the bit count at lenOffset / 8, at most size
};

// Which driver call fills the block, and the field that shows it has not run yet. The zero test
// covers the whole block: a query for the issuer looks at valueLen, not at issuerLen.
enum class Load : uint8_t {
    None,
    Cert,     // when the certificate's valueLen is 0
    PubRsa,   // when the public key's modulusBits is 0
    PubGost,  // when the public key's valueLen is 0
};

// Key types a rule of a key class holds for.
enum class KeyTypes : uint8_t { Any, Rsa, Gost };

enum class WrongClassLog : uint8_t { Plain, Hex, None };
enum class SmallLog : uint8_t { None, Label, Length };

// Offset and size are 16 bits wide. The brace initialisation of constants below refuses to compile
// if a field lies or extends beyond 65535.
struct Place {
    From from;
    uint16_t offset;
    uint16_t size;
};

struct Rule {
    CK_ATTRIBUTE_TYPE type;
    uint8_t classes;
    Place place;
    Len len = Len::Fixed;
    uint16_t lenOffset = 0;
    Load load = Load::None;
    KeyTypes keyTypes = KeyTypes::Any;
    WrongClassLog wrongLog = WrongClassLog::Plain;
    SmallLog smallLog = SmallLog::None;
};

#define ENTRY(f) Place{From::Entry, offsetof(VORT_OBJECT, f), sizeof(VORT_OBJECT::f)}
#define CERT(f) Place{From::Own, offsetof(VORT_CERT_ATTRS, f), sizeof(VORT_CERT_ATTRS::f)}
#define PUB(f) Place{From::Own, offsetof(VORT_PUBKEY_ATTRS, f), sizeof(VORT_PUBKEY_ATTRS::f)}
#define PRIV(f) Place{From::Own, offsetof(VORT_PRIVKEY_ATTRS, f), sizeof(VORT_PRIVKEY_ATTRS::f)}
#define PAIR(f) Place{From::Pair, offsetof(VORT_PUBKEY_ATTRS, f), sizeof(VORT_PUBKEY_ATTRS::f)}
#define SECRET Place{From::Secret, 0, 0}

// A type may have one rule per class; the first rule of a type decides the
// log text when no rule of it fits the object.
const Rule rules[] = {
    {CKA_CLASS, ANY, ENTRY(objClass)},
    {CKA_TOKEN, ANY, ENTRY(bToken)},
    {CKA_PRIVATE, ANY, ENTRY(bPrivate)},
    {.type = CKA_LABEL, .classes = ANY, .place = ENTRY(label), .len = Len::Text, .smallLog = SmallLog::Label},
    {.type = CKA_VALUE, .classes = C, .place = CERT(value), .len = Len::Field,
     .lenOffset = offsetof(VORT_CERT_ATTRS, valueLen), .load = Load::Cert, .wrongLog = WrongClassLog::None,
     .smallLog = SmallLog::Length},
    {.type = CKA_VALUE, .classes = U, .place = PUB(value), .len = Len::Field,
     .lenOffset = offsetof(VORT_PUBKEY_ATTRS, valueLen), .load = Load::PubGost, .keyTypes = KeyTypes::Gost,
     .wrongLog = WrongClassLog::None, .smallLog = SmallLog::Length},
    {.type = CKA_VALUE, .classes = R, .place = SECRET, .wrongLog = WrongClassLog::None},
    {.type = CKA_CERTIFICATE_TYPE, .classes = C, .place = CERT(certType), .wrongLog = WrongClassLog::None},
    {.type = CKA_ISSUER, .classes = C, .place = CERT(issuer), .len = Len::Field,
     .lenOffset = offsetof(VORT_CERT_ATTRS, issuerLen), .load = Load::Cert},
    {.type = CKA_SERIAL_NUMBER, .classes = C, .place = CERT(serialNumber), .len = Len::Field,
     .lenOffset = offsetof(VORT_CERT_ATTRS, serialNumberLen), .load = Load::Cert},
    {.type = CKA_TRUSTED, .classes = C, .place = CERT(bTrusted), .wrongLog = WrongClassLog::Hex},
    {.type = CKA_KEY_TYPE, .classes = U, .place = PUB(keyType), .wrongLog = WrongClassLog::Hex,
     .smallLog = SmallLog::Length},
    {.type = CKA_KEY_TYPE, .classes = R, .place = PRIV(keyType), .wrongLog = WrongClassLog::Hex,
     .smallLog = SmallLog::Length},
    {.type = CKA_SUBJECT, .classes = C, .place = CERT(subject), .len = Len::Field,
     .lenOffset = offsetof(VORT_CERT_ATTRS, subjectLen), .load = Load::Cert},
    {CKA_ID, ANY, Place{From::Entry, offsetof(VORT_OBJECT, id), 1}},  // the first byte only
    {CKA_SENSITIVE, R, PRIV(bSensitive)},
    {CKA_ENCRYPT, U, PUB(bEncrypt)},
    {CKA_DECRYPT, R, PRIV(bDecrypt)},
    {CKA_WRAP, U, PUB(bWrap)},
    {CKA_UNWRAP, R, PRIV(bUnwrap)},
    {CKA_SIGN, R, PRIV(bSign)},
    {CKA_SIGN_RECOVER, R, PRIV(bSignRecover)},
    {CKA_VERIFY, U, PUB(bVerify)},
    {CKA_DERIVE, U, PUB(bDerive)},
    {CKA_DERIVE, R, PRIV(bDerive)},
    {.type = CKA_START_DATE, .classes = C, .place = CERT(startDate), .load = Load::Cert},
    {.type = CKA_END_DATE, .classes = C, .place = CERT(endDate), .load = Load::Cert},
    // RSA values: a GOST key has none of them.
    {.type = CKA_MODULUS, .classes = U, .place = PUB(modulus), .len = Len::Bits,
     .lenOffset = offsetof(VORT_PUBKEY_ATTRS, modulusBits), .load = Load::PubRsa, .keyTypes = KeyTypes::Rsa},
    {.type = CKA_MODULUS, .classes = R, .place = PAIR(modulus), .len = Len::Bits,
     .lenOffset = offsetof(VORT_PUBKEY_ATTRS, modulusBits), .load = Load::PubRsa, .keyTypes = KeyTypes::Rsa},
    {.type = CKA_MODULUS_BITS, .classes = U, .place = PUB(modulusBits), .load = Load::PubRsa,
     .keyTypes = KeyTypes::Rsa},
    {.type = CKA_PUBLIC_EXPONENT, .classes = U, .place = PUB(publicExponent), .len = Len::Field,
     .lenOffset = offsetof(VORT_PUBKEY_ATTRS, publicExponentLen), .keyTypes = KeyTypes::Rsa},
    {.type = CKA_PUBLIC_EXPONENT, .classes = R, .place = PAIR(publicExponent), .len = Len::Field,
     .lenOffset = offsetof(VORT_PUBKEY_ATTRS, publicExponentLen), .keyTypes = KeyTypes::Rsa},
    // The private values stay on the card: they exist, and are sensitive.
    {.type = CKA_PRIVATE_EXPONENT, .classes = R, .place = SECRET, .keyTypes = KeyTypes::Rsa},
    {.type = CKA_PRIME_1, .classes = R, .place = SECRET, .keyTypes = KeyTypes::Rsa},
    {.type = CKA_PRIME_2, .classes = R, .place = SECRET, .keyTypes = KeyTypes::Rsa},
    {.type = CKA_EXPONENT_1, .classes = R, .place = SECRET, .keyTypes = KeyTypes::Rsa},
    {.type = CKA_EXPONENT_2, .classes = R, .place = SECRET, .keyTypes = KeyTypes::Rsa},
    {.type = CKA_COEFFICIENT, .classes = R, .place = SECRET, .keyTypes = KeyTypes::Rsa},
    {CKA_EXTRACTABLE, R, PRIV(bExtractable)},
    {CKA_LOCAL, U, PUB(bLocal)},
    {CKA_LOCAL, R, PRIV(bLocal)},
    {CKA_NEVER_EXTRACTABLE, R, PRIV(bNeverExtractable)},
    {CKA_ALWAYS_SENSITIVE, R, PRIV(bAlwaysSensitive)},
    {CKA_MODIFIABLE, ANY, ENTRY(bModifiable)},
    {CKA_ALWAYS_AUTHENTICATE, R, PRIV(bAlwaysAuthenticate)},
    {CKA_WRAP_WITH_TRUSTED, R, PRIV(bWrapWithTrusted)},
    {CKA_VORT_CERTIFICATE, C, Place{From::True, 0, 1}},
};

#undef ENTRY
#undef CERT
#undef PUB
#undef PRIV
#undef PAIR
#undef SECRET

// Needs static storage, because callers receive a pointer to it that outlives source().
const CK_BBOOL alwaysTrue = CK_TRUE;

// Null means that no class has the attribute, which resolve reports as unknown rather than not
// held.
const Rule *firstRule(CK_ATTRIBUTE_TYPE type) {
    for (const Rule &r : rules)
        if (r.type == type) return &r;
    return nullptr;
}

// Copies the bytes because p is a plain byte pointer into a record; this avoids any alignment or
// aliasing assumption.
CK_ULONG readULong(const uint8_t *p) {
    CK_ULONG v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Call this only for key entries, since the block is read as a key block. A key without a block
// counts as RSA.
CK_KEY_TYPE keyTypeOf(const VORT_OBJECT &entry) {
    // keyType leads both key blocks.
    return entry.pAttrs ? readULong(static_cast<const uint8_t *>(entry.pAttrs)) : CKK_RSA;
}

bool classFits(const Rule &r, const VORT_OBJECT &entry) {
    if (r.classes == ANY) return true;
    if (entry.objClass > CKO_PRIVATE_KEY || !(r.classes & (1u << entry.objClass))) return false;
    switch (r.keyTypes) {
        case KeyTypes::Any: return true;
        case KeyTypes::Rsa: return keyTypeOf(entry) == CKK_RSA;
        case KeyTypes::Gost: return keyTypeOf(entry) == CKK_VORT_GOST;
    }
    return false;
}

// The public-key entry whose block serves a private key's pair values: the
// entry before it, when that is a public key of the same key type.
const VORT_OBJECT *pairOf(CK_OBJECT_HANDLE hObject) {
    // Handles start at 1 and table positions at 0. Handle 5 is position 4 and its neighbour
    // position 3; handle 1 has no entry before it.
    if (hObject < 2) return nullptr;
    const VORT_OBJECT &prev = VORTObj[hObject - 2];
    if (prev.hObject == OBJECT_HANDLE_UNUSED || prev.objClass != CKO_PUBLIC_KEY || !prev.pAttrs)
        return nullptr;
    // Comparing key types keeps a private key from answering with the modulus of an unrelated
    // public key that merely precedes it.
    return keyTypeOf(prev) == keyTypeOf(VORTObj[hObject - 1]) ? &prev : nullptr;
}

// The record a rule reads from, with the handle of the entry that owns it.
const uint8_t *source(const Rule &r, CK_OBJECT_HANDLE hObject, CK_OBJECT_HANDLE *owner) {
    const VORT_OBJECT &entry = VORTObj[hObject - 1];
    *owner = hObject;
    switch (r.place.from) {
        case From::Entry: return reinterpret_cast<const uint8_t *>(&entry);
        case From::Own: return static_cast<const uint8_t *>(entry.pAttrs);
        case From::Pair: {
            const VORT_OBJECT *pub = pairOf(hObject);
            if (!pub) return nullptr;
            *owner = hObject - 1;
            return static_cast<const uint8_t *>(pub->pAttrs);
        }
        case From::True: return &alwaysTrue;
        case From::Secret: return nullptr;
    }
    return nullptr;
}

// Zero doubles as the "not read yet" mark, so a block whose field is still zero after a load is
// loaded again on the next query.
bool needsLoad(const Rule &r, const uint8_t *block) {
    switch (r.load) {
        case Load::None: return false;
        case Load::Cert: return readULong(block + offsetof(VORT_CERT_ATTRS, valueLen)) == 0;
        case Load::PubRsa: return readULong(block + offsetof(VORT_PUBKEY_ATTRS, modulusBits)) == 0;
        case Load::PubGost: return readULong(block + offsetof(VORT_PUBKEY_ATTRS, valueLen)) == 0;
    }
    return false;
}

// Must run after any load, because the length fields are filled by it. Each variable length is
// capped at the field's capacity, so a copy of the result stays inside the field.
CK_ULONG lengthOf(const Rule &r, const uint8_t *block) {
    switch (r.len) {
        case Len::Fixed: return r.place.size;
        case Len::Field: return std::min<CK_ULONG>(readULong(block + r.lenOffset), r.place.size);
        case Len::Text: {
            const uint8_t *text = block + r.place.offset;
            // A text that fills the whole field without a zero gets the full size, and an empty
            // one gets 0. The terminator is never counted.
            return CK_ULONG(std::find(text, text + r.place.size, 0) - text);
        }
        // A modulusBits of 2048 gives 256 bytes.
        case Len::Bits: return std::min<CK_ULONG>(readULong(block + r.lenOffset) / 8, r.place.size);
    }
    return 0;
}

VORT_ATTR_STATUS resolve(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                         VORT_ATTR_VALUE *value, const Rule **used) {
    *used = firstRule(type);
    if (!*used) return VORT_ATTR_UNKNOWN;
    const Rule *rule = nullptr;
    for (const Rule &r : rules)
        if (r.type == type && classFits(r, VORTObj[hObject - 1])) {
            rule = &r;
            break;
        }
    if (!rule) return VORT_ATTR_NOT_HELD;
    *used = rule;
    if (rule->place.from == From::Secret) return VORT_ATTR_SENSITIVE;
    CK_OBJECT_HANDLE owner;
    const uint8_t *block = source(*rule, hObject, &owner);
    if (!block) return VORT_ATTR_NOT_HELD;
    if (needsLoad(*rule, block)) {
        const CK_RV r = rule->load == Load::Cert ? stVORTTokens.fGetCertificate(&stVORTTokens, hSession, owner)
                                                 : stVORTTokens.fGetPublicKey(&stVORTTokens, hSession, owner);
        // The load fills the block in place; read it afresh all the same.
        block = source(*rule, hObject, &owner);
        if (!block) return VORT_ATTR_NOT_HELD;
        // An empty value would pass for the object's own.
        if (r != 0 || needsLoad(*rule, block)) {
            value->failure = r == OBJINIT_NO_MEMORY ? CKR_HOST_MEMORY : CKR_DEVICE_ERROR;
            return VORT_ATTR_UNREAD;
        }
    }
    value->data = block + rule->place.offset;
    value->len = lengthOf(*rule, block);
    return VORT_ATTR_SERVED;
}

// Plain and Hex differ only in the text handed to the log; the number is passed separately in
// both.
void logWrongClass(const Rule &r, CK_OBJECT_CLASS objClass) {
    switch (r.wrongLog) {
        case WrongClassLog::Plain: VORT_PKCS11_DebugD("GetAttributeValue Object CLASS = ", 1, objClass); break;
        case WrongClassLog::Hex: VORT_PKCS11_DebugD("GetAttributeValue Object CLASS = %x", 1, objClass); break;
        case WrongClassLog::None: break;
    }
}

// callerLen is the length the caller offered, so this must run before ulValueLen is overwritten.
void logTooSmall(const Rule &r, CK_ULONG callerLen) {
    switch (r.smallLog) {
        case SmallLog::Label: VORT_PKCS11_Debug("GetAttributeValue CKA_LABEL error CKR_BUFFER_TOO_SMALL"); break;
        case SmallLog::Length: VORT_PKCS11_DebugD("GetAttributeValue pTemplate.ulValueLen = ", 1, callerLen); break;
        case SmallLog::None: break;
    }
}

CK_RV answer(const char *text, CK_RV rv) {
    VORT_PKCS11_Debug(text);
    return rv;
}

}  // namespace

// value is written only when the result is VORT_ATTR_SERVED.
VORT_ATTR_STATUS VORT_ObjectAttribute(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_TYPE type, VORT_ATTR_VALUE *value) {
    const Rule *used;
    return resolve(hSession, hObject, type, value, &used);
}

// Decided by type over all its rules, not per object: CKA_VALUE gives true even for an object that
// does not hold it. CKA_PUBLIC_EXPONENT gives false, as its rules carry no load.
bool VORT_AttributeReadsCard(CK_ATTRIBUTE_TYPE type) {
    for (const Rule &r : rules)
        if (r.type == type && r.load != Load::None) return true;
    return false;
}

CK_RV VORT_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hHostObject,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    const VORT_SESSION *s = VORT_CallSession(hSession, "GetAttributeValue");
    if (!s) return CKR_SESSION_HANDLE_INVALID;
    if (const CK_RV rv = VORT_ObjectsInitRV(VORT_SessionObjects(hSession))) {
        VORT_PKCS11_DebugD("GetAttributeValue error ", 1, rv);
        return rv;
    }
    // The host's handle, as the position in the token's table; a private
    // object is no object to a session without the user's login.
    const VORT_SESSION &session = *VORT_SessionEntry(hSession);
    const CK_OBJECT_HANDLE hObject = VORT_ObjectPosition(session, hHostObject);
    if (hObject == 0 || !VORT_ObjectVisible(session, hObject))
        return answer("GetAttributeValue CKR_OBJECT_HANDLE_INVALID", CKR_OBJECT_HANDLE_INVALID);
    if (ulCount == 0) return answer("GetAttributeValue CKR_TEMPLATE_INCOMPLETE", CKR_TEMPLATE_INCOMPLETE);
    if (!pTemplate) return answer("GetAttributeValue CKR_ARGUMENTS_BAD", CKR_ARGUMENTS_BAD);

    CK_RV lastFailure = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE &a = pTemplate[i];
        VORT_PKCS11_DebugD("GetAttributeValue Attribute type = ", 1, a.type);
        VORT_PKCS11_DebugD("GetAttributeValue hObject = ", 1, hObject);
        VORT_ATTR_VALUE value{};
        const Rule *rule = nullptr;
        CK_RV failure = CKR_OK;
        switch (resolve(hSession, hObject, a.type, &value, &rule)) {
            case VORT_ATTR_UNKNOWN:
                VORT_PKCS11_DebugD("GetAttributeValue UNKNOWN ATTRIBUTE: ", 1, a.type);
                failure = CKR_ATTRIBUTE_TYPE_INVALID;
                break;
            case VORT_ATTR_NOT_HELD:
                logWrongClass(*rule, VORTObj[hObject - 1].objClass);
                failure = CKR_ATTRIBUTE_TYPE_INVALID;
                break;
            case VORT_ATTR_SENSITIVE:
                failure = CKR_ATTRIBUTE_SENSITIVE;
                break;
            case VORT_ATTR_UNREAD:
                // The card's failure is the call's answer.
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                VORT_PKCS11_DebugD("GetAttributeValue error ", 1, value.failure);
                return value.failure;
            case VORT_ATTR_SERVED:
                if (a.pValue && a.ulValueLen < value.len) {
                    logTooSmall(*rule, a.ulValueLen);
                    failure = CKR_BUFFER_TOO_SMALL;
                } else {
                    if (a.pValue) std::memcpy(a.pValue, value.data, value.len);
                    a.ulValueLen = value.len;
                }
                break;
        }
        if (failure != CKR_OK) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            lastFailure = failure;
        }
        if (lastFailure == CKR_BUFFER_TOO_SMALL)
            VORT_PKCS11_Debug("C_GetAttributeValue Error CKR_BUFFER_TOO_SMALL");
        else if (lastFailure == CKR_ATTRIBUTE_TYPE_INVALID)
            VORT_PKCS11_Debug("C_GetAttributeValue Error CKR_ATTRIBUTE_TYPE_INVALID");
        else if (lastFailure == CKR_ATTRIBUTE_SENSITIVE)
            VORT_PKCS11_Debug("C_GetAttributeValue Error CKR_ATTRIBUTE_SENSITIVE");
    }
    if (lastFailure == CKR_BUFFER_TOO_SMALL)
        return answer("C_GetAttributeValue CKR_BUFFER_TOO_SMALL", CKR_BUFFER_TOO_SMALL);
    if (lastFailure == CKR_ATTRIBUTE_TYPE_INVALID)
        return answer("C_GetAttributeValue CKR_ATTRIBUTE_TYPE_INVALID", CKR_ATTRIBUTE_TYPE_INVALID);
    if (lastFailure == CKR_ATTRIBUTE_SENSITIVE)
        return answer("C_GetAttributeValue CKR_ATTRIBUTE_SENSITIVE", CKR_ATTRIBUTE_SENSITIVE);
    return answer("C_GetAttributeValue CKR_OK", CKR_OK);
}
