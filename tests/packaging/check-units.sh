#!/usr/bin/env bash
# systemd-analyze verify on quillon@.service as `cmake --install` puts it,
# with an instance folder in place (verify checks that every command of the
# unit is there and executable, and that its manual page exists; nothing may
# be warned of), in a
# scratch root that holds this machine's own system units beside it.
# Exit 77 (skipped) when systemd-analyze or the system units are missing.
# Usage: check-units.sh BUILD_DIR
set -euo pipefail
build=$1

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: no systemd-analyze (package systemd)"
    exit 77
fi
units=""
for folder in /usr/lib/systemd/system /lib/systemd/system; do
    if [[ -f "$folder/sysinit.target" ]]; then
        units=$folder
        break
    fi
done
if [[ -z "$units" ]]; then
    echo "SKIP: no system units on this machine (no sysinit.target)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-units.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
unit=$root/lib/systemd/system/quillon@.service
[[ -f "$unit" ]] || {
    echo "FAIL: cmake --install put no quillon@.service in /lib/systemd/system"
    exit 1
}
mkdir -p "$root/usr/lib/systemd/system"
cp -a "$units/." "$root/usr/lib/systemd/system/"
mkdir -p "$root/var/lib/quillon/lab1"
cp "$root/usr/bin/quillon" "$root/var/lib/quillon/lab1/quillon"

man=yes
command -v man >/dev/null || man=no
# A value systemd cannot parse is only a warning with exit code 0: any word
# from verify fails the check.
status=0
said=$(MANPATH=$root/usr/share/man: systemd-analyze verify --man="$man" --root="$root" quillon@lab1.service 2>&1) || status=$?
if [[ $status -ne 0 || -n "$said" ]]; then
    echo "FAIL: systemd-analyze verify quillon@lab1.service (exit code $status):"
    echo "$said"
    exit 1
fi
echo "systemd-analyze verify quillon@lab1.service: OK (manual pages checked: $man)"
