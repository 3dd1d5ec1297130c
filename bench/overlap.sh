#!/usr/bin/env bash
# Overlapping runs on a real disk file system: N loops of macinc side by
# side on one counter, beside a probe that makes one durable 12-byte write
# per process (open, write, fsync, close), the floor for a durable run.
# Every run syncs twice (the new file and the directory), so the figures
# show what the syncs cost and how much of them overlapping runs share.
# Several builds given are measured in turn, for a fair comparison.
#
#   bash bench/overlap.sh DIR [path/to/macinc ...]   (LOOPS="1 8" DURATION=5 ROUNDS=3)
#
# DIR is a directory on the file system to measure, such as an ext4 image
# mounted with -o loop; the runs go into a new directory inside it, which
# is removed afterwards.
set -euo pipefail

dir=$(realpath "$1")
shift
tools=("${@:-build/macinc}")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
station=$(mktemp -d "$dir/macinc-overlap.XXXXXX")
trap 'rm -rf "$work" "$station"' EXIT

c++ -O2 -o "$work/overlap" "$here/overlap.cpp"
printf '%-6s %-44s %8s %9s\n' loops program "runs/s" "of probe"
for loops in ${LOOPS:-1 8}; do
    rm -rf "${station:?}"/*
    "$work/overlap" "$station" "$loops" "${DURATION:-5}" "${ROUNDS:-3}" "${tools[@]}" |
        awk '{ printf "%-6s %-44s %8s %9s\n", $1, $2, $3, $4 }'
done
echo "($(findmnt -no FSTYPE,SOURCE -T "$dir" | tr -s ' '); ${DURATION:-5} s a round, in turn," \
    "best of ${ROUNDS:-3} rounds; every run's step of the counter checked)"
