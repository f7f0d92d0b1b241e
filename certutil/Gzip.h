// gzip-wrapped deflate and inflate of certificate bodies. destLen holds the
// capacity on entry and the bytes produced on return; the result is zlib's.
#pragma once

#include <cstdint>

int gzip(const uint8_t *source, int32_t sourceLen, uint8_t *dest, int32_t *destLen);
int ungzip(const uint8_t *source, int32_t sourceLen, uint8_t *dest, int32_t *destLen);
