/*
 * Compresses or expands a whole buffer in one call through zlib, with gzip framing in both
 * directions. The two public functions differ only in the flag they pass to transform, which
 * checks the arguments, sets up a stream on the stack, runs it once and tears it down. Failures
 * are logged as text by logResult, and the zlib code goes back to the caller.
 */
#include "Gzip.h"

#include <zlib.h>

#include "pkcs11/VORT_PKCS11_Debug.h"

namespace {

// 32 KB window with the gzip header and trailer; inflate takes gzip only.
constexpr int kGzipWindowBits = 31;
constexpr int kMemLevel = 8;

// Tells logResult whether a code came from setup or from the run, since the same code gets a
// different text in each.
enum class Stage { Init, Run };

// Logs the text of a zlib result.
void logResult(Stage stage, int code) {
    const bool init = stage == Stage::Init;
    switch (code) {
    case Z_VERSION_ERROR:
        VORT_PKCS11_Debug(
            "Z_VERSION_ERROR The version of zlib.h and the version of the library linked do not "
            "match.");
        return;
    case Z_MEM_ERROR:
        VORT_PKCS11_Debug(init ? "Z_MEM_ERROR Insufficient memory."
                               : "Z_MEM_ERROR Memory could not be allocated for processing.");
        return;
    case Z_STREAM_ERROR:
        VORT_PKCS11_Debug(init ? "Z_STREAM_ERROR Invalid parameter passed in to function."
                               : "Z_STREAM_ERROR The stream state was inconsistent (e.g., next_in "
                                 "or next_out was NULL).");
        return;
    default:
        break;
    }
    // These codes have their own text for the run only; at setup they fall through to the numbered
    // message.
    if (!init) {
        switch (code) {
        case Z_BUF_ERROR:
            VORT_PKCS11_Debug("Z_BUF_ERROR Ran out of output buffer for writing compressed bytes.");
            return;
        case Z_DATA_ERROR:
            VORT_PKCS11_Debug("Z_DATA_ERROR The deflate data was invalid or incomplete.");
            return;
        case Z_ERRNO:
            VORT_PKCS11_Debug("Z_ERRNO Error occured while reading file.");
            return;
        default:
            break;
        }
    }
    VORT_PKCS11_DebugD(init ? "GZip Unknown error code: " : "Unknown error code: ", 1,
                       static_cast<CK_ULONG>(code));
}

// One-shot deflate or inflate between the caller's buffers.
int transform(bool compress, const uint8_t *source, int32_t sourceLen, uint8_t *dest,
              int32_t *destLen) {
    // zlib counts in unsigned ints: a negative length or a missing buffer
    // would let it run over memory.
    if (!destLen || sourceLen < 0 || *destLen < 0 || (!source && sourceLen) || (!dest && *destLen)) {
        logResult(Stage::Init, Z_STREAM_ERROR);
        return Z_STREAM_ERROR;
    }
    // The zeroed allocator fields make zlib use its own default allocator.
    z_stream zs{};
    zs.next_in = const_cast<Bytef *>(source);
    zs.avail_in = static_cast<uInt>(sourceLen);
    zs.next_out = dest;
    zs.avail_out = static_cast<uInt>(*destLen);

    int rc = compress ? deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                                     kMemLevel, Z_DEFAULT_STRATEGY)
                      : inflateInit2(&zs, kGzipWindowBits);
    if (rc != Z_OK) {
        logResult(Stage::Init, rc);
        return rc;
    }
    // Z_FINISH declares that all the input is present. total_out cannot exceed the int32_t
    // capacity given above, so the narrowing cast loses nothing.
    rc = compress ? deflate(&zs, Z_FINISH) : inflate(&zs, Z_FINISH);
    *destLen = static_cast<int32_t>(zs.total_out);
    // Z_OK is logged too, as unknown code 0. The stream is still ended below, and destLen then
    // counts the partial output.
    if (rc != Z_STREAM_END) logResult(Stage::Run, rc);
    if (compress)
        deflateEnd(&zs);
    else
        inflateEnd(&zs);
    return rc;
}

}  // namespace

int gzip(const uint8_t *source, int32_t sourceLen, uint8_t *dest, int32_t *destLen) {
    return transform(true, source, sourceLen, dest, destLen);
}

int ungzip(const uint8_t *source, int32_t sourceLen, uint8_t *dest, int32_t *destLen) {
    return transform(false, source, sourceLen, dest, destLen);
}
