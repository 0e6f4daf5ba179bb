# FLOCKGATE_PACKAGE_ARCH, the architecture that the packages are labelled
# with: the Debian architecture that the toolchain file names, or the
# machine's own for a build without one.
if(FLOCKGATE_ARCH)
  set(FLOCKGATE_PACKAGE_ARCH ${FLOCKGATE_ARCH})
else()
  find_program(FLOCKGATE_DPKG dpkg)
  if(FLOCKGATE_DPKG)
    execute_process(COMMAND ${FLOCKGATE_DPKG} --print-architecture
                    OUTPUT_VARIABLE FLOCKGATE_PACKAGE_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(FLOCKGATE_PACKAGE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()
