// What the end-to-end C++ clients share: the shipped module loaded with
// dlopen (never linked), the four tokens' slots and PINs, the objects a
// token lists, and signature checks against the token's own public keys.
//
// RSA signatures are verified with the public key's modulus and exponent.
// The simulators' GOST is not a standard algorithm but a digest of the
// private value and the data; the private value of a built-in key follows
// from its label (applets) or its ID (KAZTOKEN) and is accepted only when
// it gives the public value the token lists, so a GOST signature is
// checked to the byte as well.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<uint8_t>;

inline constexpr CK_MECHANISM_TYPE kGostSign = 0x84B5A002UL;
inline constexpr CK_KEY_TYPE kGostKey = 0x84B5A001UL;

struct Family {
    CK_SLOT_ID slot;
    const char *name;
    const char *pin;
    bool gost;
    bool random;
};
// The fixed slots: identity card, KAZTOKEN, JaCarta, eToken 72K.
const std::vector<Family> &families();
const Family *familyOfSlot(CK_SLOT_ID slot);

const char *rvName(CK_RV rv);
std::string hex(const Bytes &b);

// The module in this process; exits with a message when it cannot be loaded.
struct Module {
    void *handle = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    static Module load(const std::string &path);
    // C_Initialize with the OS's locking, as threaded hosts call it.
    CK_RV initialize() const;
};

struct Object {
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_CLASS cls = 0;
    Bytes id, label;
};

struct Key {
    const Family *family = nullptr;
    CK_OBJECT_HANDLE handle = 0;  // the private key
    CK_KEY_TYPE type = 0;
    Bytes id, label;
    Bytes modulus, exponent;          // RSA public key
    Bytes gostPublic;                 // GOST public value
    std::optional<Bytes> gostPrivate;  // known for the simulators' built-in keys
};

struct Token {
    const Family *family = nullptr;
    std::vector<Object> objects;  // in the module's order
    std::vector<Key> keys;        // private keys with their public halves
};

// Lists every object of the token through a logged-in session; false with
// the reason when a call fails or a private key has no public half.
bool discover(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, const Family &family, Token &out, std::string &why);

// Reads attributes of fixed types; CKR_OK and the values, or the failure.
CK_RV readAttributes(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h,
                     const std::vector<CK_ATTRIBUTE_TYPE> &types, std::vector<Bytes> &values);

// C_SignInit and C_Sign in one go with the key's mechanism.
CK_RV sign(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, const Key &key, const Bytes &data, Bytes &signature);

enum class Verdict { Verified, LengthOnly, Wrong };
Verdict check(const Key &key, const Bytes &data, const Bytes &signature);

// A deterministic octet string of n octets from a seed.
Bytes pattern(uint64_t seed, size_t n);

}  // namespace e2e
