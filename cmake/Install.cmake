# Install rules: the module where PKCS#11 hosts look for one, and on Linux a
# p11-kit module file that names it, so that p11-kit and everything that
# loads modules through it find the module without further set-up.

# Debian-like systems keep PKCS#11 modules in lib/<multiarch triplet>/pkcs11
# whatever the prefix; GNUInstallDirs uses the triplet only for /usr.
if(NOT WIN32 AND NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE
   AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS VORT_PKCS11 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
  return()
endif()

set(VORT_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/pkcs11)
install(TARGETS VORT_PKCS11 LIBRARY DESTINATION ${VORT_MODULE_DIR})

# The module file names the installed module by its absolute path, so it is
# written when the prefix is known: at install time (--prefix, DESTDIR).
install(CODE "
  set(dir \"${VORT_MODULE_DIR}\")
  if(NOT IS_ABSOLUTE \"\${dir}\")
    set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
  endif()
  set(VORT_MODULE_PATH \"\${dir}/$<TARGET_FILE_NAME:VORT_PKCS11>\")
  set(out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/p11-kit/modules/vort.module\")
  message(STATUS \"Installing: \${out}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vort.module.in\" \"\${out}\" @ONLY)
")
