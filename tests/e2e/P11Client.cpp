/*
 * Loads a PKCS#11 library, lists what a token holds, signs with its keys and judges the signatures
 * with help from the simulator's own code. Module supplies the function table, and initialize runs
 * before anything that needs a session. The caller opens the session and logs in where needed,
 * since nothing here does. discover turns the session's objects into a Token, reading them through
 * readAttributes, and its Key entries then feed sign and check. Failures come back as CK_RV codes
 * or a reason string, but a library that won't load ends the process.
 */
#include "P11Client.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "sim/AppletSim.h"
#include "sim/KazTokenSim.h"
#include "sim/SimRsa.h"

namespace e2e {

// The table is a function-local static, so pointers to its entries stay valid for the rest of the
// run. Token and Key keep such pointers.
const std::vector<Family> &families() {
    static const std::vector<Family> all = {
        {0, "idc", "1234", false, false},
        {1, "kaztoken", "12345678", true, true},
        {2, "jacarta", "12345678", true, true},
        {3, "et72k", "12345678", true, false},
    };
    return all;
}

// Returns null for a slot outside the table, so callers must test the result before using it.
const Family *familyOfSlot(CK_SLOT_ID slot) {
    for (const auto &f : families())
        if (f.slot == slot) return &f;
    return nullptr;
}

const char *rvName(CK_RV rv) {
    switch (rv) {
#define RV(x) \
    case x: return #x;
        RV(CKR_OK)
        RV(CKR_HOST_MEMORY)
        RV(CKR_SLOT_ID_INVALID)
        RV(CKR_GENERAL_ERROR)
        RV(CKR_FUNCTION_FAILED)
        RV(CKR_ARGUMENTS_BAD)
        RV(CKR_CANT_LOCK)
        RV(CKR_ATTRIBUTE_TYPE_INVALID)
        RV(CKR_DATA_LEN_RANGE)
        RV(CKR_DEVICE_ERROR)
        RV(CKR_DEVICE_MEMORY)
        RV(CKR_DEVICE_REMOVED)
        RV(CKR_FUNCTION_NOT_SUPPORTED)
        RV(CKR_KEY_HANDLE_INVALID)
        RV(CKR_KEY_TYPE_INCONSISTENT)
        RV(CKR_MECHANISM_INVALID)
        RV(CKR_OBJECT_HANDLE_INVALID)
        RV(CKR_OPERATION_ACTIVE)
        RV(CKR_OPERATION_NOT_INITIALIZED)
        RV(CKR_PIN_INCORRECT)
        RV(CKR_PIN_LEN_RANGE)
        RV(CKR_PIN_LOCKED)
        RV(CKR_SESSION_CLOSED)
        RV(CKR_SESSION_COUNT)
        RV(CKR_SESSION_HANDLE_INVALID)
        RV(CKR_TOKEN_NOT_PRESENT)
        RV(CKR_TOKEN_NOT_RECOGNIZED)
        RV(CKR_USER_ALREADY_LOGGED_IN)
        RV(CKR_USER_NOT_LOGGED_IN)
        RV(CKR_BUFFER_TOO_SMALL)
        RV(CKR_CRYPTOKI_NOT_INITIALIZED)
        RV(CKR_CRYPTOKI_ALREADY_INITIALIZED)
#undef RV
    default: {
        // Unlisted codes are formatted here, for example 0x80000001 as "CKR_0x80000001". The next
        // unlisted code on the same thread overwrites the text, so copy it to keep it.
        static thread_local char buf[32];
        std::snprintf(buf, sizeof buf, "CKR_0x%lX", static_cast<unsigned long>(rv));
        return buf;
    }
    }
}

std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

Module Module::load(const std::string &path) {
    Module m;
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a test, and
    // RTLD_LOCAL keeps the module's symbols from satisfying those of libraries loaded later.
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        std::exit(2);
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m.handle, "C_GetFunctionList"));
    if (!get || get(&m.f) != CKR_OK || !m.f) {
        std::fprintf(stderr, "%s: no function list\n", path.c_str());
        std::exit(2);
    }
    return m;
}

CK_RV Module::initialize() const {
    CK_C_INITIALIZE_ARGS args{};
    // With no mutex callbacks given, this flag tells the library to use the system's own locks for
    // calls from several threads.
    args.flags = CKF_OS_LOCKING_OK;
    return f->C_Initialize(&args);
}

