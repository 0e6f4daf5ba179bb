#!/bin/sh
# Installs into a DESTDIR, lints the man page, builds the Debian package,
# checks its fields, unpacks it and runs the packaged command.
set -eu
cd "$(dirname "$0")/.."
build=build-host
[ -f "$build/CMakeCache.txt" ] || cmake --preset host >/dev/null
cmake --build "$build" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

echo "install into DESTDIR"
DESTDIR="$work/dest" cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/flockgate usr/share/man/man1/flockgate.1; do
    [ -f "$work/dest/$f" ] || fail "$f was not installed"
done

echo "man page"
page="$work/dest/usr/share/man/man1/flockgate.1"
warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man --warnings: $warnings"
if command -v mandoc >/dev/null; then
    mandoc -Tlint -W warning "$page" || fail "mandoc -Tlint found problems"
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
grep -q "^\.Os flockgate $version\$" "$page" || fail "man page does not carry version $version"

echo "package"
(cd "$build" && cpack -G DEB >/dev/null)
arch=$(dpkg --print-architecture)
deb="$build/flockgate_${version}_${arch}.deb"
[ -f "$deb" ] || fail "$deb was not built"
info=$(dpkg-deb -f "$deb" Package Version Architecture Maintainer Section Description)
echo "$info"
for field in "Package: flockgate" "Version: $version" "Architecture: $arch" "Section: utils"; do
    echo "$info" | grep -qx "$field" || fail "missing field: $field"
done
echo "$info" | grep -q '^Maintainer: .*<.*@.*>' || fail "no maintainer"
dpkg-deb -c "$deb" | grep '\./usr/bin/flockgate$' >/dev/null || fail "no usr/bin/flockgate in the package"
dpkg-deb -c "$deb" | grep '\./usr/share/man/man1/flockgate.1' >/dev/null || fail "no man page in the package"

echo "packaged command"
dpkg-deb -x "$deb" "$work/unpacked"
packaged="$work/unpacked/usr/bin/flockgate"
[ "$("$packaged")" = "Usage: flockgate <process num> <wait_timeout>" ] || fail "usage line"
# An episode of two, in a private /dev/shm.
cat >"$work/episode.sh" <<'SCRIPT'
"$1" 2 30 >"$2.first" & first=$!
"$1" 2 30 >"$2.second"; second=$?
wait $first && [ "$second" = 0 ]
SCRIPT
if sh tests/private-shm.sh sh "$work/episode.sh" "$packaged" "$work/out"; then
    cat "$work/out.first" "$work/out.second"
else
    status=$?
    [ "$status" = 77 ] || fail "the packaged command failed an episode of two"
fi
echo "check-package: $deb is good"
