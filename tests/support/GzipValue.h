// Certificate values of a chosen compressed size, for the limits of the
// stored gzip member.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "certutil/Gzip.h"
#include "support/Der.h"

namespace gzipvalue {


// The module's gzip member of a value of up to a few KiB.
inline Bytes gzipped(const Bytes &value) {
    Bytes out(4096);
    int32_t len = int32_t(out.size());
    EXPECT_EQ(gzip(value.data(), int32_t(value.size()), out.data(), &len), 1);
    out.resize(size_t(len));
    return out;
}

// A certificate-shaped value whose gzip member has exactly n bytes:
// pseudo-random bytes do not shrink, so lengths near n are tried, several
// draws each.
inline Bytes valueCompressingTo(size_t n) {
    uint32_t x = 12345;
    for (size_t len = n > 64 ? n - 64 : 0; len < n + 64; ++len)
        for (int attempt = 0; attempt < 50; ++attempt) {
            Bytes tbs(len);
            for (auto &b : tbs) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
            const Bytes v = certificateAround(tbs);
            if (gzipped(v).size() == n) return v;
        }
    ADD_FAILURE() << "no value compresses to " << n << " bytes";
    return {};
}

}  // namespace gzipvalue
