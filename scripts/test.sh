#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the whole suite (GUI tests on Qt's offscreen platform);
#   2. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the tests that use threads, under ThreadSanitizer;
#   4. the Windows platform units, cross-built with mingw-w64 and run under Wine;
#   5. each fuzz target for 30 seconds;
#   6. a smoke run of each benchmark, with tiny sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

step() { printf '\n==== %s\n' "$*"; }

step "Build and run the test suite"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 300

step "Everything under AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/sanitize.sh address

step "Threads under ThreadSanitizer"
scripts/sanitize.sh thread

step "Windows units under Wine"
bash .ci/windows-tests.sh

step "Fuzz targets, 30 seconds each"
tests/fuzz/run.sh 30

step "Benchmarks, smoke run"
bench/run.sh --smoke --build-dir build

step "All tests passed"
