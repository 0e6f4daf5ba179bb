#!/bin/sh
# Builds flockgate-etcd of the previous release (1.1.0, commit 448595b) for
# the compatibility cases, and prints the binary's path:
#   FLOCKGATE_ETCD_PREVIOUS_BIN=$(sh tools/previous-release.sh)
# Fails, saying why on stderr, where the clone does not hold that commit (a
# shallow one) or it does not build; the cases that need it are then skipped.
set -eu
cd "$(dirname "$0")/.."
previous_commit=448595b
previous_top=$PWD/build-previous
previous_bin=$previous_top/build/etcd/flockgate-etcd
if [ -x "$previous_bin" ] && [ "$(cat "$previous_top/commit" 2>/dev/null)" = "$previous_commit" ]; then
    echo "$previous_bin"
    exit 0
fi
git cat-file -e "$previous_commit^{commit}" 2>/dev/null || {
    echo "previous-release: this clone lacks commit $previous_commit (shallow?)" >&2
    exit 1
}
rm -rf "$previous_top"
mkdir -p "$previous_top/source"
git archive "$previous_commit" | tar -x -C "$previous_top/source"
if ! { cmake -S "$previous_top/source" -B "$previous_top/build" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$previous_top/build" --target flockgate-etcd; } >"$previous_top/build.log" 2>&1; then
    echo "previous-release: the build of $previous_commit failed (see $previous_top/build.log)" >&2
    exit 1
fi
echo "$previous_commit" >"$previous_top/commit"
echo "$previous_bin"
