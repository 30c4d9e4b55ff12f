#!/bin/sh
# Runs one Windows program under Wine for ctest: wine-emulator.sh PROGRAM.exe [ARGS...]
#
# The prefix is the caller's WINEPREFIX; it is never the user's own ~/.wine, which tests must
# not touch. .ci/windows-tests.sh makes a throwaway prefix, starts a persistent wineserver
# (so no call waits for a server that holds the caller's pipe) and exports WINEPREFIX.
if [ -z "${WINEPREFIX:-}" ]; then
    echo "wine-emulator.sh: WINEPREFIX is not set; run .ci/windows-tests.sh, which prepares a" \
        "throwaway Wine prefix" >&2
    exit 2
fi
if [ ! -d "$WINEPREFIX" ]; then
    echo "wine-emulator.sh: the Wine prefix $WINEPREFIX does not exist" >&2
    exit 2
fi
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@" </dev/null
