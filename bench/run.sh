#!/bin/sh
# Builds what the benchmark compares and runs it in a private /dev/shm.
#   sh bench/run.sh           full run: writes docs/benchmarks.md and docs/release.png
#   sh bench/run.sh --short   a quick run that only keeps the benchmark working
#                             (writes into build-bench/short)
set -eu
cd "$(dirname "$0")/.."

mode=full
[ "${1:-}" = "--short" ] && mode=short

for preset in host musl; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" >/dev/null
done

work=build-bench
mkdir -p "$work"
# The cheapest processes, static against musl.
musl-gcc -static -O2 -o "$work/noop" bench/noop.c
musl-gcc -static -O2 -o "$work/pipe_waiter" bench/pipe_waiter.c
cc -static -O2 -o "$work/noop-glibc" bench/noop.c
# The command as a plain compiler invocation gives it: dynamic, with libstdc++.
c++ -O2 -o "$work/flockgate-plain" src/main.cpp src/barrier.cpp src/number_reader.cpp

if [ "$mode" = short ]; then
    out=$work/short
    set -- --rounds 2 --episodes 10 --release-rounds 1 --sizes 2,16,128,1024
else
    out=docs
    set --
fi

exec sh tests/private-shm.sh python3 bench/benchmark.py --out "$out" \
    --default-bin build-host/src/flockgate \
    --musl-bin build-musl/src/flockgate \
    --plain-bin "$work/flockgate-plain" \
    --glibc-semtool build-host/tests/semtool \
    --musl-semtool build-musl/tests/semtool \
    --noop "$work/noop" --glibc-noop "$work/noop-glibc" --pipe-waiter "$work/pipe_waiter" "$@"
