#!/usr/bin/env bash
# Cross-builds the Windows platform units and their tests with mingw-w64 and runs them under
# Wine, headless, in a throwaway prefix inside the build folder.
#
#   bash .ci/windows-tests.sh            # build into build-windows/, test, clean up
#   BUILD_DIR=/tmp/bw bash .ci/windows-tests.sh
#   CTEST_ARGS="-R win_proxy" bash .ci/windows-tests.sh
#
# Exits non-zero when anything fails. Installs the packages it needs when they are missing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-windows}
jobs=$(nproc 2>/dev/null || echo 2)

# --- packages -------------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix wine64 wine osslsigncode openssl wixl cmake)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if ((${#missing[@]})); then
    echo "== installing ${missing[*]}"
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
fi

# --- build ----------------------------------------------------------------------------------
echo "== configuring $build"
generator=()
if [[ ! -f $build/CMakeCache.txt ]] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "== building"
cmake --build "$build" -j"$jobs"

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
