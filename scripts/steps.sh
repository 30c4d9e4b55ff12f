# Sourced by the scripts in this folder: each step prints one line, and its whole output only
# when it fails.
#
#   step "Label" command args...   runs the command with its output in a log; prints
#                                  "Label ... done (12 s)", or "Label ... FAILED" followed by
#                                  the log, and then ends the script with the command's status
#   as_root command args...        the command, through sudo when not run as root

step() {
    local label=$1
    shift
    local log start status
    log=$(mktemp "${TMPDIR:-/tmp}/setup-installers-step.XXXXXX")
    start=$SECONDS
    printf '%s ... ' "$label"
    if "$@" >"$log" 2>&1 </dev/null; then
        printf 'done (%s)\n' "$(step_elapsed "$start")"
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
