# Installation and the Debian package: the command and its manual page,
# nothing else (the executable is static, so the package depends on nothing).
include(GNUInstallDirs)

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/tarnwick.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tarnwick developers")
set(CPACK_PACKAGE_CONTACT "tarnwick developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tarnwick takes a password as its only argument and prints its bcrypt\n"
    "hash (revision 2a, cost 10, a fresh 16-byte salt from the kernel), 60\n"
    "bytes with no line ending, for password files and databases that store\n"
    "bcrypt hashes. It is one static executable that reads no files and no\n"
    "environment.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tarnwick developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Static: no shared libraries to depend on. Not stripped: the random source's
# fatal report gives offsets that addr2line resolves against the symbols.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")

include(CPack)
