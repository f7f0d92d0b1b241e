# Shared part of the Windows toolchains: mingw-w64 with the posix thread
# model (std::mutex and std::thread for GoogleTest), everything linked
# statically so the programs and the module need no mingw runtime DLLs.
# Expects VORT_MINGW_TRIPLE and VORT_WINE to be set.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VORT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VORT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config never hands the host's .pc files to the cross compiler.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${VORT_MINGW_TRIPLE}/lib/pkgconfig)

# Tests run under wine through a wrapper that keeps a private prefix and
# detaches wine from ctest's pipes. The presets give both Windows builds one
# prefix (a 64-bit prefix runs x86 programs too), made once.
if(NOT VORT_WINE_PREFIX)
  set(VORT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${VORT_WINE_PREFIX} ${VORT_WINE})
