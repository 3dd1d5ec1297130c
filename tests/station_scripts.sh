#!/usr/bin/env bash
# bash tests/station_scripts.sh sh MACINC | cmd MACINC_EXE
# Runs a shipped station script (examples/program-board.sh, or
# examples/program-board.cmd under wine's cmd) against a scratch counter,
# with a stand-in programming command that records each address it got as
# a file of that name (appends from stations at once could lose lines):
# a board is programmed only after a run that exits 0, with that run's
# own address, also while several stations run at once; every other
# status stops the script with that status and its line for the operator.
# Statuses that a scratch counter cannot provoke come from a stand-in tool.
set -uo pipefail
kind=$1 tool=$(realpath "$2")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
check() { # what, expected, actual
    if [[ $2 != "$3" ]]; then
        echo "FAIL: $1: expected [$2], got [$3]"
        failures=$((failures + 1))
    fi
}

if [[ $kind == sh ]]; then
    printf '#!/bin/sh\n: > "$STATION/boards/$1"\n[ ! -e "$STATION/refuse" ]\n' \
        > "$scratch/program"
    printf '#!/bin/sh\nexit "$STUB_STATUS"\n' > "$scratch/stub"
    chmod +x "$scratch/program" "$scratch/stub"
    program=$scratch/program stub=$scratch/stub
    station() { # folder, macinc
        STATION=$1 PROGRAM=$program MACINC=$2 sh "$source_dir/examples/program-board.sh"
    }
else
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wine=${WINE:-/usr/lib/wine/wine64}
    winpath() { echo "Z:${1//\//\\}"; }
    printf '@type nul>"%%STATION%%\\boards\\%%1"\r\n@if exist "%%STATION%%\\refuse" exit /b 1\r\n' \
        > "$scratch/program.cmd"
    printf '@exit /b %%STUB_STATUS%%\r\n' > "$scratch/stub.cmd"
    cp "$tool" "$scratch/macinc.exe"
    program=$(winpath "$scratch/program.cmd") stub="cmd /c $(winpath "$scratch/stub.cmd")"
    tool=$(winpath "$scratch/macinc.exe")
    station() {
        STATION=$(winpath "$1") PROGRAM=$program MACINC=$2 \
            "$wine" cmd /c "$(winpath "$source_dir/examples/program-board.cmd")"
    }
fi

# What a station run printed, its status, what the board got, and the counter.
run_station() { # folder, macinc
    rm -rf "$1/boards" && mkdir "$1/boards"
    # Through a file: wine's helper processes may outlive the run and would
    # hold a pipe open.
    station "$1" "$2" > "$scratch/output" 2>&1
    status=$?
    output=$(tr -d '\r' < "$scratch/output")
    got=$(ls "$1/boards")
    counter=$(cat "$1/MAC.DAT" 2> /dev/null)
}

# The real tool: counter before, what the board gets, the status, a line
# of the output, and the counter after.
cases=(
    "00163E0000FF|00163E000100|0|board programmed with 00163E000100|00163E000100"
    "00163e0000ff\r\n|00163E000100|0|board programmed with 00163E000100|00163E000100"
    "123456789AFFXYZ|123456789B00|0|board programmed with 123456789B00|123456789B00XYZ"
    "00:16:3E:00:00:FF||65|MAC.DAT holds no clean address: fix it by hand|00:16:3E:00:00:FF"
    "-||66|MAC.DAT is missing or cannot be read: check the folder|"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r before board want_status line after <<< "$entry"
    dir=$(mktemp -d "$scratch/station.XXXXXX")
    [[ $before == - ]] || printf "$before" > "$dir/MAC.DAT"
    run_station "$dir" "$tool"
    check "$before: status" "$want_status" "$status"
    check "$before: board" "$board" "$got"
    check "$before: counter" "$after" "$counter"
    grep -qxF "$line" <<< "$output" || check "$before: output" "$line" "$output"
done

# The programming command fails: the address is not used again.
dir=$(mktemp -d "$scratch/station.XXXXXX")
printf 00163E0000FF > "$dir/MAC.DAT"
touch "$dir/refuse"
run_station "$dir" "$tool"
check "programming fails: status" 1 "$status"
check "programming fails: counter" 00163E000100 "$counter"
grep -qF "programming failed: address 00163E000100 is skipped" <<< "$output" ||
    check "programming fails: output" "programming failed ..." "$output"

# The other statuses, from a stand-in tool: the script stops with the
# status and its line, and nothing reaches the board.
stubbed=(
    "69|block used up: stop the line"
    "71|the counter's lock could not be taken: try again"
    "73|MAC.DAT cannot be replaced: check its permissions and links"
    "74|MAC.DAT could not be read: check the disk or the share"
    "255|the address is not known to be on disk; it is skipped: run again"
)
for entry in "${stubbed[@]}"; do
    IFS='|' read -r want_status line <<< "$entry"
    dir=$(mktemp -d "$scratch/station.XXXXXX")
    printf 00163E0000FF > "$dir/MAC.DAT"
    STUB_STATUS=$want_status run_station "$dir" "$stub"
    check "status $want_status" "$want_status" "$status"
    check "status $want_status: board" "" "$got"
    grep -qxF "$line" <<< "$output" || check "status $want_status: output" "$line" "$output"
done

# Stations at once on one counter: every board gets an address of its own,
# and the counter advances by exactly the number of boards.
stations=4 boards=$([[ $kind == sh ]] && echo 25 || echo 10)
dir=$(mktemp -d "$scratch/station.XXXXXX")
printf 00163E000000 > "$dir/MAC.DAT"
mkdir "$dir/boards"
for ((i = 0; i < stations; i++)); do
    (for ((b = 0; b < boards; b++)); do
        station "$dir" "$tool" > /dev/null 2>&1 || echo "station $i board $b: $?"
    done) > "$scratch/stations.$i" &
done
wait
for ((i = 0; i < stations; i++)); do check "station $i" "" "$(cat "$scratch/stations.$i")"; done
total=$((stations * boards))
check "boards with an address of their own" "$total" "$(ls "$dir/boards" | wc -l)"
check "counter after the boards" "$(printf '00163E%06X' "$total")" "$(cat "$dir/MAC.DAT")"

((failures == 0)) && echo "all cases passed"
exit $((failures > 0))
