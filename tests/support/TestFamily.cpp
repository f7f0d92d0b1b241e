#include "TestFamily.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tokens/VORT_PKCS11_Tokens.h"

namespace testfamily {
namespace {

// Indexed directly by token type. The elements never move, so references handed out by install and
// family stay valid, but installing the same type again resets the state behind them.
std::array<Family, 5> families;

// One command of the family through the core's exchange; P2 carries a
// handle where the operation names one.
CK_RV send(CK_ULONG type, CK_SESSION_HANDLE h, uint8_t ins, uint8_t p2 = 0, const uint8_t *data = nullptr,
           size_t n = 0) {
    std::vector<uint8_t> apdu{cla(type), ins, 0x00, p2};
    // The length travels in one byte, so longer data is cut: of 300 bytes only the first 255 are
    // sent. With no data the command is just the four header bytes.
    n = std::min<size_t>(n, 255);
    if (n) {
        apdu.push_back(uint8_t(n));
        apdu.insert(apdu.end(), data, data + n);
    }
    dwReplyLen = 258;
    return VORTSCProcessAPDUEx(h, apdu.data(), DWORD(apdu.size()));
}

template <class T>
T *newBlock(const T &templ) {
    auto *b = static_cast<T *>(std::malloc(sizeof(T)));
    if (b) *b = templ;
    return b;
}

template <size_t N>
CK_ULONG copyField(uint8_t (&field)[N], const sim::Bytes &from) {
    const size_t n = std::min(N, from.size());
    if (n) std::memcpy(field, from.data(), n);
    return CK_ULONG(n);
}

void fillEntry(VORT_OBJECT &e, size_t pos, CK_ULONG type, const Object &o) {
    e.hObject = pos + 1;
    e.tokenType = type;
    e.objClass = o.cls;
    e.bPrivate = o.priv;
    std::strncpy(e.label, o.label.c_str(), sizeof e.label - 1);
    // The name the card keeps for the object wherever it stands in the table.
    const int n = std::snprintf(reinterpret_cast<char *>(e.name), sizeof e.name, "%.40s#%u", o.label.c_str(),
                                unsigned(o.id));
    e.nameLen = CK_ULONG(n);
    e.bToken = CK_TRUE;
    e.bModifiable = CK_FALSE;
    e.id[0] = o.id;
    switch (o.cls) {
        case CKO_CERTIFICATE: e.pAttrs = newBlock(certAttrTempl); break;
        case CKO_PUBLIC_KEY: {
            auto *b = newBlock(pubKeyAttrTempl);
            b->keyType = o.keyType;
            e.pAttrs = b;
            break;
        }
        case CKO_PRIVATE_KEY: {
            auto *b = newBlock(privKeyAttrTempl);
            b->keyType = o.keyType;
            e.pAttrs = b;
            break;
        }
        default: break;
    }
}

template <CK_ULONG T>
struct Ops {
    static Family &f() { return families[T]; }
    static unsigned &count(const char *op) { return f().calls[op]; }
    // Looks the handle up in the copy taken at the last enumeration, not in the objects a test may
    // have changed since. Null for 0 and for handles past the end.
    static const Object *enumerated(CK_OBJECT_HANDLE h) {
        return h >= 1 && h <= f().enumerated.size() ? &f().enumerated[h - 1] : nullptr;
    }

