#!/bin/sh
# program-board.sh: give the board on the bench the next MAC address.
#
# Copy it to the station and set the three names below (or set them in the
# environment): the folder that holds MAC.DAT, the command that writes an
# address into the board (it gets the twelve digits as its one argument),
# and macinc itself. Run it once per board; it exits 0 only when the board
# got an address of its own.
station=${STATION:-/srv/station}
program=${PROGRAM:-flash-mac}
macinc=${MACINC:-macinc}

cd "$station" || exit 1

# station.lock is the stations' own lock, held across the run and the read,
# so that the address read back is the one this run produced while other
# stations run too. Every station on this counter must use the same lock.
exec 9>> station.lock || exit 1
flock 9 || exit 1
"$macinc"
status=$?
addr=
[ "$status" -eq 0 ] && addr=$(head -c 12 MAC.DAT)
flock -u 9
exec 9>&-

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
