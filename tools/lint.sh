#!/bin/sh
# Static checks of everything that is code; each must report nothing:
# clang-format, clang-tidy and cppcheck on the C and C++ of src/, tests/,
# bench/ and fuzz/ (clang-tidy with the compile commands of a clang tree that
# configures all of them), shellcheck on the shell scripts, flake8 on the
# Python, and the presets against cmake/targets.txt.
set -eu
cd "$(dirname "$0")/.."

# Configured only, for its compile commands: the fuzz preset's clang, with
# the benchmark's programs and flockgate-etcd too (whose generated gRPC
# headers are made, nothing more).
build="build-lint"
cmake --preset fuzz -B "$build" -DFLOCKGATE_BENCH=ON -DFLOCKGATE_ETCD=ON >/dev/null
cmake --build "$build" --target flockgate_etcd_stubs >/dev/null

sources=$(git ls-files '*.cpp' '*.c')
cxx_sources=$(git ls-files '*.cpp')
c_sources=$(git ls-files '*.c')
cxx=$(git ls-files '*.cpp' '*.h' '*.c')
scripts="$(git ls-files '*.sh') .ci/run packaging/bash-completion/flockgate-etcd"
python=$(git ls-files '*.py')

echo "clang-format"
# shellcheck disable=SC2086 # lists of file names, meant to split
clang-format --dry-run --Werror $cxx

echo "clang-tidy"
# A file at a time on every processor: a file that includes gRPC's headers
# takes 10 to 45 s. gcc's warning flags in the compile commands are unknown
# to clang.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# sh runs the EXIT trap on an exit alone; a signal exits, so that it runs.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# shellcheck disable=SC2086
if ! printf '%s\n' $sources | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$build" \
    --extra-arg=-Wno-unknown-warning-option >"$report" 2>&1; then
    cat "$report"
    exit 1
fi

echo "cppcheck"
# shellcheck disable=SC2086
cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
    --inline-suppr --std=c++17 --language=c++ --suppress=missingIncludeSystem \
    -I src -I etcd $cxx_sources
# shellcheck disable=SC2086
cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
    --inline-suppr --std=c11 --language=c --suppress=missingIncludeSystem $c_sources

echo "shellcheck"
# shellcheck disable=SC2086
shellcheck -x $scripts

echo "flake8"
# shellcheck disable=SC2086
flake8 $python

echo "presets"
python3 tools/presets.py --check
echo "lint: clean"
