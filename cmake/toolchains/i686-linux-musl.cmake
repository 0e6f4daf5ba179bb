# 32-bit x86 against musl: Debian's g++-i686-linux-gnu with musl-dev:i386, tested under
# qemu-i386 (a 64-bit kernel may lack the 32-bit entry).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(flockgate_triplet i686-linux-gnu)
set(flockgate_musl_specs /usr/lib/i386-linux-musl/musl-gcc.specs)
set(flockgate_musl_package musl-dev:i386)
set(flockgate_emulator qemu-i386)
set(FLOCKGATE_DEB_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
