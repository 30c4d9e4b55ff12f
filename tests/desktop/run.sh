#!/usr/bin/env bash
# Runs a command on a desktop of its own, as a user's programs run: a new X server (Xvfb) with
# a window manager (openbox), which decorates, places and maps windows the way desktops do.
# The command gets DISPLAY and QT_QPA_PLATFORM=xcb; the desktop goes when it ends.
#
# Usage: tests/desktop/run.sh [--no-window-manager] COMMAND [ARGS...]
set -euo pipefail

window_manager=openbox
if [[ ${1:-} == --no-window-manager ]]; then
    window_manager=
    shift
fi
(($# > 0)) || { echo "usage: $0 [--no-window-manager] COMMAND [ARGS...]" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/desktop.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: the server picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 200); do
    [[ -s $work/display ]] && break
    kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.05
done
[[ -s $work/display ]] || { echo "$0: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(tr -d '\n' <"$work/display")

if [[ -n $window_manager ]]; then
    "$window_manager" --sm-disable >"$work/wm.log" 2>&1 &
    pids+=($!)
    # A window manager announces itself on the root window once it manages windows.
    for _ in $(seq 200); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        kill -0 "${pids[1]}" 2>/dev/null || { cat "$work/wm.log" >&2; exit 1; }
        sleep 0.05
    done
fi

if [[ -z ${XDG_RUNTIME_DIR:-} ]]; then
    mkdir -m 700 "$work/runtime"
    export XDG_RUNTIME_DIR=$work/runtime
fi
export QT_QPA_PLATFORM=xcb
status=0
"$@" || status=$?
exit $status