// Asks twice: null pointers first to learn the lengths, then buffers of those sizes. One attribute
// the object lacks fails the whole request, so ask only for types that its class has.
CK_RV readAttributes(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h,
                     const std::vector<CK_ATTRIBUTE_TYPE> &types, std::vector<Bytes> &values) {
    std::vector<CK_ATTRIBUTE> t(types.size());
    for (size_t i = 0; i < types.size(); ++i) t[i] = {types[i], nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(s, h, t.data(), CK_ULONG(t.size()));
    if (rv != CKR_OK) return rv;
    values.assign(types.size(), {});
    for (size_t i = 0; i < types.size(); ++i) {
        // The length is checked before allocating, because the unavailable marker is the largest
        // CK_ULONG and would otherwise be taken as a size.
        if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || t[i].ulValueLen > 65536) return CKR_GENERAL_ERROR;
        values[i].resize(t[i].ulValueLen);
        // The template points into values, so these vectors must not be resized until the second
        // call has returned.
        t[i].pValue = values[i].data();
    }
    rv = f->C_GetAttributeValue(s, h, t.data(), CK_ULONG(t.size()));
    if (rv != CKR_OK) return rv;
    for (size_t i = 0; i < types.size(); ++i) {
        // The second call may not report more than the first announced.
        if (t[i].ulValueLen > values[i].size()) return CKR_GENERAL_ERROR;
        values[i].resize(t[i].ulValueLen);
    }
    return CKR_OK;
}

namespace {

// Reads a CK_ULONG attribute in host byte order. A value of any other length gives 0.
CK_ULONG asUlong(const Bytes &v) {
    CK_ULONG x = 0;
    if (v.size() == sizeof x) std::copy(v.begin(), v.end(), reinterpret_cast<uint8_t *>(&x));
    return x;
}

// The simulator's private value for a built-in GOST key, when the token's
// public value confirms it.
std::optional<Bytes> builtInGostPrivate(const Family &family, const Key &k) {
    if (std::string(family.name) == "kaztoken") {
        if (k.id.size() != 1) return std::nullopt;
        Bytes priv = sim::KazTokenSim::testGostKey(k.id[0]);
        if (sim::KazTokenSim::gostPublic(priv) == k.gostPublic) return priv;
        return std::nullopt;
    }
    // An applet container's label is its name in hexadecimal.
    Bytes name;
    // Takes two digits at a time, so the label "4B31" gives the bytes 4B 31. A last unpaired digit
    // is ignored.
    for (size_t i = 0; i + 1 < k.label.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(reinterpret_cast<const char *>(&k.label[i]), "%2x", &v) != 1) return std::nullopt;
        name.push_back(uint8_t(v));
    }
    Bytes priv = sim::sha256("gost-private", {name});
    if (sim::AppletSim::gostPublic(priv) == k.gostPublic) return priv;
    return std::nullopt;
}

// Recomputes the signature from the private value, which works for comparison only because the
// simulator gives the same bytes for the same input.
Bytes expectedGost(const Family &family, const Bytes &priv, const Bytes &data) {
    if (std::string(family.name) == "kaztoken") return sim::KazTokenSim::gostSignature(priv, data);
    return sim::AppletSim::gostSignature(priv, data);
}

}  // namespace

