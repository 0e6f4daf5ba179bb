#!/bin/sh
# Builds the release of HEAD a second time, in a fresh clone at another path,
# and compares its SHA256SUMS with dist/'s: the same commit must give the same
# bytes. With uncommitted changes dist/ is not HEAD's, so the check is skipped.
#
# usage: sh tools/check-reproducible.sh            both halves, one after the other
#        sh tools/check-reproducible.sh build DIR  the second build only, into DIR
#        sh tools/check-reproducible.sh compare DIR
#                                                  dist/ (made if it is not HEAD's)
#                                                  against DIR's build
# The full run starts the build half at its beginning, on the processors' idle
# time, and compares at its end.
set -eu
cd "$(dirname "$0")/.."
. tools/logged.sh

uncommitted() {
    [ -n "$(git status --porcelain)" ]
}

# second_build DIR: HEAD cloned into DIR/flockgate and released there.
second_build() {
    git clone --quiet . "$1/flockgate"
    (cd "$1/flockgate" && logged "$1/release.log" cmake --workflow --preset release)
}

# compare DIR: dist/, as the release workflow leaves it from HEAD, against the
# second build's.
compare() {
    compare_built_from=$(cat build-release/targets/built-from 2>/dev/null || true)
    if [ ! -f dist/SHA256SUMS ] || [ "$compare_built_from" != "$(git rev-parse HEAD)" ]; then
        cmake --workflow --preset release >/dev/null
    fi
    if ! diff dist/SHA256SUMS "$1/flockgate/dist/SHA256SUMS"; then
        echo "check-reproducible: a second build of $(git rev-parse --short HEAD) differs" >&2
        exit 1
    fi
    echo "check-reproducible: a second build in $1 gives the same bytes"
}

if uncommitted; then
    echo "check-reproducible: skipped, the tree has uncommitted changes"
    exit 0
fi
case "${1:-}" in
build) second_build "$2" ;;
compare) compare "$2" ;;
"")
    clone=$(mktemp -d)
    trap 'rm -rf "$clone"' EXIT
    # sh runs the EXIT trap on an exit alone; a signal exits, so that it runs.
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    second_build "$clone" || exit 1
    compare "$clone"
    ;;
*)
    echo "usage: sh tools/check-reproducible.sh [build DIR | compare DIR]" >&2
    exit 2
    ;;
esac
