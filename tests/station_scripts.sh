#!/usr/bin/env bash
# bash tests/station_scripts.sh sh MACINC | cmd [MACINC] MACINC_EXE | mixed MACINC MACINC_EXE
# Runs a shipped station script (examples/program-board.sh, or
# examples/program-board.cmd under wine's cmd) against a scratch counter,
# with a stand-in programming command that records each address it got as
# a file of that name (appends from stations at once could lose lines):
# a board is programmed only after a run that exits 0, with that run's
# own address, also while several stations run at once; every other
# status stops the script with that status and its line for the operator.
# Statuses that a scratch counter cannot provoke come from a stand-in tool.
# mixed: Linux stations beside two Windows stations, one in each of the
# wine prefixes $WINEPREFIX and $SECOND_WINEPREFIX, on one folder; as root,
# two members of a group in the group's folder.
set -uo pipefail
kind=$1 tool=$(realpath "$2")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
failures=0
check() { # what, expected, actual
    if [[ $2 != "$3" ]]; then
        echo "FAIL: $1: expected [$2], got [$3]"
        failures=$((failures + 1))
    fi
}
# expect_line WHAT LINE: the station's output holds LINE.
expect_line() { grep -qxF "$2" <<< "$output" || check "$1: output" "$2" "$output"; }

# The script and the Linux tool are run from copies in the scratch folder,
# where the station users that some cases run as may reach them.
cp "$source_dir/examples/program-board.sh" "$tool" "$scratch/"
tool=$scratch/$(basename "$tool") linux_tool=$tool
printf '#!/bin/sh\n: > "$STATION/boards/$1"\n[ ! -e "$STATION/refuse" ]\n' > "$scratch/program"
printf '#!/bin/sh\nexit "$STUB_STATUS"\n' > "$scratch/stub"
chmod 755 "$scratch/program" "$scratch/stub"
# A station gives up after 60 s however it goes. PROGRAM is program_line
# where set; WITH is a command the station is run through (env -u PROGRAM).
sh_station() { # folder, macinc; as the user in AS, where set (a setpriv command)
    STATION=$1 PROGRAM=${program_line-$scratch/program} MACINC=$2 ${WITH:-} ${AS:-} \
        timeout 60 sh "$scratch/program-board.sh"
}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${WINE:-/usr/lib/wine/wine64}
winpath() { echo "Z:${1//\//\\}"; }
printf '@type nul>"%%STATION%%\\boards\\%%1"\r\n@if exist "%%STATION%%\\refuse" exit /b 1\r\n' \
    > "$scratch/program.cmd"
printf '@exit /b %%STUB_STATUS%%\r\n' > "$scratch/stub.cmd"
cmd_station() { # folder, MACINC
    STATION=$(winpath "$1") PROGRAM=${program_line-$(winpath "$scratch/program.cmd")} MACINC=$2 \
        ${WITH:-} timeout 60 "$wine" cmd /c "$(winpath "$source_dir/examples/program-board.cmd")"
}

if [[ $kind == sh ]]; then
    stub=$scratch/stub
    station() { sh_station "$@"; }
else
    exe=$(realpath "${3:-$2}")
    cp "$exe" "$scratch/macinc.exe"
    stub="cmd /c $(winpath "$scratch/stub.cmd")" tool=$(winpath "$scratch/macinc.exe")
    station() { cmd_station "$@"; }
fi

# Stand-ins for the tool that run the real one: twice, as if a jig had run
# it between the station's run and its read back; or once, lingering
# LINGER seconds after it.
if [[ $kind == sh ]]; then
    printf '#!/bin/sh\n"%s" || exit\nexec "%s"\n' "$tool" "$tool" > "$scratch/twice"
    printf '#!/bin/sh\n"%s"\ns=$?\nsleep "$LINGER"\nexit $s\n' "$tool" > "$scratch/linger"
    chmod 755 "$scratch/twice" "$scratch/linger"
    twice=$scratch/twice linger=$scratch/linger
    jig() { (cd "$1" && "$linux_tool"); }
    who="$(uname -n) $(id -un)"
