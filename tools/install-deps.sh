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
need pytest-3 python3-pytest
need unshare util-linux
need /usr/lib/x86_64-linux-musl/musl-gcc.specs musl-tools
# The musl targets: Debian's cross compiler and musl-dev of each architecture.
need i686-linux-gnu-g++ g++-i686-linux-gnu
need /usr/lib/i386-linux-musl/musl-gcc.specs musl-dev:i386
need arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf
need /usr/lib/arm-linux-musleabihf/musl-gcc.specs musl-dev:armhf
need arm-linux-gnueabi-g++ g++-arm-linux-gnueabi
need /usr/lib/arm-linux-musleabi/musl-gcc.specs musl-dev:armel
need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
need /usr/lib/aarch64-linux-musl/musl-gcc.specs musl-dev:arm64
need s390x-linux-gnu-g++ g++-s390x-linux-gnu
need /usr/lib/s390x-linux-musl/musl-gcc.specs musl-dev:s390x
need qemu-s390x qemu-user
need setpriv util-linux
need clang clang
need '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' libclang-rt-14-dev
need clang-format clang-format
need clang-tidy clang-tidy
need cppcheck cppcheck
need valgrind valgrind
need dpkg-shlibdeps dpkg-dev
need lintian lintian
need shellcheck shellcheck
need flake8 flake8
need systemd-analyze systemd
need man man-db
need mandoc mandoc
need redis-server redis-server
need redis-cli redis-tools
need gnuplot gnuplot-nox
need strace strace

[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "missing packages:$missing" >&2
    echo "install them as root: sudo $0" >&2
    exit 1
fi

echo "installing:$missing"
# Packages of another architecture (musl-dev:armhf) need it added first.
for package in $missing; do
    case $package in
        *:*) arch=${package#*:}
             dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch" ;;
    esac
done
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086 # the list is meant to split
apt-get install -y -qq --no-install-recommends $missing
