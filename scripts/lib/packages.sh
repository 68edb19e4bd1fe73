# shellcheck shell=bash
# Installs the Debian packages of a list that are missing: as root directly,
# otherwise through sudo, once. Nothing waits for a question: sudo drops
# DEBIAN_FRONTEND from the environment, so it is passed on the command line
# (or debconf falls back to its terminal front end and asks, for one, the
# SYSDBA password of the Firebird server package). When sudo cannot ask for
# a password, one line says what to do instead of a failure later on.
#
# Usage (after sourcing): install_packages SCRIPT PACKAGE...   SCRIPT names
# the caller in messages (scripts/SCRIPT).

# Whether sudo can run a command here: cached or no credentials needed, or a
# terminal to ask for the password on.
_packages_sudo_can_ask() {
    sudo -n true 2>/dev/null && return 0
    [[ -t 0 ]] && return 0
    { : </dev/tty; } 2>/dev/null
}

install_packages() {
    local script=$1 p status
    shift
    local missing=()
    for p in "$@"; do
        status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
        [[ "$status" == "install ok installed" ]] || missing+=("$p")
    done
    [[ ${#missing[@]} -gt 0 ]] || return 0

    local run=(env DEBIAN_FRONTEND=noninteractive)
    if [[ $EUID -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "$script: cannot install ${missing[*]}: not root and no sudo; run scripts/$script as root" >&2
            exit 1
        fi
        if ! _packages_sudo_can_ask; then
            echo "$script: cannot install ${missing[*]}: sudo needs a password and there is no terminal to ask for it; run scripts/$script in a terminal, or as root" >&2
            exit 1
        fi
        run=(sudo "${run[@]}")
    fi
    # Keep a changed configuration file of an installed package rather than ask.
    local apt=(apt-get -y -q --no-install-recommends
        -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)

    echo "$script: installing ${missing[*]}"
    # The package lists may be missing or stale on a fresh machine: update once and retry.
    if ! "${run[@]}" "${apt[@]}" install "${missing[@]}" </dev/null; then
        "${run[@]}" apt-get -q update </dev/null
        "${run[@]}" "${apt[@]}" install "${missing[@]}" </dev/null
    fi
}
