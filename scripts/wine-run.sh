#!/usr/bin/env bash
# Runs a Windows program under wine64 with the project's own wine prefix,
# no display, no debug chatter, and stdin closed, so that nothing waits on a
# terminal or a window.
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
unset DISPLAY WAYLAND_DISPLAY
# Prompts take their preset or Cancel instead of opening a message box.
export BRENNAMOR_NO_WINDOWS=1
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
exec "$wine" "$@" </dev/null
