#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one for a while, starting from its seed
# corpus. Fails when any target finds a crash or a broken property.
#   tests/fuzz/run.sh [seconds per target, default 30]
# The seeds are copied to a temporary folder first, so what a run discovers never grows the
# committed corpus; a crashing input is kept in build-fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
dir=build-fuzz
cxx=${CXX_FUZZ:-clang++-14}

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S tests/fuzz -B "$dir" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$dir" -j"$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for target in catalogue member_path extract names; do
    corpus=$work/$target
    mkdir -p "$corpus" "$dir/crashes/$target"
    cp tests/fuzz/corpus/$target/* "$corpus"/
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
             -artifact_prefix="$dir/crashes/$target/")
    # Archives need more room than names to reach several members, and an LZMA member may
    # ask for a dictionary of up to 4 GiB, which liblzma reserves but only touches as it
    # fills: a large allocation of that kind is no fault.
    [ "$target" = extract ] && options+=(-max_len=16384 -malloc_limit_mb=4200)
    echo "== fuzz_$target for ${seconds}s"
    if ! "$dir/fuzz_$target" "${options[@]}" "$corpus" 2>"$work/$target.log"; then
        tail -n 60 "$work/$target.log"
        failed+=("$target")
    else
        grep -E "^(stat::number_of_executed_units|stat::new_units_added)|^#[0-9]+ +DONE" \
            "$work/$target.log" || true
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]} (inputs in $dir/crashes/)" >&2
    exit 1
fi
echo "fuzzing: no faults found"
