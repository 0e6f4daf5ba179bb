#!/bin/sh
# Builds what the benchmark compares, measures it in a private /dev/shm and
# makes the report from the raw figures.
#   sh bench/run.sh           full run: docs/benchmarks.json, .md and release.png
#   sh bench/run.sh --short   a quick run that keeps the benchmark working
#                             (writes into build-bench/short)
#   sh bench/run.sh [--short] --part etcd-release|etcd-starts [--sizes N,...]
#                             one part of flockgate-etcd's figures alone, its
#                             tables printed (into build-bench/part; no report)
set -eu
cd "$(dirname "$0")/.."

mode=full
out=docs
if [ "${1:-}" = "--short" ]; then
    mode=short
    out=build-bench/short
    shift
fi
part=
if [ "${1:-}" = "--part" ]; then
    part=$2
    out=build-bench/part
    shift 2
fi

# Trees of their own, built as the presets build the command, with the
# benchmark's programs (bench/CMakeLists.txt) added.
for preset in host amd64; do
    cmake --preset "$preset" -B "build-bench/$preset" -DFLOCKGATE_BENCH=ON >/dev/null
    cmake --build "build-bench/$preset" >/dev/null
done

# flockgate-etcd as it ships: the static build of the etcd-amd64 preset, in
# the preset's own tree (the full run has built it already), where the
# machine has the static gRPC stack; else the host tree's dynamic one.
etcd=
if { [ -f build-etcd-amd64/CMakeCache.txt ] ||
    cmake --preset etcd-amd64 >build-bench/etcd-amd64.log 2>&1; } &&
    cmake --build build-etcd-amd64 --target flockgate-etcd >>build-bench/etcd-amd64.log 2>&1; then
    etcd="--etcd build-etcd-amd64"
fi

if [ -n "$part" ]; then
    # shellcheck disable=SC2086 # $etcd is an option and its value, or nothing
    exec sh tests/private-shm.sh python3 bench/benchmark.py --host build-bench/host \
        --musl build-bench/amd64 $etcd --mode "$mode" --part "$part" "$@" \
        --out "$out/$part.json"
fi
# shellcheck disable=SC2086 # $etcd is an option and its value, or nothing
sh tests/private-shm.sh python3 bench/benchmark.py --host build-bench/host \
    --musl build-bench/amd64 $etcd --mode "$mode" --out "$out/benchmarks.json"
python3 bench/report.py "$out/benchmarks.json" "$out"
cat "$out/benchmarks.md"
