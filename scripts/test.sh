#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the whole suite (GUI tests on Qt's offscreen platform), its signature tests against
#      the installed osslsigncode and against Debian 12's own 2.5 as well;
#   2. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the tests that use threads, under ThreadSanitizer;
#   4. the Windows program and its tests, cross-built with mingw-w64 (libraries from Debian's
#      sources, cached) and run under Wine, and its package;
#   5. each fuzz target for 30 seconds;
#   6. a smoke run of each benchmark, with tiny sizes.
# One line per step; the whole output of a step only when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh
scripts/install-deps.sh test

# Debian 12's osslsigncode, unpacked (not installed) into the build folder, whatever version
# the system has: the signature tests run against it too.
other_checker=$PWD/build/osslsigncode-2.5/usr/bin/osslsigncode
unpack_osslsigncode_2_5() {
    local version dir=build/osslsigncode-2.5
    version=$(apt-cache madison osslsigncode | awk '$3 ~ /^2\.5/ {print $3; exit}')
    [[ -n $version ]] || { echo "no osslsigncode 2.5 in the package lists"; return 1; }
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && apt-get download "osslsigncode=$version")
    dpkg-deb -x "$dir"/osslsigncode_*.deb "$dir"
    "$dir/usr/bin/osslsigncode" --version
}
if [[ ! -x $other_checker ]]; then
    step "Unpacking Debian 12's osslsigncode 2.5 for the signature tests" unpack_osslsigncode_2_5
fi
checker_option=-DSI_TEST_OSSLSIGNCODE=$other_checker

step "Configuring the build in build/" \
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSETUP_INSTALLERS_BUILD_TESTS=ON -DSETUP_INSTALLERS_BUILD_BENCH=ON "$checker_option"
step "Building the program, the tests and the benchmarks" cmake --build build -j"$(nproc)"
step "Running the test suite" \
    ctest --test-dir build -j"$(nproc)" --output-on-failure --timeout 300
step "Everything under AddressSanitizer and UndefinedBehaviorSanitizer" \
    scripts/sanitize.sh address "$checker_option"
step "Threads under ThreadSanitizer" scripts/sanitize.sh thread
step "Windows program: build, tests and package under Wine" bash .ci/windows-tests.sh
step "Fuzz targets, 30 seconds each" tests/fuzz/run.sh 30
step "Benchmarks, smoke run" bench/run.sh --smoke --build-dir build
echo "All tests passed"
# The counts of every CTest run above, on a line of their own.
echo "$step_passed passed, $step_failed failed"
