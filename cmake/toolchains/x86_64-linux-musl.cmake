# x86_64 against musl (Debian's musl-tools): runs natively.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(flockgate_triplet "")
set(flockgate_musl_specs /usr/lib/x86_64-linux-musl/musl-gcc.specs)
set(flockgate_musl_package musl-tools)
set(flockgate_emulator "")
set(FLOCKGATE_DEB_ARCH amd64)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
