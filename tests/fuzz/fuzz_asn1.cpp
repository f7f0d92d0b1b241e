// parseASN1 over arbitrary data.
#include "CaptureCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;  // the drivers pass at most 4096 octets
    parseASN1(data, static_cast<int32_t>(size));
    fuzzcheck::captures(data, size);
    return 0;
}
