// What every walk must leave, whatever the input: lengths within their
// buffers, and every capture a run of octets of the data walked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "certutil/ASN1.h"

namespace fuzzcheck {

inline void capture(const uint8_t *buf, int32_t len, size_t capacity, const uint8_t *data,
                    size_t size) {
    if (len < 0 || static_cast<size_t>(len) > capacity) __builtin_trap();
    if (len && std::search(data, data + size, buf, buf + len) == data + size) __builtin_trap();
}

inline void time(const char (&t)[13], uint8_t type) {
    static const char zero[13] = {};
    if (type != 0 && type != ASN1_UTC_TIME && type != ASN1_GENERALIZED_TIME) __builtin_trap();
    if (!type && std::memcmp(t, zero, sizeof zero)) __builtin_trap();
}

inline void captures(const uint8_t *data, size_t size) {
    capture(ucSN, snLen, sizeof ucSN, data, size);
    capture(ucIssuer, isLen, sizeof ucIssuer, data, size);
    capture(ucSubject, sjLen, sizeof ucSubject, data, size);
    time(notBefore, notBeforeType);
    time(notAfter, notAfterType);
}

}  // namespace fuzzcheck
