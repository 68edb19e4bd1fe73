#!/usr/bin/env bash
# A build without the window (QUILLON_BUILD_GUI=OFF) must load no GUI library:
# a server without X, Wayland or Qt's GUI packages has to run every program.
# Usage: check-no-gui.sh <executable...>
set -euo pipefail
status=0
for program in "$@"; do
    gui=$(ldd "$program" | grep -E 'libQt6(Gui|Widgets|OpenGL)|libX11|libxcb|libwayland|libGLX?\.|libEGL' || true)
    if [[ -n "$gui" ]]; then
        echo "$program loads GUI libraries:" >&2
        printf '%s\n' "$gui" >&2
        status=1
    fi
done
exit "$status"
