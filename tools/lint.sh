#!/bin/sh
# Static checks of src/: clang-format, clang-tidy and cppcheck must report
# nothing. Uses the compile commands of the host build.
set -eu
cd "$(dirname "$0")/.."

build=build-host
[ -f "$build/compile_commands.json" ] || cmake --preset host >/dev/null

sources=$(ls src/*.cpp)
headers=$(ls src/*.h)

echo "clang-format"
# shellcheck disable=SC2086
clang-format --dry-run --Werror $sources $headers tests/*.cpp

echo "clang-tidy"
# gcc's warning flags in the compile commands are unknown to clang.
# shellcheck disable=SC2086
if ! report=$(clang-tidy --quiet -p "$build" --extra-arg=-Wno-unknown-warning-option $sources 2>&1); then
    echo "$report"
    exit 1
fi

echo "cppcheck"
cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
    --inline-suppr --std=c++17 --language=c++ --suppress=missingIncludeSystem \
    -I src $sources
echo "lint: clean"
