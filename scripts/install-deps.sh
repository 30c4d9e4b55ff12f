#!/usr/bin/env bash
# Installs the Debian packages that building and running (run) or also testing (test) need,
# skipping those already present. One line per step; apt's output only when it fails.
# Usage: scripts/install-deps.sh [run|test]
set -euo pipefail
source "$(dirname "$0")/steps.sh"

# What building and running the program needs: its compiler, build tools and libraries, and
# osslsigncode with the system's CA bundle for the signature check.
run_packages=(
    cmake ninja-build g++
    qt6-base-dev libcurl4-openssl-dev libarchive-dev nlohmann-json3-dev libssl-dev
    osslsigncode ca-certificates
)
# What the tests and benchmarks need besides. This is the one list: .ci/windows-tests.sh
# installs through this script too.
test_packages=(
    # the suites: GoogleTest, local HTTP(S) servers, the test CA, ZIP fixtures, the peers
    pkg-config libgtest-dev libcpp-httplib-dev openssl libarchive-tools curl
    zlib1g-dev libbz2-dev liblzma-dev
    # the fuzz targets and the sanitizer builds; the C library's symbols, by which
    # ThreadSanitizer's reports name its functions (scripts/tsan.supp)
    clang-14 libclang-rt-14-dev libc6-dbg
    # the signing fixtures (a Windows program, a package) and the Windows units under Wine
    g++-mingw-w64-x86-64-posix wine64 wine wixl libxml2-utils
    # windows on a real X server with a window manager, read back by the screen tests
    xvfb xauth openbox x11-utils libxcb1-dev
    # two font setups for the Windows program under Wine: DejaVu alone, and with the URW base
    # fonts, whose taller lines make the main window grow (.ci/windows-tests.sh)
    fonts-dejavu-core fonts-urw-base35
    # no code: real-world archives the unpacking benchmarks read (pip's wheels, Guava's jar)
    python3-pip-whl libguava-java
)
# The Windows program: its libraries built from Debian's sources (scripts/windows-deps.sh) and
# its window clicked under Wine on a virtual display (.ci/windows-tests.sh).
windows_test_packages=(libz-mingw-w64-dev qt6-base-dev-tools dpkg-dev xdotool)

case "${1:-run}" in
run) packages=("${run_packages[@]}") ;;
test) packages=("${run_packages[@]}" "${test_packages[@]}" "${windows_test_packages[@]}") ;;
*)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

# dpkg-query fails when some package is unknown to it, which is what is being found out.
installed=$( (dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true) |
    awk '/ ok installed$/ {print $1}')
missing=()
for package in "${packages[@]}"; do
    grep -qxF "$package" <<<"$installed" || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

# Asked here, on the terminal, rather than inside a step whose output goes to a log.
[[ $(id -u) -eq 0 ]] || sudo -v

export DEBIAN_FRONTEND=noninteractive
step "Updating the package lists" as_root apt-get update
step "Installing ${#missing[@]} Debian packages (${missing[*]})" \
    as_root apt-get install -y --no-install-recommends "${missing[@]}"
