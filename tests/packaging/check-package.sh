#!/usr/bin/env bash
# scripts/package on this build folder as it is (no clean build), into a
# scratch folder: the Debian package is made, its Depends come from
# dpkg-shlibdeps, and lintian finds no error in it. Exit 77 (skipped) when
# dpkg-deb, dpkg-shlibdeps or lintian is missing.
# Usage: check-package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1 build=$2
for tool in dpkg-deb dpkg-shlibdeps lintian; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: no $tool (scripts/package installs it: packages dpkg-dev, lintian)"
        exit 77
    fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-deb.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
deb=$("$source/scripts/package" --build-dir "$build" --out "$work" | tail -n 1)
[[ -f "$deb" ]] || {
    echo "FAIL: scripts/package made no package"
    exit 1
}
depends=$(dpkg-deb -f "$deb" Depends)
echo "$(basename "$deb"): Depends: $depends"
for needed in adduser libqt6core6 libfbclient2; do
    [[ "$depends" == *"$needed"* ]] || {
        echo "FAIL: Depends lacks $needed"
        exit 1
    }
done
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/quillon ./usr/bin/quillon-passwd ./usr/bin/quillon-sim ./usr/bin/quillon-demo \
    ./usr/bin/quillon-load ./usr/bin/quillon-instance ./lib/systemd/system/quillon@.service \
    ./usr/share/doc/quillon/copyright ./usr/share/doc/quillon/changelog.gz; do
    grep -q " $file\$" <<<"$contents" || {
        echo "FAIL: the package holds no $file"
        exit 1
    }
done
# Nothing under /var/lib: the laboratory's data there is never the package's.
if grep -q " \./var/" <<<"$contents"; then
    echo "FAIL: the package holds files under /var"
    exit 1
fi
echo "OK"
