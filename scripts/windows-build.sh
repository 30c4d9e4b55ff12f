#!/usr/bin/env bash
# Builds the Windows program and its tests with mingw-w64: the libraries first
# (scripts/windows-deps.sh, cached), then the project into BUILD_DIR (default build-windows/).
#
#   scripts/windows-build.sh [BUILD_DIR]
#
# The program is BUILD_DIR/setup-installers.exe, with its catalogue in BUILD_DIR/data/.
# Configure and build output goes to BUILD_DIR/build.log, shown when a step fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-windows}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

prefix=$("$root/scripts/windows-deps.sh")
toolchain=$root/cmake/windows-toolchain.cmake
# A folder configured by an older checkout for the platform units alone keeps that choice and
# its toolchain in its cache whatever is asked now: configure it afresh.
if [[ -f $build/CMakeCache.txt ]] &&
    grep -qx 'SETUP_INSTALLERS_PLATFORM_ONLY:BOOL=ON' "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
mkdir -p "$build"
log=$build/build.log
: >"$log"
generator=()
[[ -f $build/CMakeCache.txt ]] || generator=(-G Ninja)
if ! { cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DSETUP_INSTALLERS_WINDOWS_DEPS="$prefix" &&
    cmake --build "$build" -j"$jobs"; } >>"$log" 2>&1; then
    echo "windows-build: the build failed; the end of $log:" >&2
    tail -n 80 "$log" >&2
    exit 1
fi