    static CK_RV getTokenInfo(VORT_TOKEN_FUNCS_PTR, CK_SLOT_ID, CK_TOKEN_INFO_PTR pInfo) {
        ++count("GetTokenInfo");
        *pInfo = CK_TOKEN_INFO{};
        return CKR_OK;
    }
    static CK_RV getMechanismList(VORT_TOKEN_FUNCS_PTR, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
        if (list && *count >= 1) list[0] = CKM_RSA_PKCS;
        *count = 1;
        return CKR_OK;
    }
    static CK_RV login(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h, CK_USER_TYPE code, CK_UTF8CHAR_PTR pin,
                       CK_ULONG len) {
        ++count("Login");
        f().lastLoginCode = code;
        if (CK_RV r = send(T, h, INS_LOGIN, uint8_t(code), pin, len)) return r;
        return f().loginResult;
    }
    static CK_RV logout(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h) {
        ++count("Logout");
        if (CK_RV r = send(T, h, INS_LOGOUT)) return r;
        return f().logoutResult;
    }
    static CK_RV objectsInit(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h) {
        ++count("ObjectsInit");
        if (send(T, h, INS_ENUMERATE)) return OBJINIT_CARD_ERROR;
        if (f().objectsInitResult) return f().objectsInitResult;
        VORT_FreeObjects();
        f().enumerated = f().objects;
        const size_t n = f().enumerated.size();
        if (n == 0) return OBJINIT_OK;
        VORTObj = static_cast<VORT_OBJECT *>(std::calloc(n, sizeof(VORT_OBJECT)));
        if (!VORTObj) return OBJINIT_NO_MEMORY;
        for (size_t i = 0; i < n; ++i) {
            VORTObj[i].hObject = OBJECT_HANDLE_UNUSED;
            if (f().enumerated[i].cls) fillEntry(VORTObj[i], i, T, f().enumerated[i]);
        }
        ulObjCount = CK_ULONG(n);
        return OBJINIT_OK;
    }
    static CK_RV createObject(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                              CK_OBJECT_HANDLE_PTR phObject) {
        ++count("CreateObject");
        if (CK_RV r = send(T, h, INS_CREATE)) return r;
        if (f().createResult) return f().createResult;
        Object o = certificate("", 0, {0x30, 0x00});
        for (CK_ULONG i = 0; i < n; ++i)
            if (t[i].type == CKA_LABEL) o.label.assign(static_cast<const char *>(t[i].pValue), t[i].ulValueLen);
        const size_t at = std::min(f().createAt, f().objects.size());
        f().objects.insert(f().objects.begin() + at, o);
        *phObject = at + 1;
        if (at + 1 == f().objects.size()) return CKR_OK;  // the position it takes in the table read next
        // In front of others: the table is read again, and the position is in it.
        oiFlags |= 1;
        return VORTObjectsInit(h, T) == OBJINIT_OK ? CKR_OK : CKR_DEVICE_ERROR;
        return CKR_OK;
    }
    static CK_RV destroyObject(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
        ++count("DestroyObject");
        if (CK_RV r = send(T, h, INS_DESTROY, uint8_t(hObject))) return r;
        if (f().destroyResult) return f().destroyResult;
        if (hObject >= 1 && hObject <= f().objects.size()) f().objects.erase(f().objects.begin() + (hObject - 1));
        return CKR_OK;
    }
    static CK_RV generateKeyPair(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR,
                                 CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR phPub,
                                 CK_OBJECT_HANDLE_PTR phPriv) {
        ++count("GenerateKeyPair");
        if (m->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
        if (CK_RV r = send(T, h, INS_GENERATE)) return r;
        if (f().generateResult) return f().generateResult;
        f().objects.push_back(publicKey("generated", 0x77, sim::Bytes(128, 0xC1)));
        f().objects.push_back(privateKey("generated", 0x77));
        oiFlags |= 1;
        switch (VORTObjectsInit(h, T)) {
            case OBJINIT_NO_MEMORY: return CKR_HOST_MEMORY;
            case OBJINIT_CARD_ERROR: return CKR_DEVICE_ERROR;
            default: break;
        }
        *phPub = f().objects.size() - 1;
        *phPriv = f().objects.size();
        return CKR_OK;
    }
    static CK_RV signInit(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey) {
        ++count("SignInit");
        if (m->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
        f().signKey = hKey;
        return CKR_OK;
    }
    static CK_RV sign(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
                      CK_ULONG_PTR sigLen) {
        ++count("Sign");
        if (CK_RV r = send(T, h, INS_SIGN, uint8_t(f().signKey), data, len)) return r;
        if (f().signResult) return f().signResult;
        const CK_ULONG n = f().signatureLen;
        if (!sig) {
            *sigLen = n;
            return CKR_OK;
        }
        if (*sigLen < n) {
            *sigLen = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memset(sig, 0x5A, n);
        *sigLen = n;
        return CKR_OK;
    }
    static CK_RV generateRandom(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h, CK_BYTE_PTR p, CK_ULONG n) {
        ++count("GenerateRandom");
        if (n == 0) return f().randomResult;  // only whether there is a generator
        if (CK_RV r = send(T, h, INS_RANDOM)) return r;
        if (f().randomResult) return f().randomResult;
        std::memset(p, 0x42, n);
        return CKR_OK;
    }
    static CK_RV getPublicKey(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
        ++count("GetPublicKey");
        ++f().publicKeyLoads[hObject];
        if (CK_RV r = send(T, h, INS_PUBLIC_KEY, uint8_t(hObject))) return r;
        const Object *o = enumerated(hObject);
        if (!o || o->loadFails) return CKR_DEVICE_ERROR;
        auto *b = static_cast<VORT_PUBKEY_ATTRS *>(VORTObj[hObject - 1].pAttrs);
        if (o->keyType == CKK_VORT_GOST)
            b->valueLen = copyField(b->value, o->modulus);
        else
            b->modulusBits = copyField(b->modulus, o->modulus) * 8;
        return CKR_OK;
    }
    static CK_RV getCertificate(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
        ++count("GetCertificate");
        ++f().certLoads[hObject];
        if (CK_RV r = send(T, h, INS_CERTIFICATE, uint8_t(hObject))) return r;
        const Object *o = enumerated(hObject);
        if (!o || o->loadFails) return CKR_DEVICE_ERROR;
        auto *b = static_cast<VORT_CERT_ATTRS *>(VORTObj[hObject - 1].pAttrs);
        b->valueLen = copyField(b->value, o->value);
        b->issuerLen = copyField(b->issuer, o->issuer);
        b->serialNumberLen = copyField(b->serialNumber, o->serial);
        b->subjectLen = copyField(b->subject, o->subject);
        b->startDate = o->start;
        b->endDate = o->end;
        return CKR_OK;
    }
    static CK_RV setPin(VORT_TOKEN_FUNCS_PTR, CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                        CK_UTF8CHAR_PTR, CK_ULONG) {
        ++count("SetPin");
        if (CK_RV r = send(T, h, INS_SET_PIN, 0, oldPin, oldLen)) return r;
        return f().setPinResult;
    }

    static VORT_TOKEN_FUNCS table() {
        // The entries are matched by position and must follow the field order of VORT_TOKEN_FUNCS.
        // destroyObject, getPublicKey and getCertificate have the same signature, so swapping them
        // would still compile.
        return {T,           getTokenInfo,  getMechanismList, login, logout,         objectsInit,  createObject,
                generateKeyPair, signInit,  sign,             destroyObject,  generateRandom, getPublicKey,
                getCertificate,  setPin};
    }
};

template <CK_ULONG T>
Family &installAs() {
    // Starts from a fresh Family, so call counts, scripted results and objects of an earlier test
    // do not carry over.
    families[T] = Family{};
    families[T].type = T;
    VORTFamilies[T] = Ops<T>::table();
    return families[T];
}

}  // namespace

Object certificate(std::string label, uint8_t id, sim::Bytes value, sim::Bytes issuer, sim::Bytes serial,
                   sim::Bytes subject) {
    Object o;
    o.cls = CKO_CERTIFICATE;
    o.label = std::move(label);
    o.id = id;
    o.value = std::move(value);
    o.issuer = std::move(issuer);
    o.serial = std::move(serial);
    o.subject = std::move(subject);
    return o;
}

Object publicKey(std::string label, uint8_t id, sim::Bytes modulus, CK_KEY_TYPE keyType) {
    Object o;
    o.cls = CKO_PUBLIC_KEY;
    o.label = std::move(label);
    o.id = id;
    o.modulus = std::move(modulus);
    o.keyType = keyType;
    return o;
}

Object privateKey(std::string label, uint8_t id, CK_KEY_TYPE keyType) {
    Object o;
    o.cls = CKO_PRIVATE_KEY;
    o.label = std::move(label);
    o.id = id;
    // Ends up as bPrivate in the table entry; the other two builders leave priv at its default.
    o.priv = CK_TRUE;
    o.keyType = keyType;
    return o;
}

Family &install(CK_ULONG type) {
    // Maps the run-time type to the template argument, which must be a compile-time constant.
    switch (type) {
        case TOKEN_TYPE_IDC: return installAs<TOKEN_TYPE_IDC>();
        case TOKEN_TYPE_ET72K: return installAs<TOKEN_TYPE_ET72K>();
        case TOKEN_TYPE_KT: return installAs<TOKEN_TYPE_KT>();
        case TOKEN_TYPE_JC: return installAs<TOKEN_TYPE_JC>();
        default: throw std::invalid_argument("no such token type");
    }
}

// Does not install anything; an index beyond the array throws std::out_of_range.
Family &family(CK_ULONG type) { return families.at(type); }

void ScriptCard::queue(std::vector<sim::Bytes> replies) {
    replies_.insert(replies_.end(), replies.begin(), replies.end());
}

sim::Bytes ScriptCard::handle(std::span<const uint8_t> apdu) {
    // Recorded before the reply is chosen, so received lists every command in order, including
    // those answered by default.
    received.emplace_back(apdu.begin(), apdu.end());
    // With nothing queued the card answers with the bare success status, so tests queue replies
    // only where the answer matters.
    if (replies_.empty()) return sw(0x9000);
    sim::Bytes reply = replies_.front();
    replies_.erase(replies_.begin());
    return reply;
}

const sim::Bytes &atrOf(CK_ULONG type) {
    switch (type) {
        case TOKEN_TYPE_IDC: return sim::atrs::IDC;
        case TOKEN_TYPE_ET72K: return sim::atrs::ET72K;
        case TOKEN_TYPE_KT: return sim::atrs::KAZTOKEN;
        case TOKEN_TYPE_JC: return sim::atrs::JaCarta;
        default: throw std::invalid_argument("no such token type");
    }
}

CK_SLOT_ID slotOf(CK_ULONG type) {
    // Indexed by token type, from 0 to 4: type 2 is in slot 3, type 3 in slot 1 and type 4 in slot
    // 2.
    static const CK_SLOT_ID slots[] = {0, 0, 3, 1, 2};
    return slots[type];
}

}  // namespace testfamily
