#!/usr/bin/env bash
# Builds the Windows program and its tests with mingw-w64 (scripts/windows-build.sh; the
# libraries come from Debian's sources, built once and cached) and runs them under Wine in a
# throwaway prefix inside the build folder:
#   1. with ctest, headless: every suite that needs no POSIX (catalogue, names, main window and
#      job windows, the download job against an HTTP server in the test, extraction) and the
#      Windows platform units;
#   2. the whole program on a virtual X display (tests/windows/whole_program.sh): clicks on its
#      window, downloads over HTTP and HTTPS from a file server on 127.0.0.1;
#   3. the package (scripts/package-windows.sh), unpacked into a new folder and run the same way.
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
cleanup() {
    local status=$?
    [[ -n $keeper_pid ]] && kill "$keeper_pid" 2>/dev/null || true
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    exit "$status"
}
trap cleanup EXIT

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
whole_program() {
    INSTALL_ROOT_CA="$build/tests/windows/install_root_ca.exe" \
        timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" \
        "$root/tests/windows/whole_program.sh" "$@" "$linux_build/tests/serve_folder"
}
echo "== the whole program under Wine, as built"
whole_program "$build"

echo "== the package, unpacked into a new folder"
package=$("$root/scripts/package-windows.sh" "$build")
unpacked=$(mktemp -d)
(cd "$unpacked" && cmake -E tar xf "$package")
whole_program "$unpacked/$(basename "$package" .zip)"
rm -rf "$unpacked"
echo "== $(basename "$package"): $(du -k "$package" | cut -f1) KiB"
