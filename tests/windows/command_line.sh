#!/usr/bin/env bash
# The Windows program's command line under Wine, started through cmd as a deployment tool or
# a start-up script starts it: what it prints reaches cmd's output, and %ERRORLEVEL% is the
# program's exit status (0 done, 3010 done with a restart to come, 1 something failed, 2 a bad
# command line). The installer run is a copy of the stand-in installer, signed by the test
# CA, which the Wine prefix must trust (ctest's test_ca fixture).
#
#   command_line.sh PROGRAM.exe FIXTURE_DIR FAKE_INSTALLER.exe
#
# FIXTURE_DIR holds the signing fixtures (leaf.pem, leaf.key); osslsigncode signs with them.
set -euo pipefail

program=$1
fixtures=$2
fake_installer=$3
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "command_line: $*" >&2
    exit 1
}
windows_path() { # the Z: path Wine gives a Unix path
    local path=${1//\//\\}
    printf 'Z:%s' "$path"
}

# Runs the program from a batch file, as a start-up script does, with the given arguments;
# sets status (the program's exit status as Windows has it: a Linux parent of Wine gets only
# its low byte), out and err (the program's lines, line ends removed).
printf '@echo off\r\n"%s" %%*\r\necho exit status %%ERRORLEVEL%%\r\n' \
    "$(windows_path "$program")" >"$work/run.cmd"
run() {
    wine cmd /c "$(windows_path "$work/run.cmd")" "$@" </dev/null >"$work/out" 2>"$work/err" || true
    out=$(tr -d '\r' <"$work/out")
    err=$(tr -d '\r' <"$work/err")
    [[ $out =~ exit\ status\ ([0-9]+)$ ]] || fail "the batch file did not end: $out; err: $err"
    status=${BASH_REMATCH[1]}
    out=${out%exit status *}
}
expect_status() { # expect_status N WHAT
    ((status == $1)) || fail "$2: exit status $status, not $1; out: $out; err: $err"
}

run --help
expect_status 0 "--help"
[[ $out == "Usage: setup-installers [options]"* ]] || fail "--help printed: $out"
[[ $out == *"3010  everything done, and Windows must restart to finish"* ]] ||
    fail "--help does not give Windows' exit status for a restart: $out"

run --download Main,Office
expect_status 2 "an unknown category"
[[ $err == 'setup-installers: unknown category "Office"'* ]] || fail "a bad category said: $err"

# A catalogue whose one entry cannot be fetched: the download fails, and says so.
mkdir -p "$work/Dossier été"
printf '{"Main": {"a": "http://127.0.0.1:1/a.exe"}}' >"$work/catalogue.json"
folder="$work/Dossier été/installers"
run --download main --catalogue "$(windows_path "$work/catalogue.json")" \
    --folder "$(windows_path "$folder")"
expect_status 1 "a failing download"
[[ $err == *"Error downloading a.exe: "* ]] || fail "the failed download said: $err"
[[ -d $folder ]] || fail "the folder named with non-ASCII letters was not used"

# A signed installer that asks for a restart: done, with Windows to restart.
osslsigncode sign -certs "$fixtures/leaf.pem" -key "$fixtures/leaf.key" -h sha256 \
    -in "$fake_installer" -out "$folder/tool.exe" >/dev/null
echo 3010 >"$folder/tool.exe.code"
run --run --folder "$(windows_path "$folder")"
expect_status 3010 "an installer that asks for a restart"
[[ $out == *"Restart Windows to finish installing: tool.exe"* ]] || fail "no restart notice: $out"
[[ ! -e $folder/tool.exe ]] || fail "the installer that succeeded was not deleted"
log=$(tr -d '\r' <"$work/Dossier été/setup-installers.log")
[[ $log == *"[run] tool.exe (signed by "*") ended with exit code 3010"* ]] ||
    fail "the log has no exit code: $log"
[[ $log == *"[setup-installers] Ended with exit status 3010"* ]] || fail "the log: $log"
echo "command_line: help, a bad category, a failed download and a restart, each with its status"
