# `cmake --workflow --preset release`: builds every musl target of
# cmake/targets.txt in a tree of its own under build-release/targets/ and
# gathers their packages and a SHA256SUMS into dist/.
# `cmake --workflow --preset release-<arch>` (FLOCKGATE_RELEASE_ARCH): that
# one target's packages and their SHA256SUMS, into dist/<arch>/ alone, from
# build-release-<arch>/targets/; the rest of dist/ stays as it is.
set(FLOCKGATE_RELEASE_ARCH "" CACHE STRING
    "The one Debian architecture of cmake/targets.txt to release, into dist/<arch>/ (empty: all)")
if(FLOCKGATE_RELEASE_ARCH)
  include(${PROJECT_SOURCE_DIR}/cmake/FlockgateTargets.cmake)
  flockgate_targets(known)
  if(NOT FLOCKGATE_RELEASE_ARCH IN_LIST known)
    list(JOIN known ", " known)
    message(FATAL_ERROR "FLOCKGATE_RELEASE_ARCH: cmake/targets.txt has no target "
                        "\"${FLOCKGATE_RELEASE_ARCH}\" (it has: ${known})")
  endif()
  set(dist ${PROJECT_SOURCE_DIR}/dist/${FLOCKGATE_RELEASE_ARCH})
  set(what "${FLOCKGATE_RELEASE_ARCH}'s release packages into dist/${FLOCKGATE_RELEASE_ARCH}/")
else()
  set(dist ${PROJECT_SOURCE_DIR}/dist)
  set(what "the release packages of every architecture into dist/")
endif()
add_custom_target(release
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DWORK_DIR=${CMAKE_BINARY_DIR}/targets
          -DDIST_DIR=${dist}
          -DARCH=${FLOCKGATE_RELEASE_ARCH}
          -P ${PROJECT_SOURCE_DIR}/cmake/release.cmake
  USES_TERMINAL
  COMMENT "Building ${what}")
