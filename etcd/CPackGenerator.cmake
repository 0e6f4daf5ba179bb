# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE of
# CPackConfig.cmake.in): the Debian package holds the command, its manual
# page, its bash completion and the Debian-only files under /usr; the
# tarball the command, its manual page, its bash completion, the licence,
# the README, the copyright file and the licence texts under one directory.
get_filename_component(binary_dir "${CPACK_OUTPUT_FILE_PREFIX}/../.." ABSOLUTE)
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${binary_dir};flockgate;etcd;/;${binary_dir};flockgate;etcd-tarball;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${binary_dir};flockgate;etcd;/;${binary_dir};flockgate;etcd-debian;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
