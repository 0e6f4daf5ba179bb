#!/bin/sh
# Static checks of everything that is code; each must report nothing:
# clang-format, clang-tidy and cppcheck on the C++ (with the compile commands
# of the host build), shellcheck on the shell scripts, flake8 on the Python.
set -eu
cd "$(dirname "$0")/.."

build="build-host"
[ -f "$build/compile_commands.json" ] || cmake --preset host >/dev/null

sources=$(git ls-files 'src/*.cpp')
cxx=$(git ls-files '*.cpp' '*.h' '*.c')
scripts="$(git ls-files '*.sh') .ci/run"
python=$(git ls-files '*.py')

echo "clang-format"
# shellcheck disable=SC2086 # lists of file names, meant to split
clang-format --dry-run --Werror $cxx

echo "clang-tidy"
# gcc's warning flags in the compile commands are unknown to clang.
# shellcheck disable=SC2086
if ! report=$(clang-tidy --quiet -p "$build" --extra-arg=-Wno-unknown-warning-option $sources 2>&1); then
    echo "$report"
    exit 1
fi

echo "cppcheck"
# shellcheck disable=SC2086
cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
    --inline-suppr --std=c++17 --language=c++ --suppress=missingIncludeSystem \
    -I src $sources

echo "shellcheck"
# shellcheck disable=SC2086
shellcheck $scripts

echo "flake8"
# shellcheck disable=SC2086
flake8 $python

echo "presets"
python3 tools/presets.py --check
echo "lint: clean"
