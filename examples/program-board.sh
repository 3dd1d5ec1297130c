#!/bin/sh
# program-board.sh: give the board on the bench the next MAC address.
#
# Copy it to the station and set the three names below (or set them in the
# environment): the folder that holds MAC.DAT, the command that writes an
# address into the board (it gets the twelve digits as its one argument),
# and macinc itself. Run it once per board (sh program-board.sh); it exits
# 0 only when the board got an address of its own.
station=${STATION:-/srv/station}
program=${PROGRAM:-flash-mac}
macinc=${MACINC:-macinc}
# How long a station waits for another one's turn, in seconds.
wait_s=${STATION_WAIT:-60}

cd "$station" || exit 1

# The station lock is the folder station.turn: the station that makes it
# has the turn, across the run and the read back, so that the address read
# back is the one this run produced while other stations run too. Making a
# folder is one step that only one station can win, on a local disk and on
# NFS and SMB shares alike, and Windows stations (program-board.cmd) take
# their turns on the same folder. The folder is removed again however the
# script ends, except when it is killed outright (kill -9, a power cut):
# then the next station waits STATION_WAIT seconds and says what to do.
turn=
give_back() {
    [ -n "$turn" ] && rmdir station.turn
    turn=
}
trap give_back EXIT
trap 'give_back; exit 129' HUP
trap 'give_back; exit 130' INT
trap 'give_back; exit 143' TERM
waited=0
while ! made=$(LC_ALL=C mkdir station.turn 2>&1); do
    case $made in
    *"File exists"*) ;;
    *)
        echo "cannot make station.turn in $station ($made): check the folder's permissions" >&2
        exit 2
        ;;
    esac
    # Never anything but the empty folder a station made: a link or a file
    # of that name is somebody else's, and left alone. One look (ls -ld, which
    # does not follow a link) tells what stands there: two tests in a row
    # could see the folder before and nothing after, as another station gives
    # its turn back, and take a folder for a file.
    kind=$(LC_ALL=C ls -ld station.turn 2> /dev/null | cut -c 1)
    case $kind in
    d | "") ;;
    *)
        echo "station.turn in $station is not a station's folder: remove it" >&2
        exit 2
        ;;
    esac
    if [ "$waited" -ge "$wait_s" ]; then
        echo "station.turn has stood for $waited s: if no station is at this counter now," \
            "remove the folder station.turn in $station" >&2
        exit 2
    fi
    [ "$waited" -eq 0 ] && echo "waiting for another station's turn on station.turn" >&2
    sleep 1
    waited=$((waited + 1))
done
turn=1
"$macinc"
status=$?
addr=
[ "$status" -eq 0 ] && addr=$(head -c 12 MAC.DAT)
give_back

case $status in
0) ;;
65) echo "MAC.DAT holds no clean address: fix it by hand" >&2 ;;
66) echo "MAC.DAT is missing or cannot be read: check the folder" >&2 ;;
69) echo "block used up: stop the line" >&2 ;;
71) echo "the counter's lock could not be taken: try again" >&2 ;;
73) echo "MAC.DAT cannot be replaced: check its permissions and links" >&2 ;;
74) echo "MAC.DAT could not be read: check the disk or the share" >&2 ;;
255) echo "the address is not known to be on disk; it is skipped: run again" >&2 ;;
*) echo "macinc ended with status $status: stop and look" >&2 ;;
esac
[ "$status" -eq 0 ] || exit "$status"

# Twelve hex digits, or nothing reaches the board.
case $addr in
[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]) ;;
*)
    echo "MAC.DAT did not read back as an address: board not programmed" >&2
    exit 1
    ;;
esac

if ! "$program" "$addr"; then
    echo "programming failed: address $addr is skipped, board not programmed" >&2
    exit 1
fi
echo "board programmed with $addr"
