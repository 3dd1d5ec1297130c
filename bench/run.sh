#!/usr/bin/env bash
# Measures what one macinc run costs beside starting /bin/true: mean wall
# time over many runs, instructions under callgrind, and the system calls
# that strace -c counts. A flock plus shell rewrite of the counter is timed
# too, for comparison, and macinc once more on a counter with the end of
# its block set in MAC.DAT.last. Runs on
# tmpfs, where a sync costs nothing, so the figures show the start-up and
# work of a run.
#
#   bash bench/run.sh [path/to/macinc]      (RUNS=1000 ROUNDS=10 by default)
set -euo pipefail

tool=$(realpath "${1:-build/macinc}")
runs=${RUNS:-1000}
rounds=${ROUNDS:-10}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d /dev/shm/macinc-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

c++ -O2 -o "$work/spawn" "$here/spawn.cpp"
cat > "$work/shell-inc" <<'SH'
#!/bin/sh
# The counter advanced with flock(1) and the shell's own arithmetic.
exec flock MAC.DAT sh -c 'read -r a < MAC.DAT
printf "%012X" $(( (0x$a + 1) & 0xFFFFFFFFFFFF )) > MAC.DAT.new && mv MAC.DAT.new MAC.DAT'
SH
chmod +x "$work/shell-inc"
printf '000000000000' > "$work/MAC.DAT"
mkdir "$work/block"
printf '000000000000' > "$work/block/MAC.DAT"
printf 'FFFFFFFFFFFF' > "$work/block/MAC.DAT.last"
cd "$work"

# The programs are started in turn within each round, and the best round
# of each counts, so that a busy moment of the machine spoils no figure.
# The shell's rewrite, three programs and a rename of the counter each
# time, gets a loop of its own: taken in turn with the tool on one counter,
# it slowed the tool's run after it by a tenth.
for ((r = 0; r < rounds; r++)); do
    { "$work/spawn" "$runs" /bin/true "$tool" && "$work/spawn" "$runs" "$work/shell-inc" &&
        (cd block && "$work/spawn" "$runs" "$tool"); } | paste -sd ' '
done > "$work/rounds"
best() { awk -v c="$1" 'NR == 1 || $c < m { m = $c } END { print m }' "$work/rounds"; }
t_true=$(best 1)
t_tool=$(best 2)
t_shell=$(best 3)
t_block=$(best 4)

instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
# The system calls of one run, as strace -c counts them, the loader's among
# them (what /bin/true makes is about all of those).
syscalls() {
    strace -c -o "$work/strace" "$@" > /dev/null 2>&1 &&
        awk '$NF == "total" { print $4 }' "$work/strace"
}
if command -v strace > /dev/null; then
    s_true=$(syscalls /bin/true)
    s_tool=$(syscalls "$tool")
    s_block=$(cd block && syscalls "$tool")
else
    s_true=- s_tool=- s_block=-
fi

if command -v valgrind > /dev/null; then
    i_true=$(instructions /bin/true)
    i_tool=$(instructions "$tool")
    i_block=$(cd block && instructions "$tool")
else
    i_true=0 i_tool=0 i_block=0
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
row() { printf '%-22s %12s %10s %14s %10s %14s\n' "$@"; }
row command "wall us/run" ratio instructions ratio "system calls"
row /bin/true "$t_true" 1.00 "$i_true" 1.00 "$s_true"
row macinc "$t_tool" "$(ratio "$t_tool" "$t_true")" "$i_tool" "$(ratio "$i_tool" "$i_true")" \
    "$s_tool"
row "macinc, with .last" "$t_block" "$(ratio "$t_block" "$t_true")" "$i_block" \
    "$(ratio "$i_block" "$i_true")" "$s_block"
row "flock + sh rewrite" "$t_shell" "$(ratio "$t_shell" "$t_true")" - - -
echo "($runs runs of each a round, in turn, best of $rounds rounds; counter ended at $(cat MAC.DAT))"
