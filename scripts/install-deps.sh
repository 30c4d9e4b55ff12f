#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, skipping those
# already present. Usage: scripts/install-deps.sh [run|test]
set -euo pipefail

run_packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev libcurl4-openssl-dev libarchive-dev nlohmann-json3-dev
    osslsigncode ca-certificates
)
test_packages=(
    libgtest-dev libcpp-httplib-dev libssl-dev openssl libarchive-tools curl
    zlib1g-dev libbz2-dev liblzma-dev
    clang-14 libclang-rt-14-dev
    g++-mingw-w64-x86-64-posix wine64 wine wixl
    libxml2-utils xvfb xauth
    libxcb1-dev python3-pip-whl libguava-java
)

packages=("${run_packages[@]}")
if [[ "${1:-run}" == test ]]; then packages+=("${test_packages[@]}"); fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$package")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
