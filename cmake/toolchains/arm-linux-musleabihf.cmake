# The reference target: static 32-bit little-endian ARM (hard float) against
# musl, whose time_t is 64 bits wide. Debian's g++-arm-linux-gnueabihf with
# musl-dev:armhf; the tests run the binaries under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(musl_specs /usr/lib/arm-linux-musleabihf/musl-gcc.specs)
if(NOT EXISTS ${musl_specs})
  message(FATAL_ERROR "${musl_specs} not found: install musl-dev:armhf")
endif()

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_C_FLAGS_INIT "-specs=${musl_specs}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

find_program(FLOCKGATE_QEMU_ARM qemu-arm)
if(FLOCKGATE_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FLOCKGATE_QEMU_ARM})
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
