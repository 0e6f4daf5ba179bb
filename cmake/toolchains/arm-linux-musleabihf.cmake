# The reference target: 32-bit little-endian ARM, hard float, against musl, whose
# time_t is 64 bits wide. Debian's g++-arm-linux-gnueabihf with musl-dev:armhf,
# tested under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(flockgate_triplet arm-linux-gnueabihf)
set(flockgate_musl_specs /usr/lib/arm-linux-musleabihf/musl-gcc.specs)
set(flockgate_musl_package musl-dev:armhf)
set(flockgate_emulator qemu-arm)
set(FLOCKGATE_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
