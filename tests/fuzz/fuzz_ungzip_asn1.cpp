// What a driver does with a certificate it stores and reads back: the input
// is the certificate, compressed as the store compresses it (a gzip member),
// decompressed into 4096 bytes as the read does, then walked by parseASN1.
// Compressing the input keeps every mutation a valid member, so the walker
// behind the decompression sees what the fuzzer makes; hostile members from
// a card are the card-replies target's matter.
#include <zlib.h>

#include <cstring>

#include "CaptureCheck.h"
#include "certutil/Gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    // Room for a member of input that does not compress at all.
    static uint8_t member[(1 << 16) + 1024];
    int32_t memberLen = sizeof member;
    const int zrc = gzip(data, static_cast<int32_t>(size), member, &memberLen);
    if (memberLen < 0 || memberLen > static_cast<int32_t>(sizeof member)) __builtin_trap();
    if (zrc != Z_STREAM_END) __builtin_trap();  // the room above always suffices

    uint8_t der[4096];
    int32_t len = sizeof der;
    const int rc = ungzip(member, memberLen, der, &len);
    if (len < 0 || len > static_cast<int32_t>(sizeof der)) __builtin_trap();
    // What fits comes back whole and as it went in; a longer body fills the
    // buffer and is no certificate, as a driver takes it.
    const size_t expected = size < sizeof der ? size : sizeof der;
    if (static_cast<size_t>(len) != expected || (len && std::memcmp(der, data, expected) != 0)) __builtin_trap();
    if ((size <= sizeof der) != (rc == Z_STREAM_END)) __builtin_trap();
    if (rc != Z_STREAM_END) return 0;

    parseASN1(der, len);
    fuzzcheck::captures(der, static_cast<size_t>(len));
    return 0;
}
