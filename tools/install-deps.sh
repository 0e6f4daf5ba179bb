#!/bin/sh
# Installs the Debian packages the full test run needs, when any is missing.
# Needs root (apt-get); prints what is missing otherwise.
set -eu

missing=""
need() { # need COMMAND-OR-PATH-PATTERN PACKAGE...
    probe=$1
    shift
    case $probe in
        /*) for path in $probe; do [ -e "$path" ] && return 0; done ;;
        *) command -v "$probe" >/dev/null 2>&1 && return 0 ;;
    esac
    missing="$missing $*"
}

need cmake cmake
need g++ g++
need python3 python3
need unshare util-linux
need /usr/lib/x86_64-linux-musl/musl-gcc.specs musl-tools
need arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf
need /usr/lib/arm-linux-musleabihf/musl-gcc.specs musl-dev:armhf
need qemu-arm qemu-user
need setpriv util-linux
need clang clang
need '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' libclang-rt-14-dev
need clang-format clang-format
need clang-tidy clang-tidy
need cppcheck cppcheck
need valgrind valgrind
need dpkg-shlibdeps dpkg-dev
need man man-db
need mandoc mandoc
need redis-server redis-server
need redis-cli redis-tools
need gnuplot gnuplot-nox

[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "missing packages:$missing" >&2
    echo "install them as root: sudo $0" >&2
    exit 1
fi

echo "installing:$missing"
case $missing in
    *:armhf*) dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf ;;
esac
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086 # the list is meant to split
apt-get install -y -qq --no-install-recommends $missing