// On failure, returns false with the reason in why, and out may be partly filled. The family must
// outlive out, which stores its address.
bool discover(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, const Family &family, Token &out, std::string &why) {
    out = Token{};
    out.family = &family;
    CK_RV rv = f->C_FindObjectsInit(s, nullptr, 0);
    if (rv != CKR_OK) return why = std::string("C_FindObjectsInit ") + rvName(rv), false;
    std::vector<CK_OBJECT_HANDLE> handles;
    // Handles arrive in batches of up to 16 until an empty one: 20 objects take three calls,
    // returning 16, 4 and 0.
    for (;;) {
        CK_OBJECT_HANDLE h[16];
        CK_ULONG n = 0;
        rv = f->C_FindObjects(s, h, 16, &n);
        if (rv != CKR_OK) return why = std::string("C_FindObjects ") + rvName(rv), false;
        // A larger count would make the insert below read past the end of h.
        if (n > 16) return why = "C_FindObjects counts more than asked for", false;
        if (n == 0) break;
        handles.insert(handles.end(), h, h + n);
    }
    // The search is closed before attributes are read, and a session can hold only one active
    // search at a time.
    f->C_FindObjectsFinal(s);

    std::map<Bytes, std::vector<Bytes>> publicById;  // id -> modulus, exponent, GOST value
    for (CK_OBJECT_HANDLE h : handles) {
        std::vector<Bytes> v;
        rv = readAttributes(f, s, h, {CKA_CLASS, CKA_ID, CKA_LABEL}, v);
        if (rv != CKR_OK) return why = std::string("attributes of an object: ") + rvName(rv), false;
        Object o{h, asUlong(v[0]), v[1], v[2]};
        out.objects.push_back(o);
        if (o.cls == CKO_PUBLIC_KEY) {
            std::vector<Bytes> kt;
            if (readAttributes(f, s, h, {CKA_KEY_TYPE}, kt) != CKR_OK) return why = "public key type", false;
            std::vector<Bytes> pub;
            // RSA stores two values and other types one; the pairing below uses that count to
            // confirm that both halves of a key agree.
            if (asUlong(kt[0]) == CKK_RSA)
                rv = readAttributes(f, s, h, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}, pub);
            else
                rv = readAttributes(f, s, h, {CKA_VALUE}, pub);
            if (rv != CKR_OK) return why = std::string("public key values: ") + rvName(rv), false;
            publicById[o.id] = pub;
        }
    }
    // A second pass is needed because the token may list a private key before its public one.
    for (const Object &o : out.objects) {
        if (o.cls != CKO_PRIVATE_KEY) continue;
        std::vector<Bytes> kt;
        if (readAttributes(f, s, o.handle, {CKA_KEY_TYPE}, kt) != CKR_OK) return why = "private key type", false;
        Key k;
        k.family = &family;
        k.handle = o.handle;
        k.type = asUlong(kt[0]);
        k.id = o.id;
        k.label = o.label;
        auto pub = publicById.find(o.id);
        if (pub == publicById.end()) return why = "a private key without a public key of its ID " + hex(o.id), false;
        if (k.type == CKK_RSA && pub->second.size() == 2) {
            k.modulus = pub->second[0];
            k.exponent = pub->second[1];
        } else if (k.type == kGostKey && pub->second.size() == 1) {
            k.gostPublic = pub->second[0];
            // Runs last, since it reads the ID, label and public value set above. It stays empty
            // when the simulator's key doesn't match.
            k.gostPrivate = builtInGostPrivate(family, k);
        } else {
            return why = "key types of ID " + hex(o.id) + " do not match", false;
        }
        out.keys.push_back(std::move(k));
    }
    return true;
}

CK_RV sign(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, const Key &key, const Bytes &data, Bytes &signature) {
    CK_MECHANISM mech{key.type == CKK_RSA ? CKM_RSA_PKCS : kGostSign, nullptr, 0};
    CK_RV rv = f->C_SignInit(s, &mech, key.handle);
    if (rv != CKR_OK) return rv;
    // 512 bytes hold an RSA signature for a modulus of up to 4096 bits.
    signature.assign(512, 0);
    CK_ULONG len = CK_ULONG(signature.size());
    rv = f->C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()), CK_ULONG(data.size()), signature.data(), &len);
    if (rv != CKR_OK) return rv;
    if (len > signature.size()) return CKR_GENERAL_ERROR;  // a length the buffer cannot hold
    signature.resize(len);
    return CKR_OK;
}

// RSA is verified with the public key alone. GOST needs the simulator's private value; without it,
// a 64-byte signature earns only LengthOnly, which says nothing about its content.
Verdict check(const Key &key, const Bytes &data, const Bytes &signature) {
    if (key.type == CKK_RSA)
        return sim::rsa::verify(key.modulus, key.exponent, data, signature) ? Verdict::Verified : Verdict::Wrong;
    if (signature.size() != 64) return Verdict::Wrong;
    if (!key.gostPrivate) return Verdict::LengthOnly;
    return expectedGost(*key.family, *key.gostPrivate, data) == signature ? Verdict::Verified : Verdict::Wrong;
}

Bytes pattern(uint64_t seed, size_t n) {
    Bytes b(n);
    // Adding 1 keeps seed 0 from giving a zero state, which the shifts could never leave. Seed 0
    // starts at x = 1, becomes 0x40822041 after one round and yields 0x41 as its first byte. Equal
    // seeds give equal data.
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (auto &v : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = uint8_t(x);
    }
    return b;
}

}  // namespace e2e
