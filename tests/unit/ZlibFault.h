// Makes zlib fail on demand inside a test binary: the module's calls to
// zlib's entry points land here first (the executable's definitions take
// precedence over the shared library's) and go on to zlib unless a fault
// is armed.
#pragma once

namespace zlibfault {

// Whether this platform lets the test binary stand in front of zlib (ELF
// symbol interposition); where it does not, the faults never fire.
bool available();

// The next deflateInit2 / inflateInit2 returns `code` (0: no fault).
void failInit(int code);
// The next deflate / inflate returns `code` without running (0: no fault).
void failRun(int code);

}  // namespace zlibfault
