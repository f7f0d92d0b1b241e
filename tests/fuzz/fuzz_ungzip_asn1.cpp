// What a driver does with a certificate body read from a card: ungzip into
// 4096 bytes, then parseASN1 over what came out.
#include <zlib.h>

#include "CaptureCheck.h"
#include "certutil/Gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    uint8_t der[4096];
    int32_t len = sizeof der;
    const int rc = ungzip(data, static_cast<int32_t>(size), der, &len);
    if (len < 0 || len > static_cast<int32_t>(sizeof der)) __builtin_trap();
    if (rc != Z_OK && rc != Z_STREAM_END) return 0;
    parseASN1(der, len);
    fuzzcheck::captures(der, static_cast<size_t>(len));
    return 0;
}
