# The toolchain of the static flockgate-etcd of every target: Debian's g++
# for the target (the machine's own for amd64) with its static glibc and C++
# runtime, and the static gRPC stack (gRPC, protobuf, abseil, OpenSSL,
# c-ares, re2, zlib) of the same architecture. FLOCKGATE_ARCH (the presets
# set it) names the target's line in cmake/targets.txt; its grpc column says
# where the stack is: the machine's own -dev packages (host), or a sysroot
# that tools/install-deps.sh unpacked from the target's -dev packages under
# FLOCKGATE_SYSROOTS/<arch> (sysroot). The binary carries its own C library,
# so it runs on a board with musl, with glibc or with none.
if(NOT FLOCKGATE_ARCH)
  message(FATAL_ERROR "set FLOCKGATE_ARCH to a Debian architecture of cmake/targets.txt "
                      "(the presets do)")
endif()
# The same default as tools/install-deps.sh, which reads the variable of the
# environment too.
if(DEFINED ENV{FLOCKGATE_SYSROOTS})
  set(sysroots $ENV{FLOCKGATE_SYSROOTS})
else()
  set(sysroots /opt/flockgate/sysroot)
endif()
set(FLOCKGATE_SYSROOTS ${sysroots} CACHE PATH
    "Where tools/install-deps.sh unpacks the gRPC stack of each foreign target")
# The compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FLOCKGATE_ARCH FLOCKGATE_SYSROOTS)
include(${CMAKE_CURRENT_LIST_DIR}/../FlockgateTargets.cmake)
flockgate_target(${FLOCKGATE_ARCH})

# Read by the project: flockgate-etcd is built, statically, from pkg-config's
# static flags of the stack.
set(FLOCKGATE_ETCD_STATIC ON)
set(CMAKE_SYSTEM_PROCESSOR ${flockgate_processor})
set(compiler_prefix "")
if(flockgate_compiler)
  set(CMAKE_SYSTEM_NAME Linux)
  set(compiler_prefix ${flockgate_compiler}-)
endif()
set(CMAKE_C_COMPILER ${compiler_prefix}gcc)
set(CMAKE_CXX_COMPILER ${compiler_prefix}g++)

if(flockgate_grpc STREQUAL "sysroot")
  set(FLOCKGATE_SYSROOT ${FLOCKGATE_SYSROOTS}/${FLOCKGATE_ARCH})
  if(NOT EXISTS ${FLOCKGATE_SYSROOT}/packages)
    message(FATAL_ERROR "${FLOCKGATE_SYSROOT} holds no gRPC stack for ${FLOCKGATE_ARCH}: "
                        "sh tools/install-deps.sh fetches it")
  endif()
  # The stack's headers before the machine's own /usr/include, which the
  # cross compiler also reads; its libraries beside the compiler's own.
  set(lib ${FLOCKGATE_SYSROOT}/usr/lib/${flockgate_multiarch})
  set(flags "-isystem ${FLOCKGATE_SYSROOT}/usr/include/${flockgate_multiarch}"
            "-isystem ${FLOCKGATE_SYSROOT}/usr/include")
  list(JOIN flags " " flags)
  set(CMAKE_C_FLAGS_INIT "${flags}")
  set(CMAKE_CXX_FLAGS_INIT "${flags}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${lib}")
  set(ENV{PKG_CONFIG_LIBDIR} ${lib}/pkgconfig:${FLOCKGATE_SYSROOT}/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${FLOCKGATE_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${FLOCKGATE_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -static")

include(${CMAKE_CURRENT_LIST_DIR}/emulator.cmake)
