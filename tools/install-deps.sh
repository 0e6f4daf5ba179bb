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
# The static flockgate-etcd links with pkg-config's static flags of the stack.
need pkg-config pkgconf
need etcd etcd-server
need etcdctl etcd-client
need openssl openssl
need nft nftables
need ip iproute2

# The static flockgate-etcd of a target whose gRPC stack is not the
# machine's own (the grpc column of cmake/targets.txt): the target's -dev
# packages of that stack, unpacked into a sysroot of its own. They are only
# downloaded, never installed, so the machine's packages stay as they are
# (multiarch would have to move them to the target's versions, and for
# armel and s390x it cannot: Debian 12's security suite does not carry them).
# The cross compiler brings the target's C library and C++ runtime.
SYSROOTS=${FLOCKGATE_SYSROOTS:-/opt/flockgate/sysroot}
STACK="libgrpc++-dev libgrpc-dev libprotobuf-dev libabsl-dev libssl-dev libc-ares-dev libre2-dev zlib1g-dev"
sysroots=""
while read -r arch grpc; do
    [ "$grpc" = sysroot ] || continue
    # A sysroot is complete once its list of packages is written, last.
    [ "$(cat "$SYSROOTS/$arch/packages" 2>/dev/null)" = "$STACK" ] || sysroots="$sysroots $arch"
done <<EOF
$(sh "$(dirname "$0")/targets.sh" arch grpc)
EOF

[ -z "$missing$sysroots" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    [ -z "$missing" ] || echo "missing packages:$missing" >&2
    [ -z "$sysroots" ] || echo "missing sysroots of flockgate-etcd:$sysroots (under $SYSROOTS)" >&2
    echo "install them as root: sudo $0" >&2
    exit 1
fi

# Packages of another architecture (musl-dev:armhf), and the downloads of a
# sysroot, need the architecture added first.
added=""
for arch in $(for package in $missing; do
                  case $package in *:*) echo "${package#*:}" ;; esac
              done) $sysroots; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || {
        dpkg --add-architecture "$arch"
        added="$added $arch"
    }
done
export DEBIAN_FRONTEND=noninteractive
if [ -n "$missing" ] || [ -n "$added" ]; then
    apt-get update -qq
fi
if [ -n "$missing" ]; then
    echo "installing:$missing"
    # shellcheck disable=SC2086 # the list is meant to split
    apt-get install -y -qq --no-install-recommends $missing
fi

download() { # download ARCH: the stack's packages of ARCH into the current folder
    # shellcheck disable=SC2046 # one argument per package
    apt-get download -qq $(for package in $STACK; do echo "$package:$1"; done)
}
for arch in $sysroots; do
    root=$SYSROOTS/$arch
    echo "sysroot of flockgate-etcd for $arch: $root"
    rm -rf "$root"
    mkdir -p "$root/debs" "$root/control"
    # apt downloads as its own user where it may write.
    chown _apt "$root/debs" 2>/dev/null || true
    # Lists older than the archive's files: read them anew once.
    (cd "$root/debs" && download "$arch") || { apt-get update -qq; (cd "$root/debs" && download "$arch"); }
    for deb in "$root"/debs/*.deb; do
        dpkg-deb -x "$deb" "$root"
        # Its package, source and version: Built-Using is made of them.
        dpkg-deb -f "$deb" Package Source Version >"$root/control/$(dpkg-deb -f "$deb" Package)"
    done
    rm -rf "$root/debs"
    echo "$STACK" >"$root/packages"
done
