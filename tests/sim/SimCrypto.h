// What the card simulators share: hexadecimal text for their saved state,
// gzip members as the tokens store certificates, and RSA keys held as DER
// with libcrypto doing the arithmetic.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "Card.h"

namespace sim {

std::string hex(const Bytes &b);
std::optional<Bytes> unhex(const std::string &s);

// One gzip member of the data, and the data of one member (none when the
// body does not decompress).
Bytes gzipMember(const Bytes &data);
std::optional<Bytes> gunzipMember(const Bytes &body);

// RSA private keys as DER.
Bytes rsaKeyFromPem(const char *pem);
Bytes newRsaKey(unsigned bits);
Bytes rsaModulus(const Bytes &rsaKey);
Bytes rsaPublicKeyDer(const Bytes &rsaKey);  // SubjectPublicKeyInfo
// PKCS#1 v1.5 type 1 signature of the data as it stands (no digest added).
Bytes rsaSign(const Bytes &rsaKey, const Bytes &data);
bool rsaVerify(const Bytes &rsaKey, const Bytes &data, const Bytes &signature);
// The private-key operation on a block of the modulus's size as it stands
// (a card that takes the padded block from the host); none when it fails.
Bytes rsaRawSign(const Bytes &rsaKey, const Bytes &block);

// A self-signed X.509 v3 certificate over the key, valid 150218093000Z to
// 250217093000Z, issuer and subject the name given (attribute, value).
using NameAttr = std::pair<const char *, const char *>;
Bytes selfSignedCertificate(const Bytes &rsaKey, std::span<const NameAttr> name, long serial);

}  // namespace sim
