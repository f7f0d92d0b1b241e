# Linux i386 on an x86_64 Debian host: the multilib compilers with -m32 and
# the i386 packages (zlib, PC/SC Lite, GoogleTest) of the multiarch tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

# pkg-config sees only the i386 .pc files (libpcsclite), never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig)

# libgcrypt (the card simulators): Debian's i386 development package cannot
# be installed beside the host's, so scripts/deps.sh unpacks it here.
get_filename_component(VORT_GCRYPT_ROOT ${CMAKE_CURRENT_LIST_DIR}/../../build/deps/i386/usr ABSOLUTE)
