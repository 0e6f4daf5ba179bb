# 64-bit ARM against musl: Debian's g++-aarch64-linux-gnu with musl-dev:arm64,
# tested under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(flockgate_triplet aarch64-linux-gnu)
set(flockgate_musl_specs /usr/lib/aarch64-linux-musl/musl-gcc.specs)
set(flockgate_musl_package musl-dev:arm64)
set(flockgate_emulator qemu-aarch64)
set(FLOCKGATE_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
