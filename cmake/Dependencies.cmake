# PKCS#11 headers (p11-kit), PC/SC and zlib.
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
add_library(vort_pkcs11_headers INTERFACE)
target_include_directories(vort_pkcs11_headers INTERFACE ${P11KIT_INCLUDE_DIRS})
add_library(vort::pkcs11_headers ALIAS vort_pkcs11_headers)

pkg_check_modules(PCSC REQUIRED IMPORTED_TARGET libpcsclite)
add_library(vort_pcsc_headers INTERFACE)
target_include_directories(vort_pcsc_headers INTERFACE ${PCSC_INCLUDE_DIRS})
add_library(vort::pcsc_headers ALIAS vort_pcsc_headers)
add_library(vort::pcsc ALIAS PkgConfig::PCSC)
