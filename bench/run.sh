#!/bin/sh
# Builds what the benchmark compares, measures it in a private /dev/shm and
# makes the report from the raw figures.
#   sh bench/run.sh           full run: docs/benchmarks.json, .md and release.png
#   sh bench/run.sh --short   a quick run that keeps the benchmark working
#                             (writes into build-bench/short)
set -eu
cd "$(dirname "$0")/.."

mode=full
out=docs
if [ "${1:-}" = "--short" ]; then
    mode=short
    out=build-bench/short
fi

# Trees of their own, built as the presets build the command, with the
# benchmark's programs (bench/CMakeLists.txt) added.
for preset in host amd64; do
    cmake --preset "$preset" -B "build-bench/$preset" -DFLOCKGATE_BENCH=ON >/dev/null
    cmake --build "build-bench/$preset" >/dev/null
done

sh tests/private-shm.sh python3 bench/benchmark.py --host build-bench/host \
    --musl build-bench/amd64 --mode "$mode" --out "$out/benchmarks.json"
python3 bench/report.py "$out/benchmarks.json" "$out"
cat "$out/benchmarks.md"
