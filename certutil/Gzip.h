// gzip-wrapped deflate and inflate of certificate bodies, one shot each.
// destLen holds the capacity on entry and the bytes produced on return; the
// result is zlib's (1 Z_STREAM_END all done, 0 Z_OK gzip filled the
// destination before the end, negative an error). A negative length or a
// missing buffer gives Z_STREAM_ERROR with destLen untouched.
#pragma once

#include <cstdint>

int gzip(const uint8_t *source, int32_t sourceLen, uint8_t *dest, int32_t *destLen);
int ungzip(const uint8_t *source, int32_t sourceLen, uint8_t *dest, int32_t *destLen);
