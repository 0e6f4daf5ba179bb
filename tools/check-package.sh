#!/bin/sh
# Checks what users install: a DESTDIR install of the host build, its manual
# page and the systemd unit example, then every release artefact in dist/
# (built first when missing): SHA256SUMS verifies, lintian finds neither error nor warning,
# each .deb and tarball unpacks to what it should hold (the lists in
# tools/package-contents/; the tarball carries LICENSE and the README too),
# and each unpacked binary runs an episode of three in a private /dev/shm
# (flockgate-etcd, static like flockgate and a .deb and a tarball per
# architecture too: through an etcd member of its own, tools/etcd-episode.sh),
# under qemu-user where its architecture is foreign (cmake/targets.txt).
set -eu
# The expected lists are sorted bytewise.
export LC_ALL=C
cd "$(dirname "$0")/.."
. tools/logged.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# sh runs the EXIT trap on an exit alone; a signal exits, so that it runs.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
fail() { echo "check-package: $*" >&2; exit 1; }
# same EXPECTED-FILE ACTUAL-FILE WHAT: the two lists agree, or diff -u says how not.
same() {
    diff -u "$1" "$2" || fail "$3 (- expected, + found)"
}
expected=tools/package-contents

build="build-host"
[ -f "$build/CMakeCache.txt" ] || cmake --preset host >/dev/null
cmake --build "$build" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

echo "install into DESTDIR"
DESTDIR="$work/dest" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/dest" && find . -type f | sort) >"$work/installed"
same "$expected/install.txt" "$work/installed" "a plain install holds other files"

echo "manual pages"
for page in "$work"/dest/usr/share/man/man1/*.1.gz; do
    warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings: $warnings"
    mandoc -Tlint -W style "$page" || fail "mandoc -Tlint found problems in $page"
    zcat "$page" | grep -q "\"flockgate $version\"" ||
        fail "$page does not carry version $version"
done
changelog=$(sed -n '1s/^flockgate (\([^)]*\)).*/\1/p' packaging/debian/changelog)
[ "$changelog" = "$version" ] || fail "packaging/debian/changelog is at $changelog, the project at $version"

echo "systemd unit example"
# systemd-analyze wants the commands to exist: point them at a stub.
printf '#!/bin/sh\n' >"$work/stub"
chmod +x "$work/stub"
sed "s|/usr/bin/flockgate|$work/stub|; s|/usr/local/bin/job|$work/stub|" \
    examples/systemd/flockgate-job@.service >"$work/flockgate-job@.service"
verdict=$(systemd-analyze verify "$work/flockgate-job@1.service" 2>&1) ||
    fail "systemd-analyze verify: $verdict"
[ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"

[ -f dist/SHA256SUMS ] || logged "$work/release.log" cmake --workflow --preset release ||
    fail "the release build failed"

echo "SHA256SUMS"
(cd dist && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS does not verify"
for f in dist/*.deb dist/*.tar.gz; do echo "${f#dist/}"; done | sort >"$work/present"
sed 's/^[0-9a-f]*  //' dist/SHA256SUMS | sort >"$work/listed"
same "$work/present" "$work/listed" "SHA256SUMS does not list what dist/ holds"

echo "lintian"
# (As root, lintian first says that it would rather not run as root.)
lintian --fail-on error,warning dist/*.deb ||
    fail "lintian found errors or warnings"

# The emulator of a Debian architecture (cmake/targets.txt), or nothing where
# the binary runs natively.
emulator_for() {
    emulator_for_found=$(sh tools/targets.sh arch emulator | awk -v arch="$1" '$1 == arch { print $2 }')
    [ -n "$emulator_for_found" ] || fail "cmake/targets.txt has no target $1"
    [ "$emulator_for_found" = - ] || echo "$emulator_for_found"
}

run_episode() { # run_episode ARCH BINARY
    run_episode_emulator=$(emulator_for "$1")
    logged "$work/episode.log" sh tools/demo.sh ${run_episode_emulator:+"$run_episode_emulator"} "$2" ||
        fail "$2 ($1) failed an episode of three"
}

for deb in dist/flockgate_*.deb; do
    fields=$(dpkg-deb -f "$deb")
    arch=$(echo "$fields" | sed -n 's/^Architecture: //p')
    name=$(basename "$deb")
    [ "$name" = "flockgate_${version}_${arch}.deb" ] || fail "$name is labelled $arch"
    for field in "Package: flockgate" "Version: $version" "Section: utils"; do
        echo "$fields" | grep -qx "$field" || fail "$name lacks $field"
    done
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort >"$work/contents"
    same "$expected/deb.txt" "$work/contents" "$name holds other files"
    dpkg-deb -x "$deb" "$work/deb-$arch"
    run_episode "$arch" "$work/deb-$arch/usr/bin/flockgate"
    echo "  $name: $arch, passes an episode of three"
done

# unpack_tarball TARBALL LIST DIR: the tarball holds what LIST names, under
# one folder of its own name, with this tree's LICENSE and README; it is
# unpacked into DIR.
unpack_tarball() {
    unpack_top=$(basename "$1" .tar.gz)
    [ -e "$1" ] || fail "dist/ holds no $unpack_top.tar.gz"
    tar -tzf "$1" | grep -v '/$' | sed "s|^$unpack_top/||" | sort >"$work/contents"
    same "$2" "$work/contents" "$unpack_top.tar.gz holds other files"
    mkdir "$3"
    tar -xzf "$1" -C "$3"
    for unpack_doc in LICENSE README.md; do
        cmp -s "$3/$unpack_top/$unpack_doc" "$unpack_doc" ||
            fail "$unpack_top.tar.gz carries another $unpack_doc"
    done
}

for tarball in dist/flockgate-[0-9]*.tar.gz; do
    name=$(basename "$tarball" .tar.gz)
    arch=${name##*-linux-}
    unpack_tarball "$tarball" "$expected/tarball.txt" "$work/tar-$arch"
    cmp -s "$work/tar-$arch/$name/bin/flockgate" "$work/deb-$arch/usr/bin/flockgate" ||
        fail "$name.tar.gz and the $arch package carry different binaries"
    run_episode "$arch" "$work/tar-$arch/$name/bin/flockgate"
    echo "  $name.tar.gz: passes an episode of three"
done
# flockgate-etcd: static, per architecture, like flockgate; it depends on
# nothing and names the libraries linked in (Built-Using). The unpacked
# binaries meet two more through an etcd member (tools/etcd-episode.sh).
for arch in $(sh tools/targets.sh arch); do
    deb=dist/flockgate-etcd_${version}_$arch.deb
    [ -e "$deb" ] || fail "dist/ holds no flockgate-etcd package for $arch"
    fields=$(dpkg-deb -f "$deb")
    name=$(basename "$deb")
    for field in "Package: flockgate-etcd" "Version: $version" "Section: net" \
        "Architecture: $arch"; do
        echo "$fields" | grep -qx "$field" || fail "$name lacks $field"
    done
    ! echo "$fields" | grep -q '^Depends:' || fail "$name depends on other packages"
    for source in glibc gcc-12 grpc protobuf abseil openssl c-ares re2 zlib; do
        echo "$fields" | grep -q "^Built-Using: .*\b$source (= " ||
            fail "$name does not name $source in Built-Using"
    done
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort >"$work/contents"
    same "$expected/etcd-deb.txt" "$work/contents" "$name holds other files"
    dpkg-deb -x "$deb" "$work/etcd-deb-$arch"
    binary=$work/etcd-deb-$arch/usr/bin/flockgate-etcd
    ! readelf -lW "$binary" | grep -q INTERP || fail "$name: the binary is not static"

    tarball=dist/flockgate-etcd-$version-linux-$arch.tar.gz
    top=$(basename "$tarball" .tar.gz)
    unpack_tarball "$tarball" "$expected/etcd-tarball.txt" "$work/etcd-tar-$arch"
    cmp -s "$work/etcd-tar-$arch/$top/copyright" "$work/etcd-deb-$arch/usr/share/doc/flockgate-etcd/copyright" ||
        fail "$top.tar.gz and $name carry different copyright files"
    cmp -s "$work/etcd-tar-$arch/$top/bin/flockgate-etcd" "$binary" ||
        fail "$top.tar.gz and $name carry different binaries"

    emulator=$(emulator_for "$arch")
    # shellcheck disable=SC2086 # no emulator: no word
    logged "$work/etcd-episode.log" sh tools/etcd-episode.sh $emulator "$binary" ||
        fail "$name ($arch) failed an episode of three through etcd"
    echo "  $name and $top.tar.gz: $arch, static, pass an episode of three through etcd"
done
echo "check-package: every artefact in dist/ is good"
