#!/bin/sh
# Prints the Built-Using field of the static flockgate-etcd of one target:
# the source packages, with their versions, of every library linked into it.
# The gRPC stack comes from the machine's own -dev packages (SYSROOT "-") or
# from the control files that tools/install-deps.sh kept in SYSROOT/control;
# glibc, libstdc++ and libgcc from the compiler's packages: the machine's own
# for its own architecture, the cross toolchain's otherwise (whose
# Built-Using names the glibc and gcc it was made of).
#   sh tools/built-using.sh ARCH SYSROOT|- GCC-MAJOR
set -eu
[ $# = 3 ] || { echo "usage: $0 ARCH SYSROOT|- GCC-MAJOR" >&2; exit 2; }
arch=$1 sysroot=$2 gcc=$3
stack="libgrpc++-dev libgrpc-dev libprotobuf-dev libabsl-dev libssl-dev libc-ares-dev libre2-dev zlib1g-dev"
{
    if [ "$sysroot" = - ]; then
        # shellcheck disable=SC2086 # one argument per package
        dpkg-query -W -f '${source:Package} (= ${source:Version})\n' $stack \
            libc6-dev "libstdc++-$gcc-dev" "libgcc-$gcc-dev"
    else
        for package in $stack; do
            control=$sysroot/control/$package
            [ -f "$control" ] || { echo "built-using: no $control" >&2; exit 1; }
            # Source: NAME, or NAME (VERSION) when it differs from the binary's.
            awk '$1 == "Package:" { name = $2 }
                 $1 == "Source:" { source = $2; if ($3 != "") { version = $3; gsub(/[()]/, "", version) } }
                 $1 == "Version:" { binary = $2 }
                 END { if (source == "") source = name; if (version == "") version = binary
                       print source " (= " version ")" }' "$control"
        done
        dpkg-query -W -f '${Built-Using}\n' "libc6-dev-$arch-cross" "libstdc++-$gcc-dev-$arch-cross" |
            tr ',' '\n' | sed 's/^ *//' | grep -E "^(glibc|gcc-$gcc) "
    fi
} | sort -u | paste -sd, - | sed 's/,/, /g'
