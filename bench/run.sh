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
# Needs curl, bsdtar (libarchive-tools), osslsigncode, openssl and xvfb-run (xvfb, xauth);
# the start-up figure runs on an X server of its own. The full run writes several GiB into
# $TMPDIR (default /tmp) and takes a few minutes.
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

for tool in curl bsdtar osslsigncode openssl xvfb-run cmake; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not installed" >&2; exit 1; }
done

if [[ ! -f $build/CMakeCache.txt ]]; then
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --build "$build" -j"$(nproc)" --target benchmarks >"$log" 2>&1; then
    cat "$log" >&2
    echo "$0: building the benchmarks failed" >&2
    exit 1
fi

# Qt wants a private runtime folder; the offscreen platform needs nothing else.
if [[ -z ${XDG_RUNTIME_DIR:-} ]]; then
    XDG_RUNTIME_DIR=$(mktemp -d)
    export XDG_RUNTIME_DIR
    trap 'rm -f "$log"; rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi

# The window of the program and its jobs go to Qt's offscreen platform, except for the
# start-up figure, which watches an X server map the window.
export QT_QPA_PLATFORM=offscreen
programs=(bench_download bench_extract bench_signature bench_ui bench_startup)
run_program() {
    local runner=()
    [[ $1 == bench_startup ]] && runner=(xvfb-run -a)
    "${runner[@]}" "$build/bench/$1" "${args[@]}"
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
