# `cpack -G DEB` in a build tree: flockgate_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME flockgate)
set(CPACK_PACKAGE_VENDOR "flockgate maintainers")
set(CPACK_PACKAGE_CONTACT "flockgate maintainers <maintainers@users.noreply.c-seed-7e09ba66.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line barrier for processes on one machine")
set(CPACK_PACKAGE_DESCRIPTION
  "A known number of participants each run 'flockgate <count> <timeout>'; the last to\n\
arrive releases the others, and a participant whose timeout runs out first fails.\n\
Participants meet through two POSIX named semaphores and nothing else.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies computed from the binary by dpkg-shlibdeps; a static binary has none.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