else
    printf '@%s\r\n@if errorlevel 1 exit /b\r\n@%s\r\n' "$tool" "$tool" > "$scratch/twice.cmd"
    printf '@%s\r\n@set s=%%errorlevel%%\r\n@set /a n=%%LINGER%%+1\r\n@ping -n %%n%% 127.0.0.1 >nul\r\n@exit /b %%s%%\r\n' \
        "$tool" > "$scratch/linger.cmd"
    twice="call $(winpath "$scratch/twice.cmd")" linger="call $(winpath "$scratch/linger.cmd")"
    jig() { (cd "$1" && "$wine" "$scratch/macinc.exe"); }
    who=$("$wine" cmd /c 'echo %COMPUTERNAME% %USERNAME%' | tr -d '\r')
fi
wait_for() { # path: up to 20 s
    for ((i = 0; i < 200; i++)); do [[ -e $1 ]] && return; sleep 0.1; done
}
# The board log, one line per try: the time (ISO 8601, local with its
# offset), host, user, then "address outcome why", DOS text. Each line
# is given as what follows the time, or as malformed.
log_form='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2} ([^ ]+ [^ ]+ [^ ]+ [^ ]+.*)'$'\r''$'
board_log() { # folder
    local line
    while IFS= read -r line; do
        [[ $line =~ $log_form ]] && echo "${BASH_REMATCH[1]}" || echo "malformed: $line"
    done < "$1/station.log"
}

# What a station run printed, its status, what the board got, and the counter.
run_station() { # folder, macinc
    rm -rf "$1/boards" && mkdir "$1/boards" && chmod 777 "$1/boards"
    # Through a file: wine's helper processes may outlive the run and would
    # hold a pipe open.
    station "$1" "$2" > "$scratch/output" 2>&1
    status=$?
    output=$(tr -d '\r' < "$scratch/output")
    got=$(ls "$1/boards")
    counter=$(cat "$1/MAC.DAT" 2> /dev/null)
}
new_station() { # counter: a new station folder in dir, holding MAC.DAT
    dir=$(mktemp -d "$scratch/station.XXXXXX")
    chmod 755 "$dir"
    printf "$1" > "$dir/MAC.DAT"
}

