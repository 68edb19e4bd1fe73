#!/usr/bin/env bash
# Runs one test program under a private X server with a window manager whose
# task bar docks tray icons: Xvfb on a free display, icewm on it, the test with
# the xcb platform once the tray is there; both are stopped afterwards.
# Usage: run-with-tray.sh <program> [arguments...]
set -uo pipefail

[[ $# -ge 1 ]] || { echo "usage: $0 <program> [arguments...]" >&2; exit 2; }
for tool in Xvfb icewm xwininfo; do
    command -v "$tool" >/dev/null || { echo "run-with-tray: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=""
wm_pid=""
cleanup() {
    [[ -n "$wm_pid" ]] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A display number that no server holds; Xvfb itself reports a clash by
# exiting, so a taken number is tried again with the next one.
display=""
for n in $(seq 90 189); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [[ -e /tmp/.X11-unix/X$n ]] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null && [[ -e /tmp/.X11-unix/X$n ]]; then
        display=":$n"
        break
    fi
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
done
[[ -n "$display" ]] || { echo "run-with-tray: no X display could be started" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY="$display"

HOME="$work" icewm >"$work/icewm.log" 2>&1 &
wm_pid=$!
# The task bar's tray window appears once icewm is ready to dock icons.
tray=""
for _ in $(seq 300); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"SystemTray"'; then
        tray=yes
        break
    fi
    sleep 0.1
done
[[ -n "$tray" ]] || { echo "run-with-tray: icewm showed no tray" >&2; cat "$work/icewm.log" >&2; exit 1; }

QT_QPA_PLATFORM=xcb "$@"
