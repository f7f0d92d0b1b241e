/*
 * Turns octets into upper-case hexadecimal text and back, and packs or unpacks a single gzip
 * member in memory, handing zlib the whole input in one call.
 */
#include "SimCrypto.h"

#include <zlib.h>

#include <cstdio>

namespace sim {

std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

std::optional<Bytes> unhex(const std::string &s) {
    if (s.size() % 2) return std::nullopt;
    Bytes b;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v;
        if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return std::nullopt;
        b.push_back(uint8_t(v));
    }
    return b;
}

Bytes gzipMember(const Bytes &data) {
    z_stream zs{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, because the single Z_FINISH call below has no loop to supply more
    // output.
    Bytes out(deflateBound(&zs, uLong(data.size())) + 32);
    zs.next_in = const_cast<Bytes::value_type *>(data.data());
    zs.avail_in = uInt(data.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::optional<Bytes> gunzipMember(const Bytes &body) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
    // Data above 65536 octets does not fit: inflate then stops short of Z_STREAM_END and the
    // result is none.
    Bytes out(64 * 1024);
    zs.next_in = const_cast<Bytes::value_type *>(body.data());
    zs.avail_in = uInt(body.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace sim
