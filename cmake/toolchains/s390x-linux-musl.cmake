# 64-bit big-endian s390x against musl: Debian's g++-s390x-linux-gnu with
# musl-dev:s390x, tested under qemu-s390x. It shows that nothing depends on
# the byte order.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(flockgate_triplet s390x-linux-gnu)
set(flockgate_musl_specs /usr/lib/s390x-linux-musl/musl-gcc.specs)
set(flockgate_musl_package musl-dev:s390x)
set(flockgate_emulator qemu-s390x)
set(FLOCKGATE_DEB_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