# Stations at once on one counter, each a loop of boards: every board gets
# an address of its own, and the counter advances by exactly the number of
# boards. Each loop is given as a command run with the folder; the folder
# is first given to the command in prepare_station, where set.
stations_at_once() { # boards, station command...
    local boards=$1 i=0 loop
    shift
    new_station 00163E000000
    mkdir "$dir/boards"
    ${prepare_station:-:} "$dir"
    for loop; do
        (for ((b = 0; b < boards; b++)); do
            $loop "$dir" > /dev/null 2>&1 || echo "$loop board $b: $?"
        done) > "$scratch/stations.$i" &
        i=$((i + 1))
    done
    wait
    for ((i = 0; i < $#; i++)); do check "station $i" "" "$(cat "$scratch/stations.$i")"; done
    local total=$(($# * boards))
    check "boards with an address of their own" "$total" "$(ls "$dir/boards" | wc -l)"
    check "counter after the boards" "$(printf '00163E%06X' "$total")" "$(cat "$dir/MAC.DAT")"
    check "left in the folder" "MAC.DAT MAC.DAT.lock boards station.log" "$(ls "$dir" | paste -sd ' ')"
}

if [[ $kind == mixed ]]; then
    # Each station lingers after its run, before it reads the address back,
    # so that a station lock that one kind of station does not see lets
    # another station's run in there.
    printf '#!/bin/sh\n"%s"\ns=$?\nsleep 0.3\nexit $s\n' "$linux_tool" > "$scratch/slow"
    printf '@"%s"\r\n@set s=%%errorlevel%%\r\n@ping -n 2 127.0.0.1 >nul\r\n@exit /b %%s%%\r\n' \
        "$(winpath "$scratch/macinc.exe")" > "$scratch/slow.cmd"
    chmod 755 "$scratch/slow"
    slow_exe="call \"$(winpath "$scratch/slow.cmd")\""
    windows_1() { cmd_station "$1" "$slow_exe"; }
    windows_2() { WINEPREFIX=$SECOND_WINEPREFIX cmd_station "$1" "$slow_exe"; }
    # As root, the Linux stations are two members of a group made for the
    # test, in the group's 2775 folder with a 664 counter, beside Windows
    # stations of root, who owns the wine prefixes. The folder's default
    # ACL is what one shared with wine needs: wine makes a new file as it
    # says (else 0666 less its server's umask), and every run keeps the
    # counter the group's.
    if (($(id -u) == 0)) && command -v useradd > /dev/null; then
        group=macinc-mx$$ members=(macinc-mxa$$ macinc-mxb$$)
        groupadd "$group"
        for u in "${members[@]}"; do useradd -M -N -g "$group" -s /bin/sh "$u"; done
        trap 'for u in "${members[@]}"; do userdel "$u"; done; groupdel "$group"; rm -rf "$scratch"' EXIT
        group_folder() { # folder
            chgrp "$group" "$1" "$1/MAC.DAT" && chmod 2775 "$1" && chmod 664 "$1/MAC.DAT" &&
                chmod 777 "$1/boards" && setfacl -d -m u::rwx,g::rwx,o::rx "$1"
        }
        as_member() { # user, folder
            AS="setpriv --reuid=$1 --regid=$group --init-groups" sh_station "$2" "$scratch/slow"
        }
        linux_1() { as_member "${members[0]}" "$1"; }
        linux_2() { as_member "${members[1]}" "$1"; }
        prepare_station=group_folder stations_at_once 6 linux_1 linux_2 windows_1 windows_2
        check "the counter's bits and group" "664 $group" "$(stat -c '%a %G' "$dir/MAC.DAT")"
    else
        echo "skipped: Linux stations as a group's members need root and useradd; here they run" \
            "as $(id -un)"
        linux() { sh_station "$1" "$scratch/slow"; }
        stations_at_once 6 linux windows_1 windows_2
    fi
    ((failures == 0)) && echo "all cases passed"
    exit $((failures > 0))
fi

# The real tool: counter before, what the board gets, the status, a line
# of the output, and the counter after.
cases=(
    "00163E0000FF|00163E000100|0|board programmed with 00163E000100|00163E000100"
    "00163e0000ff\r\n|00163E000100|0|board programmed with 00163E000100|00163E000100"
    "123456789AFFXYZ|123456789B00|0|board programmed with 123456789B00|123456789B00XYZ"
    "00:16:3E:00:00:FF||65|MAC.DAT holds no clean address: fix it by hand|00:16:3E:00:00:FF"
    "-||66|MAC.DAT is missing or cannot be read: check the folder|"
    "FFFFFFFFFFFF|000000000000|0|board programmed with 000000000000|000000000000"
    "\357\273\277 \n\t00163e0000ff1\r\n|00163E000100|0|board programmed with 00163E000100|00163E0001001"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r before board want_status line after <<< "$entry"
    dir=$(mktemp -d "$scratch/station.XXXXXX")
    [[ $before == - ]] || printf "$before" > "$dir/MAC.DAT"
    run_station "$dir" "$tool"
    check "$before: status" "$want_status" "$status"
    check "$before: board" "$board" "$got"
    check "$before: counter" "$after" "$counter"
    expect_line "$before" "$line"
done

# The programming command fails: the address is not used again.
new_station 00163E0000FF
touch "$dir/refuse"
run_station "$dir" "$tool"
check "programming fails: status" 1 "$status"
check "programming fails: counter" 00163E000100 "$counter"
grep -qF "programming failed: address 00163E000100 is skipped" <<< "$output" ||
    check "programming fails: output" "programming failed ..." "$output"

# The other statuses, from a stand-in tool: the script stops with the
# status and its line, and nothing reaches the board. One the script does
# not know is named.
stubbed=(
    "69|block used up: stop the line"
    "71|the counter's lock could not be taken: try again"
    "73|macinc refused the counter as it stands, as its line above says: fix that first"
    "74|MAC.DAT could not be read: check the disk or the share"
    "255|the address is not known to be on disk; it is skipped: run again"
    "42|macinc ended with status 42: stop and look"
)
for entry in "${stubbed[@]}"; do
    IFS='|' read -r want_status line <<< "$entry"
    new_station 00163E0000FF
    STUB_STATUS=$want_status run_station "$dir" "$stub"
    check "status $want_status" "$want_status" "$status"
    check "status $want_status: board" "" "$got"
    expect_line "status $want_status" "$line"
done

# A run that came in between the station's reads of MAC.DAT, before and
# after its own run (a jig's, or another station's on a turn removed by
# hand), is told, and no board is programmed: the address read back may
# be the other run's.
new_station 00163E0000FF
run_station "$dir" "$twice"
check "a run in between: status" 1 "$status"
check "a run in between: board" "" "$got"
check "a run in between: counter" 00163E000101 "$counter"
expect_line "a run in between" "another run came in between: MAC.DAT went from 00163E0000FF to \
00163E000101; this run's address is skipped, board not programmed"

# What the station cannot use is refused at once, with one line and the
# counter untouched: a programmer that cannot be started, and waits or
# warnings that are not whole numbers (a wait with another station's
# turn busy, so that it is used).
# The programmer is looked for as the script starts it: in sh PROGRAM is
# one word, in the batch a command line whose first word is the program.
if [[ $kind == sh ]]; then
    missing="$scratch/no such/flash" named="$scratch/no such/flash"
else
    missing=$(winpath "$scratch/no such/flash") named="$(winpath "$scratch")\\no"
fi
not_started="set PROGRAM to the command that programs a board"
refused=(
    "free|-|PROGRAM cannot be started: flash-mac: $not_started|60|100"
    "free|$missing|PROGRAM cannot be started: $named: $not_started|60|100"
    "busy||STATION_WAIT is not a whole number: abc|abc|100"
    "busy||STATION_WAIT is not a whole number: 2x|2x|100"
    "free||STATION_WARN is not a whole number: -1|60|-1"
)
for entry in "${refused[@]}"; do
    IFS='|' read -r turn programmer line wait_s warn <<< "$entry"
    new_station 00163E0000FF
    [[ $turn == free ]] || mkdir "$dir/station.turn"
    export STATION_WAIT=$wait_s STATION_WARN=$warn
    case $programmer in
    "") run_station "$dir" "$tool" ;;
    -) WITH="env -u PROGRAM" run_station "$dir" "$tool" ;;
    *) program_line=$programmer run_station "$dir" "$tool" ;;
    esac
    unset STATION_WAIT STATION_WARN
    check "$line: status" 2 "$status"
    check "$line: counter" 00163E0000FF "$counter"
    expect_line "$line" "$line"
done

# Near the end of a block (MAC.DAT.last), each board's line says how many
# addresses are left, once fewer than STATION_WARN (100) remain.
new_station 00163E000F9A
printf 00163E000FFF > "$dir/MAC.DAT.last"
run_station "$dir" "$tool"
expect_line "100 left" "board programmed with 00163E000F9B"
run_station "$dir" "$tool"
expect_line "99 left" "board programmed with 00163E000F9C; addresses left in the block: 99"
printf 00163E000FFD > "$dir/MAC.DAT"
for line in "board programmed with 00163E000FFE; addresses left in the block: 1" \
    "board programmed with 00163E000FFF; addresses left in the block: 0" "block used up: stop the line"; do
    STATION_WARN=2 run_station "$dir" "$tool"
    expect_line "the block's end" "$line"
done
check "the block's end: counter" 00163E000FFF "$counter"

# The board log: a line for each try, in one form whichever script wrote
# it. Three boards and a programming that fails; where both tools are
# given, sh and cmd stations take turns on one folder.
new_station 00163E0000FF
mkdir "$dir/boards"
stations=(station station station station)
whos=("$who" "$who" "$who" "$who")
if [[ $kind == cmd && $linux_tool != "$scratch/macinc.exe" ]]; then
    stations=(station sh_station station sh_station) tools=("$tool" "$linux_tool" "$tool" "$linux_tool")
    linux_who="$(uname -n) $(id -un)"
    whos=("$who" "$linux_who" "$who" "$linux_who")
    with_sh=yes
else
    tools=("$tool" "$tool" "$tool" "$tool")
fi
for i in 0 1 2 3; do
    ((i == 2)) && touch "$dir/refuse"
    ${stations[i]} "$dir" "${tools[i]}" > /dev/null 2>&1
    rm -f "$dir/refuse"
done
check "board log" "${whos[0]} 00163E000100 programmed
${whos[1]} 00163E000101 programmed
${whos[2]} 00163E000102 skipped programming failed
${whos[3]} 00163E000103 programmed" "$(board_log "$dir")"
[[ $kind == sh || -v with_sh ]] ||
    echo "skipped: sh and cmd stations on one board log need the Linux tool too"

# The station lock: another station's turn is waited for, with one line;
# one that stands past STATION_WAIT is reported with what to do, and the
# counter is left alone; a file or link of its name is somebody else's and
# never touched.
waiting="waiting for another station's turn on station.turn"
new_station 00163E0000FF
mkdir "$dir/station.turn"
(sleep 3 && rmdir "$dir/station.turn") &
run_station "$dir" "$tool"
wait
check "a busy turn: status" 0 "$status"
check "a busy turn: board" 00163E000100 "$got"
check "a busy turn: lines" "1" "$(grep -cxF "$waiting" <<< "$output")"
new_station 00163E0000FF
mkdir "$dir/station.turn"
STATION_WAIT=2 run_station "$dir" "$tool"
check "a stale turn: status" 2 "$status"
check "a stale turn: counter" 00163E0000FF "$counter"
expect_line "a stale turn" "station.turn has stood for 2 s: if the station named in it is stuck, remove \
the folder station.turn in $([[ $kind == sh ]] && echo "$dir" || winpath "$dir") (a station still in its \
turn then skips its address; none reaches two boards)"
# A turn that a killed script left can be removed by any station user of
# the folder's group, as the stale turn's line says: the script makes it,
# and its file in it, for the group too. As root, with two users of one
# group (nobody, and uid 1234 of nobody's group); the folder is 2775.
if [[ $kind == sh && $(id -u) == 0 ]]; then
    new_station 00163E0000FF
    chgrp -R nogroup "$dir" && chmod 2775 "$dir" && chmod 664 "$dir/MAC.DAT"
    printf '#!/bin/sh\nkill -9 $PPID\n' > "$scratch/killer" && chmod 755 "$scratch/killer"
    (umask 022 && AS="setpriv --reuid=65534 --regid=65534 --clear-groups" sh_station "$dir" \
        "$scratch/killer" > /dev/null 2>&1)
    check "a killed station: turn left" yes "$([[ -d $dir/station.turn ]] && echo yes)"
    setpriv --reuid=1234 --regid=65534 --clear-groups rm -r "$dir/station.turn" 2> /dev/null
    check "a killed station's turn: removed by another user" no \
        "$([[ -e $dir/station.turn ]] && echo yes || echo no)"
elif [[ $kind == sh ]]; then
    echo "note: a killed station's turn removed by another user: needs root, skipped"
fi
mkdir "$scratch/outside"
for planted in link file; do
    new_station 00163E0000FF
    if [[ $planted == link ]]; then ln -s "$scratch/outside/nologin" "$dir/station.turn"; else
        : > "$dir/station.turn"; fi
    STATION_WAIT=2 run_station "$dir" "$tool"
    check "a planted $planted: status" 2 "$status"
    check "a planted $planted: counter" 00163E0000FF "$counter"
    check "a planted $planted: outside" "" "$(ls "$scratch/outside")"
    # Windows sees a link of the host as what it leads to: here nothing.
    if [[ $kind == cmd && $planted == link ]]; then
        expect_line "a planted link" "cannot make station.turn in $(winpath "$dir"): check the \
folder's permissions, and that nothing else there has that name"
    else
        expect_line "a planted $planted" "station.turn in $([[ $kind == sh ]] && echo "$dir" ||
            winpath "$dir") is not a station's folder: remove it"
    fi
done

# A station's run held in its turn (a stalled share; another program's
# write lock on MAC.DAT.lock, where the tool takes its own, stands in),
# while the next station gives up and says what to do, the operator
# removes station.turn, and a third station takes the turn: no address
# reaches two boards, and the first station leaves the third's turn
# alone. Both linger after their runs, the third longer.
if command -v python3 > /dev/null; then
    new_station 00163E000100
    jig "$dir" > /dev/null 2>&1
    mkdir "$dir/boards"
    rm -f "$scratch/held" "$scratch/release"
    python3 -c 'import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, struct.pack("@hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0))
open(sys.argv[2], "w").close()
for _ in range(300):
    if os.path.exists(sys.argv[3]): break
    time.sleep(0.1)' "$dir/MAC.DAT.lock" "$scratch/held" "$scratch/release" &
    locker=$!
    wait_for "$scratch/held"
    LINGER=1 station "$dir" "$linger" > "$scratch/first" 2>&1 &
    first=$!
    wait_for "$dir/station.turn"
    STATION_WAIT=1 run_station "$dir" "$tool"
    check "a stalled turn, the next station: status" 2 "$status"
    check "a stalled turn, the next station: counter" 00163E000101 "$counter"
    rm -r "$dir/station.turn"
    LINGER=4 station "$dir" "$linger" > "$scratch/third" 2>&1 &
    third=$!
    wait_for "$dir/station.turn"
    sleep 1
    : > "$scratch/release"
    sleep 2
    check "a stalled turn: the third station's turn, after the first station's read back" yes \
        "$([[ -d $dir/station.turn ]] && kill -0 "$third" 2> /dev/null && echo yes)"
    wait "$first"
    first_status=$?
    wait "$third"
    third_status=$?
    wait "$locker"
    programmed=$(cat "$scratch/first" "$scratch/third" | tr -d '\r' |
        sed -n 's/^board programmed with \([0-9A-F]*\).*/\1/p')
    check "a stalled turn: addresses on two boards" "" "$(sort <<< "$programmed" | uniq -d)"
    check "a stalled turn: statuses and boards" "$((2 - $(grep -c . <<< "$programmed")))" \
        "$(((first_status != 0) + (third_status != 0)))"
    check "a stalled turn: counter" 00163E000103 "$(cat "$dir/MAC.DAT")"
    check "a stalled turn: left" "MAC.DAT MAC.DAT.lock boards station.log" "$(ls "$dir" | paste -sd ' ')"
else
    echo "skipped: a stalled turn needs python3, to hold a lock"
fi

if [[ $kind == sh ]]; then
    # Turns taken and given back at full speed by another station: a station
    # that looks at station.turn as it goes never takes it for a file. The
    # script's pauses are cut short (a sleep that returns at once), so that
    # it looks often.
    mkdir "$scratch/no-pause"
    printf '#!/bin/sh\n' > "$scratch/no-pause/sleep"
    chmod 755 "$scratch/no-pause/sleep"
    new_station 00163E000000
    mkdir "$dir/boards"
    perl -e 'chdir $ARGV[0]; for (1 .. 3e6) { rmdir "station.turn" if mkdir "station.turn"; }' \
        "$dir" &
    flipper=$! refused=0 runs=0
    while kill -0 "$flipper" 2> /dev/null && ((runs < 200)); do
        PATH=$scratch/no-pause:$PATH station "$dir" "$tool" > "$scratch/output" 2>&1 ||
            { refused=$((refused + 1)) && cp "$scratch/output" "$scratch/refused"; }
        runs=$((runs + 1))
    done
    kill "$flipper" 2> /dev/null
    wait "$flipper"
    check "turns at full speed: refused runs of $runs" 0 "$refused"
    ((refused == 0)) || tail -1 "$scratch/refused"

    # A group's station folder (2775): root, then each member in turn, then
    # root again, each exit 0 with an address of its own.
    if (($(id -u) == 0)) && command -v useradd > /dev/null; then
        group=macinc-st$$ users=(macinc-a$$ macinc-b$$)
        groupadd "$group"
        for u in "${users[@]}"; do useradd -M -N -g "$group" -s /bin/sh "$u"; done
        cleanup_users() { for u in "${users[@]}"; do userdel "$u"; done; groupdel "$group"; }
        trap 'cleanup_users; rm -rf "$scratch"' EXIT
        new_station 00163E0000FF
        chgrp "$group" "$dir" "$dir/MAC.DAT"
        chmod 2775 "$dir"
        chmod 664 "$dir/MAC.DAT"
        mkdir "$dir/boards"
        chmod 777 "$dir/boards"
        n=0
        for who in root "${users[0]}" "${users[1]}" root "${users[1]}"; do
            as=
            [[ $who == root ]] || as="setpriv --reuid=$who --regid=$group --init-groups"
            AS=$as station "$dir" "$tool" > "$scratch/output" 2>&1
            check "group folder, $who: status" 0 "$?"
            n=$((n + 1))
        done
        check "group folder: boards" "$n" "$(ls "$dir/boards" | wc -l)"
        check "group folder: counter" "$(printf '00163E%06X' $((0xFF + n)))" "$(cat "$dir/MAC.DAT")"
        check "group folder: left" "MAC.DAT MAC.DAT.lock boards station.log" "$(ls "$dir" | paste -sd ' ')"
        # A member in a folder it may not write is told so at once.
        new_station 00163E0000FF
        chgrp "$group" "$dir/MAC.DAT"
        chmod 666 "$dir/MAC.DAT"
        AS="setpriv --reuid=${users[0]} --regid=$group --init-groups" run_station "$dir" "$tool"
        check "a folder the station may not write: status" 2 "$status"
        grep -qF "cannot make station.turn in $dir" <<< "$output" ||
            check "a folder the station may not write: output" "cannot make station.turn ..." "$output"
    else
        echo "skipped: the group folder cases need root and useradd"
    fi
else
    # From the unpacked zip: macinc.exe beside the batch is found without
    # MACINC, in a folder with spaces; PROGRAM may be quoted and take
    # arguments; a MACINC that is not found is named.
    kit="$scratch/Program Files/macinc kit"
    mkdir -p "$kit"
    cp "$scratch/macinc.exe" "$source_dir/examples/program-board.cmd" "$kit/"
    printf '@if not "%%1"=="--verify" exit /b 1\r\n@type nul>"%%STATION%%\\boards\\%%2"\r\n' \
        > "$kit/flash tool.cmd"
    new_station 00163E0000FF
    mkdir "$dir/boards"
    STATION=$(winpath "$dir") PROGRAM="\"$(winpath "$kit/flash tool.cmd")\" --verify" \
        "$wine" cmd /c "$(winpath "$kit/program-board.cmd")" > "$scratch/output" 2>&1
    status=$?
    output=$(tr -d '\r' < "$scratch/output")
    check "from the kit: status" 0 "$status"
    check "from the kit: board" 00163E000100 "$(ls "$dir/boards")"
    expect_line "from the kit" "board programmed with 00163E000100"
    new_station 00163E0000FF
    run_station "$dir" "\"$(winpath "$scratch/no such")\macinc.exe\""
    check "MACINC not found: status" $((9009 % 256)) "$status" # as the host sees it
    expect_line "MACINC not found" "macinc.exe was not found: set MACINC to it, in quotes"
fi

# Stations at once on one counter.
station_with_tool() { station "$1" "$tool"; }
stations_at_once "$([[ $kind == sh ]] && echo 25 || echo 10)" \
    "station_with_tool" "station_with_tool" "station_with_tool" "station_with_tool"

((failures == 0)) && echo "all cases passed"
exit $((failures > 0))
