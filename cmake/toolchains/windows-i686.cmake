# Windows x86 (mingw-w64 cross compiler, tests under 32-bit wine).
set(CMAKE_SYSTEM_PROCESSOR X86)
set(VORT_MINGW_TRIPLE i686-w64-mingw32)
set(VORT_WINE /usr/bin/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
