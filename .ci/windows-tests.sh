#!/usr/bin/env bash
# Builds the Windows program and its tests with mingw-w64 (scripts/windows-build.sh; the
# libraries come from Debian's sources, built once and cached) and runs them under Wine in a
# throwaway prefix inside the build folder:
#   1. with ctest, headless: every suite that needs no POSIX (catalogue, names, main window and
#      job windows, the download job against an HTTP server in the test, extraction) and the
#      Windows platform units, Wine drawing with the DejaVu fonts alone;
#   2. the whole program on a virtual X display (tests/windows/whole_program.sh): clicks on its
#      window, downloads over HTTP and HTTPS from a file server on 127.0.0.1; once with the
#      DejaVu fonts alone and once with the URW base fonts besides, whose taller lines make the
#      window grow past its default height;
#   3. the package (scripts/package-windows.sh), unpacked into a new folder and run the same way,
#      with the URW fonts.
#
#   bash .ci/windows-tests.sh            # build into build-windows/, test, clean up
#   BUILD_DIR=/tmp/bw bash .ci/windows-tests.sh
#   CTEST_ARGS="-R win_proxy" bash .ci/windows-tests.sh
#
# The file server is a Linux program of the Linux build (LINUX_BUILD_DIR, default build/), built
# when missing. Exits non-zero when anything fails. Installs the packages it needs when missing
# (scripts/install-deps.sh test).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-windows}
linux_build=${LINUX_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)

# --- packages -------------------------------------------------------------------------------
"$root/scripts/install-deps.sh" test

# --- build ----------------------------------------------------------------------------------
echo "== building the Windows libraries (cached), the program and its tests into $build"
"$root/scripts/windows-build.sh" "$build"
echo "== building the file server for the whole-program tests ($linux_build)"
if [[ ! -f $linux_build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$linux_build" --target serve_folder find_buttons -j"$jobs" >/dev/null

# --- Wine prefix ----------------------------------------------------------------------------
# Every Wine call: this prefix, no debug output, no Mono/Gecko installer prompts, no display.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

keeper_pid=
fonts=$(mktemp -d)
cleanup() {
    local status=$?
    [[ -n $keeper_pid ]] && kill "$keeper_pid" 2>/dev/null || true
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    [[ -n $fonts ]] && rm -rf "$fonts"
    exit "$status"
}
trap cleanup EXIT

# Wine draws with the fonts fontconfig lists, so a font setup is a fonts.conf that names only
# the folders where its packages put their fonts. A prefix keeps every font it has once seen:
# it starts with DejaVu alone, and the URW fonts join it only for the last runs.
font_setup() { # font_setup NAME PACKAGE...
    local name=$1 dirs
    shift
    dirs=$(dpkg -L "$@" | grep -E '\.(ttf|otf)$' | xargs -r -d '\n' dirname | sort -u) || true
    if [[ -z $dirs ]]; then
        echo "windows-tests: no fonts in $*" >&2
        exit 1
    fi
    {
        echo '<?xml version="1.0"?>'
        echo '<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">'
        echo '<fontconfig>'
        sed 's|.*|    <dir>&</dir>|' <<<"$dirs"
        echo "    <cachedir>$fonts/cache</cachedir>"
        echo '</fontconfig>'
    } >"$fonts/$name.conf"
}
font_setup dejavu fonts-dejavu-core
font_setup urw fonts-dejavu-core fonts-urw-base35
export FONTCONFIG_FILE="$fonts/dejavu.conf"

echo "== preparing a fresh Wine prefix"
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
# First boot in the foreground, and let it finish completely...
timeout 300 wineboot --init </dev/null >/dev/null 2>&1
timeout 300 wineserver -w
# ...only then a persistent server: one that Wine starts on its own inherits the caller's
# pipe, and every captured call (ctest, $(...)) then waits for it or hangs.
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1
# Wine's headless desktop process ends a few seconds after its last client and costs every
# later process a second to start again: keep one client alive for the whole run.
wine "$build/tests/windows/desktop_keeper.exe" </dev/null >/dev/null 2>&1 &
keeper_pid=$!

# --- tests ----------------------------------------------------------------------------------
echo "== running the tests under Wine"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$jobs" ${CTEST_ARGS:-}

# The whole program draws on a display of its own: this Wine session ends first, and the
# script starts one on the virtual display.
kill "$keeper_pid" 2>/dev/null || true
keeper_pid=
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

whole_program() { # whole_program FONT_SETUP PROGRAM_DIR [SCREENSHOT.ppm]
    local setup=$1
    shift
    FONTCONFIG_FILE="$fonts/$setup.conf" BUTTONS_FOUND="$fonts/$setup.buttons" \
        INSTALL_ROOT_CA="$build/tests/windows/install_root_ca.exe" \
        timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" \
        "$root/tests/windows/whole_program.sh" "$1" "$linux_build/tests/serve_folder" "${@:2}"
}
found() { # found FONT_SETUP WHAT: a number find_buttons reported
    awk -v what="$2" '$1 == what { print $NF }' "$fonts/$1.buttons"
}
echo "== the whole program under Wine, as built, with the DejaVu fonts alone"
whole_program dejavu "$build" "$build/main-window-dejavu.ppm"
echo "== the same with the URW base fonts besides"
whole_program urw "$build" "$build/main-window-urw.ppm"
# DejaVu leaves room in the default 430 px; the URW fonts must change what Wine draws: taller
# buttons, and more content than that.
if (($(found dejavu window) != 430 || $(found urw face) <= $(found dejavu face) ||
    $(found urw window) <= 430)); then
    echo "windows-tests: the window is not 430 px high with DejaVu, or the URW fonts did not" \
        "make its buttons taller and it higher (DejaVu, then URW):" >&2
    paste "$fonts/dejavu.buttons" "$fonts/urw.buttons" >&2
    exit 1
fi

echo "== the package, unpacked into a new folder, with the URW fonts"
package=$("$root/scripts/package-windows.sh" "$build")
unpacked=$(mktemp -d)
(cd "$unpacked" && cmake -E tar xf "$package")
whole_program urw "$unpacked/$(basename "$package" .zip)"
rm -rf "$unpacked"
echo "== $(basename "$package"): $(du -k "$package" | cut -f1) KiB"
