#!/bin/sh
# Builds every target and runs the same suite on each: the host build, the
# x86_64 musl build, the 32-bit ARM musl build under qemu-arm, and the host
# build with AddressSanitizer and UBSan, and a clang build with the fuzz
# target; then the static checks of src/, the install and package checks and
# a short run of the benchmark.
set -eu
cd "$(dirname "$0")/.."

sh tools/install-deps.sh

mkdir -p build-logs
failed=""
summary=""
for preset in host musl arm sanitize fuzz; do
    echo "=== $preset ==="
    log=build-logs/$preset.log
    if cmake --workflow --preset "$preset" >"$log" 2>&1; then
        result=passed
    else
        result=FAILED
        failed="$failed $preset"
        cat "$log"
    fi
    line=$(grep -E 'tests passed|tests failed' "$log" | tail -n 1 || true)
    summary="$summary
$preset: $result ${line:-(no test summary)}"
    grep -E '^ *[0-9]+/[0-9]+ Test' "$log" || true
done

# step TITLE WHAT-IT-CHECKED COMMAND...: runs one check of the full run and
# notes it in the summary.
step() {
    title=$1 checked=$2
    shift 2
    echo "=== $title ==="
    if "$@"; then
        summary="$summary
$title: passed ($checked)"
    else
        failed="$failed $title"
        summary="$summary
$title: FAILED"
    fi
}

# The README's first command.
demo() {
    cmake --workflow --preset demo >build-logs/demo.log 2>&1 || { cat build-logs/demo.log; return 1; }
    grep -E '^(  [a-z]+: |\$ |the barrier)' build-logs/demo.log || true
}

# Its figures never fail the run; only a benchmark that cannot run does.
short_benchmark() {
    sh bench/run.sh --short >build-logs/bench.log 2>&1 || { cat build-logs/bench.log; return 1; }
    sed -n '/^| Subject/,/^$/p' build-bench/short/benchmarks.md
}

step demo "an episode of three participants" demo
step lint "clang-format, clang-tidy, cppcheck" sh tools/lint.sh
step package "DESTDIR install, man page lint, .deb built, unpacked and run" sh tools/check-package.sh
step benchmark "short mode; figures in build-bench/short/benchmarks.md" short_benchmark

echo "=== summary ===$summary"

# One closing line over every build's suite.
for preset in host musl arm sanitize fuzz; do
    cat "build-logs/$preset.log"
done | awk '
    /tests failed out of/ { total += $NF; bad += $(NF - 5) }
    /\(Skipped\)/ { skipped++ }
    END { printf "tests: %d passed, %d failed, %d skipped\n", total - bad - skipped, bad, skipped }'
[ -z "$failed" ] || { echo "failed:$failed"; exit 1; }
