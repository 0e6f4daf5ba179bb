#!/bin/sh
# Prints columns of cmake/targets.txt, the table of the musl targets, one
# target a line, "-" for an empty field:
#   sh tools/targets.sh arch               amd64, i386, ...
#   sh tools/targets.sh arch emulator      amd64 -, i386 qemu-i386, ...
# Columns: arch processor compiler specs package emulator elf_class elf_order
# elf_machine float_abi multiarch grpc.
set -eu
table="$(dirname "$0")/../cmake/targets.txt"
awk -v want="$*" '
BEGIN {
    split("arch processor compiler specs package emulator elf_class elf_order elf_machine float_abi multiarch grpc", names, " ")
    for (i in names) column[names[i]] = i
    n = split(want, wanted, " ")
    for (i = 1; i <= n; i++)
        if (!(wanted[i] in column)) { print "targets.sh: no column " wanted[i] > "/dev/stderr"; exit 2 }
}
/^[a-z0-9]/ {
    line = ""
    for (i = 1; i <= n; i++) line = line (i > 1 ? " " : "") $(column[wanted[i]])
    print line
}' "$table"
