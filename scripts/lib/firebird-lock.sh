# shellcheck shell=bash
# The lock folder of the embedded Firebird engine for shell scripts, by the
# rule of src/db/TFirebirdLock.cpp: a script that opens a database file with
# the embedded engine (isql-fb on a file path) needs the same folder as the
# program, or a user outside group firebird fails on /tmp/firebird, which the
# packaged server owns. test_tfirebirdlock compares the two rules row by row.
#
# Source this file, then call firebird_lock_arrange before the first isql-fb.

# A path as QDir::cleanPath gives it: no "." or "..", no doubled or trailing
# slash; a relative path stays relative.
_firebird_lock_clean() {
    if [[ "$1" == /* ]]; then
        realpath -m -s -- "$1"
    else
        realpath -m -s --relative-to=. -- "$1"
    fi
}

# Exit 0 when the engine can keep its files in pFolder for this user: a real
# folder (not a link) of root's or of the firebird user's that others cannot
# write to, with write and search access for this user. A folder not made yet
# is usable only by root, who may make it where it belongs to the system.
firebird_lock_usable() {
    local folder=$1 mode owner firebird
    if [[ ! -e "$folder" && ! -L "$folder" ]]; then
        [[ $EUID -eq 0 ]]
        return
    fi
    read -r mode owner < <(stat -c '%f %u' -- "$folder" 2>/dev/null) || return 1
    mode=$((16#$mode))
    (((mode & 8#170000) == 8#040000 && (mode & 8#0002) == 0)) || return 1
    firebird=$(getent passwd firebird | cut -d: -f3) || true
    [[ "$owner" == 0 || (-n "$firebird" && "$owner" == "$firebird") ]] || return 1
    [[ $EUID -eq 0 ]] || [[ -w "$folder" && -x "$folder" ]]
}

# Prints $XDG_RUNTIME_DIR/quillon-firebird, else quillon-firebird-<uid> in the
# temporary folder (TMPDIR, else /tmp, resolved as QDir::tempPath does).
firebird_lock_private_folder() {
    if [[ -n "${XDG_RUNTIME_DIR:-}" && -d "$XDG_RUNTIME_DIR" ]]; then
        echo "$(_firebird_lock_clean "$XDG_RUNTIME_DIR")/quillon-firebird"
        return
    fi
    local temp=${TMPDIR:-}
    [[ -n "$temp" ]] || temp=/tmp
    temp=$(realpath -e -- "$(_firebird_lock_clean "$temp")" 2>/dev/null || true)
    echo "$temp/quillon-firebird-$EUID"
}

# Leaves a set FIREBIRD_LOCK alone. Otherwise, when /tmp/firebird is not
# usable by this user, makes the private folder (mode 0700) and exports
# FIREBIRD_LOCK with it. On failure says why on standard error, returns 1 and
# changes nothing.
firebird_lock_arrange() {
    [[ -z "${FIREBIRD_LOCK:-}" ]] || return 0
    firebird_lock_usable /tmp/firebird && return 0
    local folder mode owner error
    folder=$(firebird_lock_private_folder)
    if ! error=$(mkdir -m 0700 -- "$folder" 2>&1) && [[ ! -e "$folder" && ! -L "$folder" ]]; then
        echo "firebird-lock: $error" >&2
        return 1
    fi
    # In a shared temporary folder the name may have been taken by someone
    # else: only a real folder of our own, closed to others, will do.
    read -r mode owner < <(stat -c '%f %u' -- "$folder") || return 1
    mode=$((16#$mode))
    if (((mode & 8#170000) != 8#040000)) || [[ "$owner" != "$EUID" ]]; then
        echo "firebird-lock: $folder: not a folder of this user" >&2
        return 1
    fi
    if (((mode & 8#0077) != 0)); then
        chmod 0700 -- "$folder" || return 1
    fi
    export FIREBIRD_LOCK=$folder
}
