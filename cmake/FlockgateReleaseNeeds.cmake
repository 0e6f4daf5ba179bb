# What a release of some targets of cmake/targets.txt needs from the machine,
# looked for before anything is built: a machine short of several
# toolchains hears of every one at once, instead of one per failed build
# with dist/ half made. Included by release.cmake (script mode).
#
# flockgate_release_missing(OUT ARCH...): sets OUT to what is missing, one
# entry each, "<arch>: <what> (<where it comes from>)", or "every target: ..."
# for the tools that all of them share; empty when nothing is.
#   flockgate (static musl): the target's gcc and g++, its musl-gcc.specs;
#   flockgate-etcd (static glibc and gRPC): its g++ too, and the gRPC stack
#   of the grpc column: the machine's -dev packages, as pkg-config finds
#   them, or the sysroot of tools/install-deps.sh under FLOCKGATE_SYSROOTS
#   (of the environment, as cmake/toolchains/etcd-static.cmake reads it);
#   both: pkg-config, protoc and grpc_cpp_plugin for the generated gRPC
#   code, dpkg-query for Built-Using (tools/built-using.sh), gzip for the
#   manual pages and changelogs in the packages.
include(${CMAKE_CURRENT_LIST_DIR}/FlockgateTargets.cmake)

function(flockgate_release_missing out)
  set(missing "")
  # need_program(WHO PROGRAM PACKAGE)
  macro(need_program who program package)
    find_program(found ${program} NO_CACHE)
    if(NOT found)
      list(APPEND missing "${who}: ${program} (${package})")
    endif()
    unset(found)
  endmacro()

  need_program("every target" pkg-config pkgconf)
  need_program("every target" protoc protobuf-compiler)
  need_program("every target" grpc_cpp_plugin protobuf-compiler-grpc)
  need_program("every target" dpkg-query dpkg)
  need_program("every target" gzip gzip)
  find_program(pkg_config pkg-config NO_CACHE)

  if(DEFINED ENV{FLOCKGATE_SYSROOTS})
    set(sysroots $ENV{FLOCKGATE_SYSROOTS})
  else()
    set(sysroots /opt/flockgate/sysroot)
  endif()
  foreach(arch IN LISTS ARGN)
    flockgate_target(${arch})
    if(flockgate_compiler)
      set(compilers ${flockgate_compiler}-gcc ${flockgate_compiler}-g++)
      set(package g++-${flockgate_compiler})
    else()
      set(compilers gcc g++)
      set(package g++)
    endif()
    foreach(compiler IN LISTS compilers)
      need_program(${arch} ${compiler} ${package})
    endforeach()
    set(specs /usr/lib/${flockgate_specs}/musl-gcc.specs)
    if(NOT EXISTS ${specs})
      list(APPEND missing "${arch}: ${specs} (${flockgate_package})")
    endif()
    if(flockgate_grpc STREQUAL "sysroot")
      if(NOT EXISTS ${sysroots}/${arch}/packages)
        set(what "the gRPC stack of flockgate-etcd in ${sysroots}/${arch}")
        list(APPEND missing "${arch}: ${what} (sh tools/install-deps.sh unpacks it)")
      endif()
    elseif(pkg_config)
      execute_process(COMMAND ${pkg_config} --exists grpc++ protobuf libcrypto
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        set(what "the machine's gRPC stack, for flockgate-etcd")
        list(APPEND missing "${arch}: ${what} (libgrpc++-dev, libprotobuf-dev, libssl-dev)")
      endif()
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
