#!/usr/bin/env bash
# Makes the package a Windows user downloads: dist/setup-installers-<version>-windows-x64.zip,
# one folder holding setup-installers.exe (static: it needs no DLL that Windows does not have),
# data/installers.json beside it, and the licences of the libraries built into it (licenses/).
#
#   scripts/package-windows.sh [BUILD_DIR]     # default build-windows/, built when needed
#
# Prints the path of the package.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-windows}

"$root/scripts/windows-build.sh" "$build"
prefix=$("$root/scripts/windows-deps.sh")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || {
    echo "package-windows: no project version in $build/CMakeCache.txt" >&2
    exit 1
}
name=setup-installers-$version-windows-x64

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
folder=$stage/$name
mkdir -p "$folder/data" "$folder/licenses"
x86_64-w64-mingw32-strip -o "$folder/setup-installers.exe" "$build/setup-installers.exe"
cp "$root/data/installers.json" "$folder/data/"
# The libraries built from Debian's sources, and the compiler's runtime (libstdc++, libgcc,
# winpthreads) and mingw-w64's, which are linked in statically.
for file in "$prefix"/licenses/*.copyright; do
    cp "$file" "$folder/licenses/$(basename "$file" .copyright).txt"
done
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$folder/licenses/gcc-runtime.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$folder/licenses/mingw-w64.txt"

mkdir -p "$root/dist"
package=$root/dist/$name.zip
rm -f "$package"
(cd "$stage" && cmake -E tar cf "$package" --format=zip "$name")
echo "$package"
