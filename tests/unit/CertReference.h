// Test certificates and an independent reading of their fields: the item
// offsets that `openssl asn1parse` reported (tests/certs/NAME.asn1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/Der.h"


// The certificates made by tests/certs/make-certs.sh.
extern const std::vector<std::string> kTestCerts;

// The bytes of tests/certs/NAME.der.
Bytes readCert(const std::string &name);

struct CertReference {
    Bytes der;
    Bytes serial, issuer, subject;  // whole items, as encoded
    std::string notBefore, notAfter;  // content of the validity times
    bool notBeforeGeneralized = false, notAfterGeneralized = false;
};

// The fields of NAME.der by openssl's reading; fails the current test
// when there is none.
CertReference certReference(const std::string &name);

// Minimal DER building for hand-made inputs.
Bytes indefinite(uint8_t tag, const Bytes &content);
Bytes operator+(Bytes a, const Bytes &b);
Bytes text(const std::string &s);
