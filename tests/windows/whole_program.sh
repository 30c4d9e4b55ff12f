#!/usr/bin/env bash
# The Windows program as a user meets it, under Wine on a virtual X display: it starts from
# PROGRAM_DIR (setup-installers.exe with data/ beside it, as built or as unpacked from the
# package) with a catalogue whose entries point at servers on 127.0.0.1; "Main" is chosen and
# "Download Selected" pressed with real clicks; then every file in installers\ beside the
# program must equal what the server sent, byte for byte, over HTTP, a redirect and HTTPS, and
# the entry the server does not have must leave no file.
#
#   xvfb-run -a tests/windows/whole_program.sh PROGRAM_DIR SERVE_FOLDER [SCREENSHOT.ppm]
#
# SERVE_FOLDER is the Linux file server (tests/helpers/serve_folder.cpp, in the Linux build);
# find_buttons from the same folder finds the buttons on the screen by their pixels, wherever
# the fonts put them, and fails when the window cuts any of them off (tests/helpers/).
# WINEPREFIX must name a prepared prefix whose Wine server is not running (.ci/windows-tests.sh
# makes one); the test CA is added to its trusted roots when install_root_ca.exe is given in
# INSTALL_ROOT_CA. Wine draws with the fonts fontconfig lists: FONTCONFIG_FILE chooses them.
# With a third argument the main window is saved as find_buttons read it (a PPM picture); with
# BUTTONS_FOUND naming a file, what find_buttons printed is saved there (the window's size and
# the height of a button's face among it). PROGRAM_DIR's data/installers.json is replaced while
# the test runs.
set -euo pipefail

program_dir=$(cd "$1" && pwd)
serve_folder=$2
screenshot=${3:-}
: "${WINEPREFIX:?WINEPREFIX must name a prepared Wine prefix}"
: "${DISPLAY:?run under xvfb-run -a}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

work=$(mktemp -d)
server_pid=
program_pid=
cleanup() {
    local status=$?
    [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null || true
    # Wine's processes inherit the end of the server's standard input that this script holds,
    # so closing it is not enough to stop the server.
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    exec 8>&- || true
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    [[ -f $work/installers.json ]] && mv "$work/installers.json" "$program_dir/data/installers.json"
    rm -rf "$program_dir/installers"
    if ((status != 0)); then
        echo "whole_program: FAILED; the program's output:" >&2
        cat "$work/program.log" >&2 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
fail() {
    echo "whole_program: $*" >&2
    exit 1
}

# --- the server and what it serves ------------------------------------------------------------
mkdir -p "$work/served"
# Each begins as its kind of file does (a program "MZ", a package the compound-file signature, an
# archive "PK"), which the download checks.
{ printf 'MZ' && head -c 3000000 /dev/urandom; } >"$work/served/big.bin"
printf '\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1 a small package\r\n\x00\xff' >"$work/served/small.bin"
{ printf 'PK\x03\x04' && head -c 70000 /dev/urandom; } >"$work/served/tool.bin"
mkfifo "$work/stop"
"$serve_folder" "$work/served" "$work/server" <"$work/stop" &
server_pid=$!
exec 8>"$work/stop"
for _ in $(seq 100); do
    [[ -f $work/server/ports ]] && break
    sleep 0.1
done
[[ -f $work/server/ports ]] || fail "the file server did not start"
read -r http https <"$work/server/ports"

cp "$program_dir/data/installers.json" "$work/installers.json"
cat >"$program_dir/data/installers.json" <<JSON
{
    "Main": {
        "Big Tool": "http://127.0.0.1:$http/files/big.bin?setup",
        "Édition 日本": "https://127.0.0.1:$https/files/small.bin?type=msi",
        "Moved": "http://127.0.0.1:$http/redirect/tool.bin?a.zip",
        "Gone": "http://127.0.0.1:$http/files/none.bin?x.exe"
    },
    "Gaming": {
        "Not Chosen": "http://127.0.0.1:$http/files/small.bin?x.exe"
    }
}
JSON
rm -rf "$program_dir/installers"

# --- Wine, on this display ----------------------------------------------------------------------
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1
if [[ -n ${INSTALL_ROOT_CA:-} ]]; then
    wine "$INSTALL_ROOT_CA" "Z:$work/server/ca.pem" </dev/null >/dev/null 2>&1 ||
        fail "the test CA could not be trusted"
fi

started=$(date +%s%N)
# Started from another folder: the program must find its catalogue and folder beside itself.
(cd "$work" && exec wine "$program_dir/setup-installers.exe" </dev/null >"$work/program.log" 2>&1) &
program_pid=$!
# Polled rather than --sync: a search fails outright when a window it looks at goes away meanwhile,
# and Wine makes and ends helper windows while it starts.
window=
for _ in $(seq 600); do
    window=$(xdotool search --onlyvisible --name '^Setup Installers$' 2>/dev/null | head -n1) || true
    [[ -n $window ]] && break
    sleep 0.1
done
[[ -n $window ]] || fail "the main window did not appear within 60 s"
echo "whole_program: the window appeared after $((($(date +%s%N) - started) / 1000000)) ms"
sleep 1 # let it paint

# Buttons where the screen shows them, whatever size the fonts make them.
buttons=$("$(dirname "$serve_folder")/find_buttons" "$window" ${screenshot:+"$screenshot"}) ||
    fail "the buttons of the main window were not found whole"
[[ -z ${BUTTONS_FOUND:-} ]] || printf '%s\n' "$buttons" >"$BUTTONS_FOUND"
read -r width height face < <(awk '$1 == "window" { w = $2 " " $3 } $1 == "face" { f = $2 }
    END { print w, f }' <<<"$buttons")
echo "whole_program: the window is $width x $height, a button's face $face px high"
click() { # click NAME
    local x y
    read -r x y < <(awk -v name="$1" '$1 " " $2 == name { print $3, $4 } $1 == name { print $2, $3 }' <<<"$buttons")
    [[ -n $x ]] || fail "no button $1 on the screen"
    xdotool mousemove --window "$window" "$x" "$y" click 1
    sleep 0.3
}
click "category 1"
click download

# --- the result -------------------------------------------------------------------------------
folder=$program_dir/installers
expect() { # expect SAVED_NAME SERVED_FILE
    for _ in $(seq 300); do
        if [[ -f $folder/$1 ]] && cmp -s "$folder/$1" "$work/served/$2"; then return 0; fi
        sleep 0.1
    done
    ls -la "$folder" >&2 || true
    fail "installers/$1 is missing or differs from $2"
}
expect "Big Tool.exe" big.bin
expect "Édition 日本.msi" small.bin
expect "Moved.zip" tool.bin
sleep 1 # the failed entry is the last one
[[ ! -e "$folder/Gone.exe" ]] || fail "the entry the server does not have left a file"
[[ ! -e "$folder/Not Chosen.exe" ]] || fail "a category that was not chosen was downloaded"
count=$(find "$folder" -mindepth 1 | wc -l)
((count == 3)) || {
    ls -la "$folder" >&2
    fail "installers/ holds $count entries, not 3"
}
echo "whole_program: the chosen category was downloaded, byte for byte"
