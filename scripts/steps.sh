# Sourced by the scripts in this folder: each step prints one line, and its whole output only
# when it fails.
#
#   step "Label" command args...   runs the command with its output in a log; prints
#                                  "Label ... done (12 s)", or "Label ... FAILED" followed by
#                                  the log, and then ends the script with the command's status
#                                  (with CTest's counts when the command ran CTest)
#   as_root command args...        the command, through sudo when not run as root

step() {
    local label=$1
    shift
    local log start status
    log=$(mktemp "${TMPDIR:-/tmp}/setup-installers-step.XXXXXX")
    start=$SECONDS
    printf '%s ... ' "$label"
    if "$@" >"$log" 2>&1 </dev/null; then
        step_test_counts "$log"
        printf 'done (%s)%s\n' "$(step_elapsed "$start")" "$step_counts"
        rm -f "$log"
        return 0
    else
        status=$?
    fi
    printf 'FAILED (%s, exit code %s); its output:\n' "$(step_elapsed "$start")" "$status"
    cat "$log" >&2
    printf '(also kept in %s)\n' "$log" >&2
    exit "$status"
}

# Sets step_counts to what CTest's summaries in a step's log add up to, as ": N passed,
# N failed" (empty when the step ran no CTest), and adds them to the whole script's totals,
# step_passed and step_failed.
step_passed=0
step_failed=0
step_test_counts() {
    local total failed passed=0 failures=0 found=
    while read -r total failed; do
        found=1
        passed=$((passed + total - failed))
        failures=$((failures + failed))
    done < <(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\2 \1/p' "$1")
    step_counts=
    [[ -n $found ]] || return 0
    step_passed=$((step_passed + passed))
    step_failed=$((step_failed + failures))
    step_counts=": $passed passed, $failures failed"
}

step_elapsed() {
    local seconds=$((SECONDS - $1))
    if ((seconds >= 60)); then
        printf '%d min %02d s' $((seconds / 60)) $((seconds % 60))
    else
        printf '%d s' "$seconds"
    fi
}

as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    else
        sudo "$@"
    fi
}
