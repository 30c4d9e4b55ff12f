#!/usr/bin/env bash
# Installs what building needs, builds setup-installers (only the program: no tests, no
# benchmarks) and starts it with the shipped catalogue. Needs a desktop session to show the
# window. A second run only builds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

scripts/install-deps.sh run
# A build folder that exists is kept as it is configured (scripts/test.sh configures the
# same one with the tests); the build itself re-runs CMake when a CMakeLists.txt changed.
if [[ ! -f build/build.ninja ]]; then
    step "Configuring the build in build/" \
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DSETUP_INSTALLERS_BUILD_TESTS=OFF -DSETUP_INSTALLERS_BUILD_BENCH=OFF
fi
step "Building build/setup-installers" cmake --build build --target setup-installers
echo "Starting build/setup-installers"
exec build/setup-installers
