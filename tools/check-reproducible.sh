#!/bin/sh
# Builds the release of HEAD a second time, in a fresh clone at another path,
# and compares its SHA256SUMS with dist/'s: the same commit must give the same
# bytes. With uncommitted changes dist/ is not HEAD's, so the check is skipped.
set -eu
cd "$(dirname "$0")/.."
. tools/logged.sh

if [ -n "$(git status --porcelain)" ]; then
    echo "check-reproducible: skipped, the tree has uncommitted changes"
    exit 0
fi
# dist/ as the release workflow left it, if it was built from HEAD.
built_from=$(cat build-release/targets/built-from 2>/dev/null || true)
if [ ! -f dist/SHA256SUMS ] || [ "$built_from" != "$(git rev-parse HEAD)" ]; then
    cmake --workflow --preset release >/dev/null
fi

clone=$(mktemp -d)
trap 'rm -rf "$clone"' EXIT
git clone --quiet . "$clone/flockgate"
(cd "$clone/flockgate" && logged "$clone/release.log" cmake --workflow --preset release) || exit 1
if ! diff dist/SHA256SUMS "$clone/flockgate/dist/SHA256SUMS"; then
    echo "check-reproducible: a second build of $(git rev-parse --short HEAD) differs" >&2
    exit 1
fi
echo "check-reproducible: a second build in $clone gives the same bytes"
