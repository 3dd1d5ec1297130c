#!/usr/bin/env bash
# Overlapping runs on a real disk file system: N loops of macinc side by
# side on one counter, beside two probes that do a run's durable work under
# one fcntl lock: (a) rewrite the counter in place, one fdatasync; (b) a
# temporary file fsynced and renamed over the counter, the directory
# fsynced after the lock. Each probe runs both as a loop inside one process
# and as one process per run, so the table separates the cost of starting
# a process from the tool's own work. Several builds given are measured in
# turn, for a fair comparison. Every program's runs are checked against the
# counter's step.
#
#   bash bench/overlap.sh DIR [path/to/macinc ...]   (LOOPS="1 4 16" DURATION=4 ROUNDS=3)
#
# DIR is a directory on the file system to measure; the runs go into a new
# directory inside it, which is removed afterwards. For an ext4 image, as root:
#
#   truncate -s 512M /tmp/bench.img && mkfs.ext4 -q /tmp/bench.img
#   mkdir -p /tmp/bench && mount -o loop /tmp/bench.img /tmp/bench
#   bash bench/overlap.sh /tmp/bench build/macinc
#   umount /tmp/bench && rm /tmp/bench.img
#
# Columns: loops, program, runs per second (best round), then that rate
# divided by the rate of each probe (a-proc, b-proc: in one process;
# a-spawn, b-spawn: one process per run).
set -euo pipefail

dir=$(realpath "$1")
shift
tools=("${@:-build/macinc}")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
station=$(mktemp -d "$dir/macinc-overlap.XXXXXX")
trap 'rm -rf "$work" "$station"' EXIT

# Linked like macinc, against libc alone, so the spawned probes start as cheaply.
c++ -std=c++20 -O2 -static-libstdc++ -static-libgcc -o "$work/overlap" "$here/overlap.cpp"
printf '%-5s %-28s %7s   %7s %7s %7s %7s\n' loops program runs/s a-proc b-proc a-spawn b-spawn
for loops in ${LOOPS:-1 4 16}; do
    rm -rf "${station:?}"/*
    "$work/overlap" "$station" "$loops" "${DURATION:-4}" "${ROUNDS:-3}" "${tools[@]}" |
        awk '{ printf "%-5s %-28s %7s  ", $1, $2, $3; for (i = 4; i <= NF; i++)
               printf " %7s", $i; print "" }'
done
echo "($(findmnt -no FSTYPE,SOURCE,OPTIONS -T "$dir" | tr -s ' '); ${DURATION:-4} s a round," \
    "in turn, best of ${ROUNDS:-3} rounds)"
