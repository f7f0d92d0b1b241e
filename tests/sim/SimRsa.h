// The simulators' cryptography, on libgcrypt, which every platform the
// suite runs on has (the Windows cross toolchains included): RSA keys and
// the operations a card performs with them, digests to derive the
// simulated GOST values from, random octets, and the built-in keys and
// certificates made once with openssl (make-sim-keys.sh).
//
// A key is held as its PKCS#1 RSAPrivateKey DER: what the simulators keep
// in their saved state and what `openssl rsa -inform der` reads. Numbers
// are big-endian octets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "Card.h"

namespace sim::rsa {

// A new key of the given size (1024 or 2048 bits on the tokens; a multiple
// of 16 from 1024 to 4096), public exponent 65537; empty for another size.
Bytes generate(unsigned bits);

// Parts of the public key; empty when the key does not parse.
Bytes modulus(const Bytes &key);  // n, without leading zero octets
Bytes publicExponent(const Bytes &key);
Bytes publicKeyInfo(const Bytes &key);  // SubjectPublicKeyInfo DER, rsaEncryption

// The raw private operation, block^d mod n, on a block of the modulus size:
// a card receives the block already padded. None when the key does not
// parse or the block is not of the modulus size or not below the modulus.
std::optional<Bytes> privateOp(const Bytes &key, std::span<const uint8_t> block);

// The PKCS#1 v1.5 type 1 block of `size` octets over the data
// (00 01 FF..FF 00 data, at least eight FF); empty when the data is too long.
Bytes pkcs1Type1(size_t size, std::span<const uint8_t> data);
// The PKCS#1 v1.5 signature of the data as it stands (no digest added);
// empty on failure.
Bytes sign(const Bytes &key, std::span<const uint8_t> data);
// True when the signature is the PKCS#1 v1.5 type 1 signature of the data
// under the public key (n, e), or under the public half of a private key.
bool verify(std::span<const uint8_t> n, std::span<const uint8_t> e, std::span<const uint8_t> data,
            std::span<const uint8_t> signature);
bool verify(const Bytes &key, std::span<const uint8_t> data, std::span<const uint8_t> signature);

// A built-in key and its self-signed certificate, by name: "etoken72k",
// "jacarta", "kaztoken", "idcard-auth", "idcard-sign".
// Both empty for another name.
struct Fixed {
    Bytes key;
    Bytes certificate;
};
const Fixed &fixed(std::string_view name);

}  // namespace sim::rsa

namespace sim {

// SHA-256 and SHA-512 of the tag's octets followed by the parts.
Bytes sha256(std::string_view tag, std::initializer_list<std::span<const uint8_t>> parts);
Bytes sha512(std::string_view tag, std::initializer_list<std::span<const uint8_t>> parts);
// Octets from the system's random generator: card challenges, key material.
Bytes randomBytes(size_t n);

}  // namespace sim
