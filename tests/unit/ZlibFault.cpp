/*
 * Defines zlib's entry points inside the test binary, where each wrapper first takes the armed
 * code of its kind and returns it, and with none armed forwards to zlib. The two init calls share
 * one code, deflate and inflate the other. Both are plain globals, so arm and call on one thread.
 */
#include "ZlibFault.h"

#if defined(__ELF__)

#include <dlfcn.h>
#include <zlib.h>

namespace {

int initFault = 0;
int runFault = 0;

template <typename Fn>
Fn next(const char *name) {
    // RTLD_NEXT searches the objects after this one; a plain lookup could find the wrapper itself
    // and recurse.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Reading clears the code, so a fault fires once: after failRun(-5) the first deflate returns -5
// and the second reaches zlib.
int take(int &fault) {
    const int code = fault;
    fault = 0;
    return code;
}

}  // namespace

namespace zlibfault {
bool available() { return true; }
void failInit(int code) { initFault = code; }
void failRun(int code) { runFault = code; }
}  // namespace zlibfault

extern "C" {

int deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel,
                  int strategy, const char *version, int streamSize) {
    if (const int code = take(initFault)) return code;
    static const auto real =
        next<int (*)(z_streamp, int, int, int, int, int, const char *, int)>("deflateInit2_");
    return real(strm, level, method, windowBits, memLevel, strategy, version, streamSize);
}

int inflateInit2_(z_streamp strm, int windowBits, const char *version, int streamSize) {
    if (const int code = take(initFault)) return code;
    static const auto real = next<int (*)(z_streamp, int, const char *, int)>("inflateInit2_");
    return real(strm, windowBits, version, streamSize);
}

int deflate(z_streamp strm, int flush) {
    if (const int code = take(runFault)) return code;
    static const auto real = next<int (*)(z_streamp, int)>("deflate");
    return real(strm, flush);
}

int inflate(z_streamp strm, int flush) {
    if (const int code = take(runFault)) return code;
    static const auto real = next<int (*)(z_streamp, int)>("inflate");
    return real(strm, flush);
}

}  // extern "C"

#else

namespace zlibfault {
bool available() { return false; }
void failInit(int) {}
void failRun(int) {}
}  // namespace zlibfault

#endif
