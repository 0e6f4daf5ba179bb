# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "TGZ")
  # The tarball holds the command, its manual page, the licence and the
  # README under one directory, without the Debian-only files.
  set(CPACK_COMPONENTS_ALL runtime tarball)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
