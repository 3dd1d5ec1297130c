#!/bin/sh
# program-board.sh: give the board on the bench the next MAC address.
#
# Copy it to the station and set the three names below (or set them in the
# environment): the folder that holds MAC.DAT, the command that writes an
# address into the board (it gets the twelve digits as its one argument),
# and macinc itself. Run it once per board (sh program-board.sh); it exits
# 0 only when the board got an address of its own. Each try leaves a line
# in the board log station.log beside MAC.DAT.
station=${STATION:-/srv/station}
program=${PROGRAM:-flash-mac}
macinc=${MACINC:-macinc}
# How long a station waits for another one's turn, in seconds.
wait_s=${STATION_WAIT:-60}
# Below how many addresses left before MAC.DAT.last each board's line
# says how many.
warn=${STATION_WARN:-100}

whole_number() { # name, value
    case $2 in
    "" | *[!0-9]* | ??????????*)
        echo "$1 is not a whole number: $2" >&2
        exit 2
        ;;
    esac
}
whole_number STATION_WAIT "$wait_s"
whole_number STATION_WARN "$warn"

cd "$station" || exit 1

# A programmer that cannot be started would cost an address per board.
if ! command -v "$program" > /dev/null 2>&1; then
    echo "PROGRAM cannot be started: $program: set PROGRAM to the command that programs a board" >&2
    exit 2
fi

host=$(uname -n)
user=$(id -un 2> /dev/null || echo "${LOGNAME:-unknown}")
# Names for the log's fields and the holder's file: one word each.
host=$(printf %s "$host" | tr -c 'A-Za-z0-9._-' _)
user=$(printf %s "$user" | tr -c 'A-Za-z0-9._-' _)

# The station lock is the folder station.turn: the station that makes it
# has the turn. Making a folder is one step that only one station can win,
# on a local disk and on NFS and SMB shares alike, and Windows stations
# (program-board.cmd) take their turns on the same folder. The station
# puts a file named for itself in it (host, process, a random number) and
# removes the folder only while that file is still there, so that a turn
# removed by hand and taken by another station stays that station's. The
# folder is removed again however the script ends, except when it is
# killed outright (kill -9, a power cut): then the next station waits
# STATION_WAIT seconds and says what to do.
unique=$(od -An -N4 -tx4 /dev/urandom 2> /dev/null | tr -dc 0-9a-f)
holder=$host.$$.${unique:-$(date +%s)}
turn=
give_back() {
    # Not rm -f, which succeeds where the file is gone. rm asks nothing of
    # a standard input that is no terminal.
    # shellcheck disable=SC2217
    [ -n "$turn" ] && rm "station.turn/$holder" < /dev/null 2> /dev/null && rmdir station.turn
    turn=
}
trap give_back EXIT
trap 'give_back; exit 129' HUP
trap 'give_back; exit 130' INT
trap 'give_back; exit 143' TERM
take_turn() {
    waited=0
    # Made for the folder's group too, so that any station user may remove
    # one that a killed script left.
    while ! made=$(umask 002 && LC_ALL=C mkdir station.turn 2>&1); do
        case $made in
        *"File exists"*) ;;
        *)
            echo "cannot make station.turn in $station ($made): check the folder's permissions" >&2
            return 2
            ;;
        esac
        # Never anything but a folder a station made: a link or a file of
        # that name is somebody else's, and left alone. One look (ls -ld,
        # which does not follow a link) tells what stands there: two tests
        # in a row could see the folder before and nothing after, as
        # another station gives its turn back, and take a folder for a file.
        kind=$(LC_ALL=C ls -ld station.turn 2> /dev/null | cut -c 1)
        case $kind in
        d | "") ;;
        *)
            echo "station.turn in $station is not a station's folder: remove it" >&2
            return 2
            ;;
        esac
        if [ "$waited" -ge "$wait_s" ]; then
            echo "station.turn has stood for $waited s: if the station named in it is stuck," \
                "remove the folder station.turn in $station (a station still in its turn" \
                "then skips its address; none reaches two boards)" >&2
            return 2
        fi
        [ "$waited" -eq 0 ] && echo "waiting for another station's turn on station.turn" >&2
        sleep 1
        waited=$((waited + 1))
    done
    if ! (umask 002 && printf '%s %s %s\r\n' "$host" "$user" "$$" > "station.turn/$holder"); then
        rmdir station.turn
        echo "cannot write in station.turn in $station: check the folder's permissions" >&2
        return 2
    fi
    turn=1
}

