#!/usr/bin/env bash
# Builds the Debian package of the build with CPack into a scratch folder and
# checks it as a distribution would: lintian reports no error, the
# dependencies come from the linked libraries, the copyright file and the
# compressed changelog and manual pages are in place with Debian's modes,
# and the package, its changelog and the project carry one version.
# A package as shipped (an optimised build) has no lintian warnings either,
# and a hardened program.
#   debian_package_test.sh BUILD VERSION SOURCE shipped|test-build
set -euo pipefail
build=$1
version=$2
source=$3
kind=${4:-shipped}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; fail "cpack failed"; }
deb=$(find "$out" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] || fail "cpack made no .deb"

echo "== lintian $(basename "$deb")"
tags=$(lintian --display-info --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' || true)
echo "${tags:-(no tags)}"
! grep -q '^E:' <<<"$tags" || fail "lintian reports errors"
if [ "$kind" = shipped ]; then
    ! grep -q '^W:' <<<"$tags" || fail "lintian reports warnings"
    ! grep -q '^[IP]: .* hardening-' <<<"$tags" || fail "lintian finds the program not hardened"
fi

field() {
    dpkg-deb --field "$deb" "$1"
}
[ "$(field Package)" = vantro ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "package version $(field Version), project $version"
field Depends | grep -q 'libqt6widgets6 (>=' || fail "Depends lacks the libraries: $(field Depends)"

changelog=$(dpkg-parsechangelog -l "$source/data/debian/changelog" -S Version)
[ "$changelog" = "$version" ] || fail "data/debian/changelog is at $changelog, the project at $version"

# Every file as the package lays it out: mode, owner and path.
listing=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}')
expect_file() {
    grep -qxF -e "$1 root/root ./usr/$2" <<<"$listing" || fail "no $1 usr/$2 in the package"
}
expect_file -rwxr-xr-x bin/vantro
expect_file -rw-r--r-- share/doc/vantro/copyright
expect_file -rw-r--r-- share/doc/vantro/changelog.gz
expect_file -rw-r--r-- share/man/man1/vantro.1.gz
expect_file -rw-r--r-- share/man/ja/man1/vantro.1.gz
expect_file -rw-r--r-- share/metainfo/io.github.vantro.Vantro.metainfo.xml
expect_file -rw-r--r-- share/bash-completion/completions/vantro
expect_file -rw-r--r-- share/applications/io.github.vantro.Vantro.desktop
! grep -v '^d' <<<"$listing" | grep -v -e '^-rw-r--r-- root/root ' -e '^-rwxr-xr-x root/root ./usr/bin/vantro$' ||
    fail "files with other modes or owners"
! grep '^d' <<<"$listing" | grep -v '^drwxr-xr-x root/root' || fail "folders with other modes or owners"

# The copyright file is machine-readable and names the licence.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/vantro/copyright >"$out/copyright"
head -1 "$out/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
grep -qx 'License: Expat' "$out/copyright" || fail "copyright names no Expat (MIT) licence"
echo "package checked: $(basename "$deb")"
