# `cpack` in a build tree writes this build's packages: the Debian package
# flockgate_<version>_<arch>.deb and the tarball
# flockgate-<version>-linux-<arch>.tar.gz (the command, its manual page, the
# licence and the README).
# <arch> is FLOCKGATE_PACKAGE_ARCH (cmake/FlockgatePackageArch.cmake).

# What only the Debian package carries. EXCLUDE_FROM_ALL keeps these files out
# of a plain `cmake --install` and out of the tarball.
flockgate_compressed(${PROJECT_SOURCE_DIR}/packaging/debian/changelog debian_changelog)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${debian_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME flockgate
        COMPONENT debian EXCLUDE_FROM_ALL)

# What only the tarball carries, at its top: the licence, whose notice goes
# with every copy, and the README (the Debian package has both in its
# copyright file and needs no README).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME flockgate)
set(CPACK_PACKAGE_VENDOR "the flockgate authors")
set(CPACK_PACKAGE_CONTACT "flockgate maintainers <maintainers@users.noreply.c-seed-7e09ba66.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line barrier for processes on one machine")
set(CPACK_PACKAGE_DESCRIPTION
  "A known number of participants each run 'flockgate <count> <timeout>'; the\n\
last to arrive releases the others, and a participant whose timeout runs out\n\
first fails. Participants meet through two POSIX named semaphores and nothing\n\
else: no files, no configuration, no network.")
set(CPACK_PACKAGE_FILE_NAME flockgate-${PROJECT_VERSION}-linux-${FLOCKGATE_PACKAGE_ARCH})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
# Per generator: the tarball leaves the Debian-only component out.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/FlockgatePackageGenerator.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FLOCKGATE_PACKAGE_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A static binary depends on nothing; a dynamic one gets its libraries from
# dpkg-shlibdeps.
if(NOT FLOCKGATE_LINKS_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
