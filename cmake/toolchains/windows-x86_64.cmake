# Windows x86_64 (mingw-w64 cross compiler, tests under 64-bit wine).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VORT_MINGW_TRIPLE x86_64-w64-mingw32)
set(VORT_WINE /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
