# The toolchain of every static musl target: Debian's gcc for the target with
# the specs file of the target's musl-dev. FLOCKGATE_ARCH (the presets set it)
# names the target's line in cmake/targets.txt, which says the rest.
if(NOT FLOCKGATE_ARCH)
  message(FATAL_ERROR "set FLOCKGATE_ARCH to a Debian architecture of cmake/targets.txt "
                      "(the presets do)")
endif()
# The compiler checks read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FLOCKGATE_ARCH)
include(${CMAKE_CURRENT_LIST_DIR}/../FlockgateTargets.cmake)
flockgate_target(${FLOCKGATE_ARCH})

set(CMAKE_SYSTEM_PROCESSOR ${flockgate_processor})
set(compiler_prefix "")
if(flockgate_compiler)
  set(CMAKE_SYSTEM_NAME Linux)
  set(compiler_prefix ${flockgate_compiler}-)
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
endif()

set(specs /usr/lib/${flockgate_specs}/musl-gcc.specs)
if(NOT EXISTS ${specs})
  message(FATAL_ERROR "${specs} not found: install ${flockgate_package}"
                      " (sh tools/install-deps.sh does)")
endif()

set(CMAKE_C_COMPILER ${compiler_prefix}gcc)
set(CMAKE_CXX_COMPILER ${compiler_prefix}g++)
set(CMAKE_C_FLAGS_INIT "-specs=${specs}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${specs}")
# musl's static start-up applies no RELRO (nothing makes the GNU_RELRO
# segment read-only), so -z norelro gives nothing up; -z noseparate-code
# drops the page-aligned padding that keeps code apart from headers and data.
# Fewer pages to map and fault in at every start.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,norelro -Wl,-z,noseparate-code")
# musl has no C++ runtime: the compiler checks must not try to link one.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

include(${CMAKE_CURRENT_LIST_DIR}/emulator.cmake)
