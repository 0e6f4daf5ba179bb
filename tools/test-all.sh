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

echo "=== demo (the README's first command) ==="
if cmake --workflow --preset demo >build-logs/demo.log 2>&1; then
    grep -E '^(  [a-z]+: |\$ |the barrier)' build-logs/demo.log || true
    summary="$summary
demo: passed (an episode of three participants)"
else
    cat build-logs/demo.log
    failed="$failed demo"
    summary="$summary
demo: FAILED"
fi

echo "=== lint ==="
if sh tools/lint.sh; then
    summary="$summary
lint: passed (clang-format, clang-tidy, cppcheck)"
else
    failed="$failed lint"
    summary="$summary
lint: FAILED"
fi

echo "=== install, man page and package ==="
if sh tools/check-package.sh; then
    summary="$summary
package: passed (DESTDIR install, man page lint, .deb built, unpacked and run)"
else
    failed="$failed package"
    summary="$summary
package: FAILED"
fi

echo "=== benchmark, short run (its figures never fail the run) ==="
if sh bench/run.sh --short >build-logs/bench.log 2>&1; then
    summary="$summary
benchmark: ran (short mode; figures in build-bench/short/benchmarks.md)"
    sed -n '/^| Subject/,/^$/p' build-bench/short/benchmarks.md
else
    cat build-logs/bench.log
    failed="$failed benchmark"
    summary="$summary
benchmark: FAILED to run"
fi

echo "=== summary ===$summary"

# One closing line over every build's suite.
for preset in host musl arm sanitize fuzz; do
    cat "build-logs/$preset.log"
done | awk '
    /tests failed out of/ { total += $NF; bad += $(NF - 5) }
    /\(Skipped\)/ { skipped++ }
    END { printf "tests: %d passed, %d failed, %d skipped\n", total - bad - skipped, bad, skipped }'
[ -z "$failed" ] || { echo "failed:$failed"; exit 1; }
