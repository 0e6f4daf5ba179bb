# 32-bit little-endian ARM, soft-float EABI (older boards), against musl: Debian's
# g++-arm-linux-gnueabi with musl-dev:armel, tested under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(flockgate_triplet arm-linux-gnueabi)
set(flockgate_musl_specs /usr/lib/arm-linux-musleabi/musl-gcc.specs)
set(flockgate_musl_package musl-dev:armel)
set(flockgate_emulator qemu-arm)
set(FLOCKGATE_DEB_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