# The address in a counter file as the tool reads it: carriage returns
# dropped, a UTF-8 byte-order mark at the start skipped, the text ended
# by Ctrl-Z, the first word's first twelve characters, upper case; or
# nothing, where they are not twelve hex digits.
mark=$(printf '\357\273\277') ctrl_z=$(printf '\032') blanks=$(printf ' \t\n\v\f')
address_in() { # file
    text=$(head -c 4096 "$1" 2> /dev/null)
    text=$(printf %s "${text#"$mark"}" | tr -d '\r')
    text=${text%%"$ctrl_z"*}
    set -f
    IFS=$blanks
    set -- $text
    unset IFS
    word=$(printf %.12s "${1-}" | tr a-f A-F)
    case $word in
    [0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F])
        echo "$word"
        ;;
    esac
}
# The address after another, FFFFFFFFFFFF wrapping to 000000000000.
plus_one() { printf %012X $(((0x$1 + 1) & 0xFFFFFFFFFFFF)); }

# One line per try in station.log, under the turn: the time (ISO 8601,
# local with its offset), host, user, the address or "-", the outcome
# (programmed, skipped, status-N) and why. DOS text, as program-board.cmd
# writes it.
log() { # address, outcome, why
    now=$(date +%Y-%m-%dT%H:%M:%S%z)
    line="${now%??}:${now#"${now%??}"} $host $user $1 $2${3:+ $3}"
    if take_turn; then
        (umask 002 && printf '%s\r\n' "$line" >> station.log) 2> /dev/null ||
            echo "cannot add to the board log station.log in $station: $line" >&2
        give_back
    else
        echo "board log not written: $line" >&2
    fi
}

# The turn covers the reads of MAC.DAT before and after the run. The
# counter only ever moves on by one per run, so if it moved by exactly one
# between them, that move was this station's own run, whatever else runs
# macinc on the counter (another station whose turn was removed by hand, a
# jig); else the address read back may be another run's, and is skipped.
take_turn || exit 2
before=$(address_in MAC.DAT)
"$macinc"
status=$?
addr='' left=''
if [ "$status" -eq 0 ]; then
    addr=$(address_in MAC.DAT)
    last=$(address_in MAC.DAT.last)
    [ -n "$addr" ] && [ -n "$last" ] && left=$((0x$last - 0x$addr))
fi
give_back

case $status in
0) ;;
65) why="MAC.DAT holds no clean address: fix it by hand" ;;
66) why="MAC.DAT is missing or cannot be read: check the folder" ;;
69) why="block used up: stop the line" ;;
71) why="the counter's lock could not be taken: try again" ;;
73) why="macinc refused the counter as it stands, as its line above says: fix that first" ;;
74) why="MAC.DAT could not be read: check the disk or the share" ;;
255) why="the address is not known to be on disk; it is skipped: run again" ;;
*) why="macinc ended with status $status: stop and look" ;;
esac
if [ "$status" -ne 0 ]; then
    echo "$why" >&2
    log - "status-$status" "$why"
    exit "$status"
fi

if [ -z "$addr" ]; then
    echo "MAC.DAT did not read back as an address: board not programmed" >&2
    log - skipped "MAC.DAT did not read back as an address"
    exit 1
fi
if [ -z "$before" ] || [ "$addr" != "$(plus_one "$before")" ]; then
    why="another run came in between: MAC.DAT went from ${before:-what was not an address} to $addr"
    echo "$why; this run's address is skipped, board not programmed" >&2
    log - skipped "$why"
    exit 1
fi

if ! "$program" "$addr"; then
    echo "programming failed: address $addr is skipped, board not programmed" >&2
    log "$addr" skipped "programming failed"
    exit 1
fi
if [ -n "$left" ] && [ "$left" -ge 0 ] && [ "$left" -lt "$warn" ]; then
    echo "board programmed with $addr; addresses left in the block: $left"
else
    echo "board programmed with $addr"
fi
log "$addr" programmed
exit 0
