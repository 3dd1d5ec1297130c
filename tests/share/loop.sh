#!/bin/bash
# loop.sh DIR N TAG LOG [TIMEOUT_S] [BIN]: N runs of the tool in DIR, one after the other; one line per run
# in LOG: "TAG i exit_code milliseconds stderr". A run still going after TIMEOUT_S (default 60) is ended
# (exit 124/137) and counted as hanging. Stops early when the file $STOPFILE exists.
# With KILL_MS set, each run gets SIGKILL after a random 0..KILL_MS-1 ms (exit 137 when it hit).
# With ADDRS set (and no KILL_MS), each run is traced (strace, its writes only) and LOG.addr gets
# "TAG i exit_code ADDRESS", ADDRESS the twelve digits it wrote into its new counter (- where none).
cd "$1" || { echo "$3 cannot cd $1" >> "$4"; exit 1; }
n=$2 tag=$3 log=$4 to=${5:-60} bin=${6:-/usr/local/bin/macinc}
err=$(mktemp) trace=$(mktemp)
traced=()
[ -n "${ADDRS:-}" ] && traced=(strace -f -qq --seccomp-bpf -e trace=write -e signal=none -o "$trace")
for ((i = 0; i < n; i++)); do
  t0=${EPOCHREALTIME/./}
  : > "$trace"
  if [ -n "${KILL_MS:-}" ]; then
    "$bin" 2>"$err" >/dev/null &
    pid=$! # the tool itself, not a timeout(1) around it: the kill is what ends a run here
    ms=$((RANDOM % KILL_MS))
    sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
    kill -KILL "$pid" 2>/dev/null
    { wait "$pid"; } 2> /dev/null # no "Killed" notice from the shell
  else
    timeout -k 5 "$to" "${traced[@]}" "$bin" 2>"$err" >/dev/null
  fi
  rc=$?
  if [ -n "${ADDRS:-}" ]; then
    addr=$(grep -o 'write([0-9]*, "[0-9A-Fa-f]\{12\}' "$trace" | tail -1 | grep -o '[0-9A-Fa-f]\{12\}$')
    echo "$tag $i $rc ${addr:--}" >> "$log.addr"
  fi
  t1=${EPOCHREALTIME/./}
  msg=$(cat "$err")
  printf '%s %d %d %d %s\n' "$tag" "$i" "$rc" $(((t1 - t0) / 1000)) "${msg//$'\n'/ | }" >> "$log"
  [ -n "${STOPFILE:-}" ] && [ -e "$STOPFILE" ] && break
done
rm -f "$err" "$trace"
exit 0
