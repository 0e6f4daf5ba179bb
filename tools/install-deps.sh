#!/bin/sh
# Installs the Debian packages the full test run needs, when any is missing,
# then looks again and fails naming whatever is still missing. Needs root
# (apt-get); prints what is missing otherwise.
#   sh tools/install-deps.sh           installs what is missing
#   sh tools/install-deps.sh --probes  prints what it looks for, one
#                                      "PROBE PACKAGE" a line
# A function here names every variable it sets after itself, so that it
# cannot change one its caller reads (a loop's variable once did, and a
# target whose cross compiler was missing lost its musl-dev).
set -eu
tools=$(dirname "$0")

# probes: what the run needs, one line each: a command (looked up in PATH)
# or an absolute path pattern (one match is enough), and its package.
probes() {
    cat <<'EOF'
cmake cmake
g++ g++
python3 python3
pytest-3 python3-pytest
unshare util-linux
EOF
    # The musl targets (cmake/targets.txt): Debian's cross compiler,
    # musl-dev and qemu-user where the target is foreign.
    probes_targets=$(sh "$tools/targets.sh" compiler specs package emulator)
    while read -r probes_compiler probes_specs probes_package probes_emulator; do
        [ -n "$probes_package" ] || continue
        [ "$probes_compiler" = - ] || echo "$probes_compiler-g++ g++-$probes_compiler"
        echo "/usr/lib/$probes_specs/musl-gcc.specs $probes_package"
        [ "$probes_emulator" = - ] || echo "$probes_emulator qemu-user"
    done <<EOF
$probes_targets
EOF
    cat <<'EOF'
setpriv util-linux
clang clang
/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev
clang-format clang-format
clang-tidy clang-tidy
cppcheck cppcheck
valgrind valgrind
dpkg-shlibdeps dpkg-dev
lintian lintian
shellcheck shellcheck
flake8 flake8
systemd-analyze systemd
man man-db
mandoc mandoc
redis-server redis-server
redis-cli redis-tools
gnuplot gnuplot-nox
strace strace
EOF
    # flockgate-etcd: gRPC to build it, etcd to test it; the static
    # flockgate-etcd links with pkg-config's static flags of the stack.
    cat <<'EOF'
/usr/include/grpcpp/grpcpp.h libgrpc++-dev
grpc_cpp_plugin protobuf-compiler-grpc
/usr/include/google/protobuf/message.h libprotobuf-dev
protoc protobuf-compiler
pkg-config pkgconf
etcd etcd-server
etcdctl etcd-client
openssl openssl
nft nftables
ip iproute2
EOF
}

# present PROBE: the command is in PATH, or a path matches the pattern.
present() {
    case $1 in
        /*)
            for present_path in $1; do
                [ ! -e "$present_path" ] || return 0
            done
            return 1
            ;;
        *) command -v "$1" >/dev/null 2>&1 ;;
    esac
}

# failing: the probes that find nothing, as probes prints them.
failing() {
    failing_table=$(probes)
    while read -r failing_probe failing_package; do
        present "$failing_probe" || echo "$failing_probe $failing_package"
    done <<EOF
$failing_table
EOF
}

# packages_of LIST: the packages of failing's LIST, each once, each after a
# space.
packages_of() {
    printf '%s\n' "$1" | awk 'NF == 2 && !seen[$2]++ { printf " %s", $2 }'
}

if [ "${1:-}" = --probes ]; then
    probes
    exit 0
fi
[ $# = 0 ] || { echo "usage: $0 [--probes]" >&2; exit 2; }

failed=$(failing)
missing=$(packages_of "$failed")

# The static flockgate-etcd of a target whose gRPC stack is not the
# machine's own (the grpc column of cmake/targets.txt): the target's -dev
# packages of that stack, unpacked into a sysroot of its own. They are only
# downloaded, never installed, so the machine's packages stay as they are
# (multiarch would have to move them to the target's versions, and for
# armel and s390x it cannot: Debian 12's security suite does not carry them).
# The cross compiler brings the target's C library and C++ runtime.
SYSROOTS=${FLOCKGATE_SYSROOTS:-/opt/flockgate/sysroot}
STACK="libgrpc++-dev libgrpc-dev libprotobuf-dev libabsl-dev libssl-dev libc-ares-dev libre2-dev zlib1g-dev"
# incomplete_sysroots: the architectures whose sysroot is missing or
# incomplete, each after a space.
incomplete_sysroots() {
    incomplete_table=$(sh "$tools/targets.sh" arch grpc)
    while read -r incomplete_arch incomplete_grpc; do
        [ "$incomplete_grpc" = sysroot ] || continue
        # A sysroot is complete once its list of packages is written, last.
        [ "$(cat "$SYSROOTS/$incomplete_arch/packages" 2>/dev/null)" = "$STACK" ] ||
            printf ' %s' "$incomplete_arch"
    done <<EOF
$incomplete_table
EOF
}
sysroots=$(incomplete_sysroots)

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
    apt-get download -qq $(for download_package in $STACK; do echo "$download_package:$1"; done)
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

# Every probe again: a package that installed without bringing what was
# looked for (another name, another version's path) is named here, not
# steps later as a missing file.
failed=$(failing)
sysroots=$(incomplete_sysroots)
[ -n "$failed$sysroots" ] || exit 0
printf '%s\n' "$failed" | while read -r probe package; do
    [ -z "$probe" ] || echo "install-deps: still missing after the install: $probe (of $package)" >&2
done
[ -z "$sysroots" ] ||
    echo "install-deps: sysroots of flockgate-etcd still incomplete:$sysroots (under $SYSROOTS)" >&2
exit 1
