#!/usr/bin/env bash
# Builds the benchmarks and prints their table: each figure with our time (or memory), the
# reference tool's, their ratio, the target and whether it is met. Medians over several rounds
# in which ours and the reference take turns.
#
# Usage: bench/run.sh [--smoke] [--runs N] [--build-dir DIR]
#   --smoke      tiny sizes and one round each: checks in seconds that every benchmark still
#                works, and prints one line per program instead of the table (figures of
#                runs that small say nothing about the targets); exits non-zero when one
#                fails to run
#   --runs N     rounds per figure (default 5)
#   --build-dir  where to build (default build-bench/, configured as Release when new)
#
# Every program runs on a desktop of its own (tests/desktop/run.sh: Xvfb with the openbox
# window manager), where the program's windows are mapped, painted and read back as a user's
# are. Needs curl, bsdtar (libarchive-tools), osslsigncode, openssl, Xvfb (xvfb), openbox and
# xprop (x11-utils). The full run writes several GiB into $TMPDIR (default /tmp) and takes a
# few minutes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
args=()
smoke=
while [[ $# -gt 0 ]]; do
    case $1 in
        --smoke) args+=(--smoke); smoke=yes; shift ;;
        --runs) args+=(--runs "$2"); shift 2 ;;
        --build-dir) build=$(realpath -m "$2"); shift 2 ;;
        *) echo "usage: $0 [--smoke] [--runs N] [--build-dir DIR]" >&2; exit 2 ;;
    esac
done

for tool in curl bsdtar osslsigncode openssl Xvfb openbox xprop cmake; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not installed" >&2; exit 1; }
done

if [[ -z ${SI_BENCH_ON_DESKTOP:-} ]]; then
    if [[ ! -f $build/CMakeCache.txt ]]; then
        generator=()
        command -v ninja >/dev/null && generator=(-G Ninja)
        cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    log=$(mktemp)
    if ! cmake --build "$build" -j"$(nproc)" --target benchmarks >"$log" 2>&1; then
        cat "$log" >&2
        echo "$0: building the benchmarks failed" >&2
        exit 1
    fi
    rm -f "$log"
    SI_BENCH_ON_DESKTOP=1 exec "$root/tests/desktop/run.sh" "$0" "${args[@]}" --build-dir "$build"
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
programs=(bench_download bench_extract bench_signature bench_ui bench_startup)
run_program() {
    "$build/bench/$1" "${args[@]}"
}
status=0
if [[ -n $smoke ]]; then
    for program in "${programs[@]}"; do
        if run_program "$program" >"$log" 2>&1; then
            echo "$program: works"
        else
            cat "$log" >&2
            echo "$0: $program failed" >&2
            status=1
        fi
    done
    exit $status
fi

echo "| figure | ours | reference | ratio | target | met? |"
echo "| --- | --- | --- | --- | --- | --- |"
for program in "${programs[@]}"; do
    run_program "$program" || { echo "$0: $program failed" >&2; status=1; }
done
exit $status
