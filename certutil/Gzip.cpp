#include "Gzip.h"

#include <zlib.h>

int gzip(const uint8_t *, int32_t, uint8_t *, int32_t *) { return Z_STREAM_ERROR; }
int ungzip(const uint8_t *, int32_t, uint8_t *, int32_t *) { return Z_STREAM_ERROR; }
