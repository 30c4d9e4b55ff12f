#!/usr/bin/env bash
# Builds the test suite with sanitizers and runs it.
#   scripts/sanitize.sh address [CMAKE-ARGS...]   every test under AddressSanitizer +
#                                                 UndefinedBehaviorSanitizer (leaks reported)
#   scripts/sanitize.sh thread [CMAKE-ARGS...]    the tests that use threads under
#                                                 ThreadSanitizer
# CMAKE-ARGS go to the configure step (-DSI_TEST_OSSLSIGNCODE=..., say).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh address|thread [CMAKE-ARGS...]}
shift
jobs=$(nproc)

case "$kind" in
address)
    dir=build-asan
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"
    tests=()
    ;;
thread)
    dir=build-tsan
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
    tests=(-R "JobSkeleton|ProgressWindow|RunJob|ExtractZip|FileHold|DownloadJob|DownloadFaults|InstallerFunctions|Fetcher|ProgramTest|UiThread")
    ;;
*)
    echo "usage: scripts/sanitize.sh address|thread" >&2
    exit 2
    ;;
esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
    -DSETUP_INSTALLERS_BUILD_BENCH=OFF "$@"
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300 "${tests[@]}"
