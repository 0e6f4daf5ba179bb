# Script mode (cmake -P), run by the release target: one static musl build of
# flockgate and one static glibc build of flockgate-etcd per target of
# cmake/targets.txt (or of the one target ARCH, when it is given), each
# packaged by cpack, then SHA256SUMS over all of them, in DIST_DIR. What the
# builds need is looked for first: when anything is missing, the release
# names all of it, builds nothing and leaves DIST_DIR as it was.
# The timestamp of every package is the last commit's (SOURCE_DATE_EPOCH), so
# two builds of the same commit give the same bytes.
# The project's policies: a program find_program() returns can be run.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR WORK_DIR DIST_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "release.cmake needs -D${var}=...")
  endif()
endforeach()

include(${SOURCE_DIR}/cmake/FlockgateTargets.cmake)
include(${SOURCE_DIR}/cmake/FlockgateReleaseNeeds.cmake)
if(ARCH)
  flockgate_target(${ARCH}) # stops for an architecture the table lacks
  set(arches ${ARCH})
else()
  flockgate_targets(arches)
endif()
flockgate_release_missing(missing ${arches})
if(missing)
  list(JOIN missing "\n  " lines)
  message(FATAL_ERROR "the release cannot begin, its toolchains lack what follows; nothing "
                      "was built and ${DIST_DIR} is as it was:\n  ${lines}\n"
                      "sh tools/install-deps.sh installs all of it.")
endif()

find_package(Git QUIET)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_result)
  endif()
  if(NOT GIT_FOUND OR NOT git_result EQUAL 0 OR epoch STREQUAL "")
    message(FATAL_ERROR "no commit to take the time from: set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
message(STATUS "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}")

# The commit the artefacts come from, beside (not in) dist/: written once
# they are all there, and gone while they are not.
file(REMOVE ${WORK_DIR}/built-from)
file(REMOVE_RECURSE ${DIST_DIR})
file(MAKE_DIRECTORY ${DIST_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

foreach(arch IN LISTS arches)
  set(build ${WORK_DIR}/${arch})
  message(STATUS "=== ${arch}")
  file(REMOVE_RECURSE ${build})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build}
      -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/toolchains/musl.cmake -DFLOCKGATE_ARCH=${arch}
      -DCMAKE_BUILD_TYPE=Release -DFLOCKGATE_WERROR=ON -DFLOCKGATE_TESTS=OFF)
  run(${CMAKE_COMMAND} --build ${build})
  run(${CMAKE_CPACK_COMMAND} --config ${build}/CPackConfig.cmake -B ${build}/packages)
  file(GLOB packages ${build}/packages/*.deb ${build}/packages/*.tar.gz)
  file(COPY ${packages} DESTINATION ${DIST_DIR})
endforeach()

# Whether the tree of an etcd-<arch> preset holds what this build would: the
# same toolchain, target and build type; its tests change nothing in the
# binary or the packages.
function(tested_tree_matches tree arch result)
  set(${result} OFF PARENT_SCOPE)
  if(NOT EXISTS ${tree}/CMakeCache.txt)
    return()
  endif()
  set(expected "CMAKE_BUILD_TYPE=Release"
               "CMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/toolchains/etcd-static.cmake"
               "FLOCKGATE_ARCH=${arch}" "FLOCKGATE_WERROR=ON")
  # Each entry as NAME=VALUE, whatever its type.
  file(STRINGS ${tree}/CMakeCache.txt lines REGEX "^[A-Z_]+:[A-Z]+=")
  set(cache "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^([A-Z_]+):[A-Z]+=(.*)$" "\\1=\\2" entry "${line}")
    list(APPEND cache "${entry}")
  endforeach()
  foreach(entry IN LISTS expected)
    list(FIND cache "${entry}" at)
    if(at EQUAL -1)
      return()
    endif()
  endforeach()
  set(${result} ON PARENT_SCOPE)
endfunction()

# flockgate-etcd: per target, fully static with the target's glibc and gRPC
# stack (cmake/toolchains/etcd-static.cmake), a .deb and a tarball each.
# Its builds are the long ones: as many compilers at once as there are cores.
# Where the full run has built and tested a target's flockgate-etcd already
# (the etcd-<arch> preset's tree), its packages are made from that tree:
# what ships is the binary the quick suite ran against, and the longest
# build is not made twice. The reproducibility check builds each one afresh
# in a clone of its own and compares the bytes.
# CMAKE_BUILD_PARALLEL_LEVEL of the environment, where set, says how many.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(cores $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
endif()
foreach(arch IN LISTS arches)
  set(build ${WORK_DIR}/etcd-${arch})
  file(REMOVE_RECURSE ${build})
  tested_tree_matches(${SOURCE_DIR}/build-etcd-${arch} ${arch} tested)
  if(tested)
    set(build ${SOURCE_DIR}/build-etcd-${arch})
    message(STATUS "=== flockgate-etcd ${arch}, from the tested tree ${build}")
    file(REMOVE_RECURSE ${build}/etcd/packages ${build}/etcd/cpack)
  else()
    message(STATUS "=== flockgate-etcd ${arch}")
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build}
        -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/toolchains/etcd-static.cmake
        -DFLOCKGATE_ARCH=${arch} -DCMAKE_BUILD_TYPE=Release -DFLOCKGATE_WERROR=ON
        -DFLOCKGATE_TESTS=OFF)
  endif()
  run(${CMAKE_COMMAND} --build ${build} --parallel ${cores})
  run(${CMAKE_CPACK_COMMAND} --config ${build}/etcd/CPackConfig.cmake)
  file(GLOB packages ${build}/etcd/packages/*.deb ${build}/etcd/packages/*.tar.gz)
  file(COPY ${packages} DESTINATION ${DIST_DIR})
endforeach()

file(GLOB artefacts RELATIVE ${DIST_DIR} ${DIST_DIR}/*.deb ${DIST_DIR}/*.tar.gz)
list(SORT artefacts)
set(sums "")
foreach(artefact IN LISTS artefacts)
  file(SHA256 ${DIST_DIR}/${artefact} hash)
  string(APPEND sums "${hash}  ${artefact}\n")
endforeach()
file(WRITE ${DIST_DIR}/SHA256SUMS "${sums}")
message(STATUS "${DIST_DIR}:\n${sums}")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(WRITE ${WORK_DIR}/built-from "${head}\n")
endif()
