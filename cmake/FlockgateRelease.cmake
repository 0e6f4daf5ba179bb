# `cmake --workflow --preset release`: builds every musl target of
# cmake/targets.txt in a tree of its own under build-release/targets/ and
# gathers their packages and a SHA256SUMS into dist/.
add_custom_target(release
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DWORK_DIR=${CMAKE_BINARY_DIR}/targets
          -DDIST_DIR=${PROJECT_SOURCE_DIR}/dist
          -P ${PROJECT_SOURCE_DIR}/cmake/release.cmake
  USES_TERMINAL
  COMMENT "Building the release packages of every architecture into dist/")
