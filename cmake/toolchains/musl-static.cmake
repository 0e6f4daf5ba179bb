# Shared by every musl toolchain file: a static executable against musl,
# through Debian's gcc for the target and musl-dev's specs file. The including
# file sets:
#   flockgate_triplet        the compiler prefix (empty: the machine's own gcc)
#   flockgate_musl_specs     musl-gcc.specs of the target's musl-dev
#   flockgate_musl_package   the Debian package that provides it
#   flockgate_emulator       the qemu-user program that runs it (may be empty)
#   FLOCKGATE_DEB_ARCH       the Debian architecture, for the package name
#   CMAKE_SYSTEM_PROCESSOR
set(compiler_prefix "")
if(flockgate_triplet)
  set(CMAKE_SYSTEM_NAME Linux)
  set(compiler_prefix ${flockgate_triplet}-)
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
endif()

if(NOT EXISTS ${flockgate_musl_specs})
  message(FATAL_ERROR "${flockgate_musl_specs} not found: install ${flockgate_musl_package}"
                      " (sh tools/install-deps.sh does)")
endif()

set(CMAKE_C_COMPILER ${compiler_prefix}gcc)
set(CMAKE_CXX_COMPILER ${compiler_prefix}g++)
set(CMAKE_C_FLAGS_INIT "-specs=${flockgate_musl_specs}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${flockgate_musl_specs}")
# musl's static start-up never applies RELRO (no mprotect before main: see
# `strace` of a run, or `readelf -l`, whose GNU_RELRO segment nothing honours),
# so -z norelro gives nothing up; -z noseparate-code drops the page-aligned
# padding that keeps code apart from headers and data. Fewer pages to map and
# fault in at every start.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,norelro -Wl,-z,noseparate-code")
# musl has no C++ runtime: the compiler checks must not try to link one.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

if(flockgate_emulator)
  find_program(FLOCKGATE_EMULATOR_PROGRAM ${flockgate_emulator})
  if(FLOCKGATE_EMULATOR_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${FLOCKGATE_EMULATOR_PROGRAM})
  endif()
endif()
