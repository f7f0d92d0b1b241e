# PKCS#11 headers (p11-kit), PC/SC and zlib.
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)

add_library(vort_pkcs11_headers INTERFACE)
pkg_check_modules(P11KIT QUIET IMPORTED_TARGET p11-kit-1)
if(P11KIT_FOUND)
  target_include_directories(vort_pkcs11_headers INTERFACE ${P11KIT_INCLUDE_DIRS})
else()
  # Cross builds: the header is architecture-neutral, but the host include
  # tree must not leak into another target's compiler, so the one header is
  # copied into the build tree.
  find_file(VORT_P11KIT_PKCS11_H p11-kit/pkcs11.h PATHS /usr/include/p11-kit-1
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(_vort_p11_dir ${CMAKE_BINARY_DIR}/p11-kit-include)
  configure_file(${VORT_P11KIT_PKCS11_H} ${_vort_p11_dir}/p11-kit/pkcs11.h COPYONLY)
  target_include_directories(vort_pkcs11_headers INTERFACE ${_vort_p11_dir})
endif()
add_library(vort::pkcs11_headers ALIAS vort_pkcs11_headers)

add_library(vort_pcsc_headers INTERFACE)
add_library(vort::pcsc_headers ALIAS vort_pcsc_headers)
if(WIN32)
  # The Windows smart-card library; its header comes with the toolchain.
  add_library(vort_pcsc INTERFACE)
  target_link_libraries(vort_pcsc INTERFACE winscard)
  add_library(vort::pcsc ALIAS vort_pcsc)
else()
  pkg_check_modules(PCSC REQUIRED IMPORTED_TARGET libpcsclite)
  target_include_directories(vort_pcsc_headers INTERFACE ${PCSC_INCLUDE_DIRS})
  add_library(vort::pcsc ALIAS PkgConfig::PCSC)
endif()
