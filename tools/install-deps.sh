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
    for package in "$@"; do
        case " $missing " in
            *" $package "*) ;;
            *) missing="$missing $package" ;;
        esac
    done
}

need cmake cmake
need g++ g++
need python3 python3
need pytest-3 python3-pytest
need unshare util-linux
# The musl targets (cmake/targets.txt): Debian's cross compiler, musl-dev and
# qemu-user where the target is foreign.
targets=$(sh "$(dirname "$0")/targets.sh" compiler specs package emulator)
while read -r compiler specs package emulator; do
    [ -n "$package" ] || continue
    [ "$compiler" = - ] || need "$compiler-g++" "g++-$compiler"
    need "/usr/lib/$specs/musl-gcc.specs" "$package"
    [ "$emulator" = - ] || need "$emulator" qemu-user
done <<EOF
$targets
EOF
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
# flockgate-etcd: gRPC to build it, etcd to test it.
need /usr/include/grpcpp/grpcpp.h libgrpc++-dev
need grpc_cpp_plugin protobuf-compiler-grpc
need /usr/include/google/protobuf/message.h libprotobuf-dev
need protoc protobuf-compiler
need etcd etcd-server
need etcdctl etcd-client
need openssl openssl
need nft nftables
need ip iproute2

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
