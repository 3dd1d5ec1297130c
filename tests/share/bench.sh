#!/bin/bash
# The share benchmark, run inside the guest (bash tests/share/run.sh --bench): per protocol, BENCH_RUNS
# runs (20) on one station, then as many on each of two stations at once, on a fresh counter each.
# Reports runs per second (under software emulation: compare protocols and builds, not machines) and
# the client's calls per run, which do not depend on the emulation: NFS calls from nfsstat -c (the
# NFSv3 lock calls go through lockd and are not among them), SMB requests from /proc/fs/cifs/Stats.
# The table goes to /io/results/bench.txt.
source /io/lab.sh
[ -f /io/lab.env ] && source /io/lab.env
R=/io/results
echo booted > $R/booted
setup > $R/setup.log 2>&1
install -m 755 /io/macinc /usr/local/bin/macinc
N=${BENCH_RUNS:-20}
SMB=vers=3.1.1

# calls nfs|smb: the calls that the stations' clients have made so far. Both counts are the
# guest's, of every station at once (the NFS client's counts are one for all network namespaces,
# whichever station asks), and only the stations measured have a mount.
calls() {
  if [ "$1" = nfs ]; then
    cl c1 nfsstat -c -l | awk '$4 == "total:" { s += $5 } END { print s + 0 }'
  else
    awk '/^SMBs:/ { s += $2 } END { print s + 0 }' /proc/fs/cifs/Stats
  fi
}
# ops nfs|smb: the calls so far, as calls does, one "version kind count" line per kind of call.
# SMB: each connection's table of requests by command in /proc/fs/cifs/Stats ("  5  46  81  1  7":
# command, number, times), not the shares' lines by name, where "TreeConnects" also counts the
# lease breaks that the client acknowledged.
ops() {
  if [ "$1" = nfs ]; then
    cl c1 nfsstat -c -l | awk '$4 != "total:" && NF == 5 { sub(":", "", $4); print $2, $4, $5 }'
  else
    awk 'BEGIN { split("negotiate session_setup logoff tree_connect tree_disconnect create close flush read " \
                       "write lock ioctl cancel echo query_directory change_notify query_info set_info " \
                       "lease_break_ack", name, " ") }
      /^ +[0-9]+\t/ { n[name[$1 + 1]] += $2 }
      END { for (k in n) print "smb", k, n[k] }' /proc/fs/cifs/Stats
  fi
}
# measure LABEL KIND STATIONS...: N runs per station, side by side; one table row, and a line of
# the calls per run by kind.
measure() {
  local label=$1 kind=$2 name=bench-$1-$(($# - 2)) c before after t0 t1 ok runs
  shift 2
  newdir "$name"
  before=$(calls "$kind")
  ops "$kind" > "$R/$name.ops-before"
  t0=${EPOCHREALTIME/./}
  for c; do cl "$c" /io/loop.sh "/mnt/$kind/$name" "$N" "$c" "$R/$name.log" 120 & done
  wait
  t1=${EPOCHREALTIME/./}
  after=$(calls "$kind")
  ops "$kind" > "$R/$name.ops-after"
  runs=$(wc -l < "$R/$name.log")
  ok=$(awk '$3 == 0' "$R/$name.log" | wc -l)
  awk -v p="$label" -v s=$# -v r="$runs" -v ok="$ok" -v us=$((t1 - t0)) -v c=$((after - before)) \
    'BEGIN { printf "%-8s %8d %5d %6d %8.1f %7.2f %10.1f\n", p, s, r, ok, us / 1e6, r / (us / 1e6), c / r }'
  awk -v p="$label" -v s=$# -v r="$runs" 'NR == FNR { b[$1 $2] = $3; next }
    $3 > b[$1 $2] { l = l sprintf(" %s %.1f", $2, ($3 - b[$1 $2]) / r) }
    END { print p " calls per run, " s " station(s), by kind:" l }' "$R/$name.ops-before" "$R/$name.ops-after" >> $R/ops.txt
}
{
  echo "$(tail -1 $R/setup.log)"
  printf '%-8s %8s %5s %6s %8s %7s %10s\n' protocol stations runs exit0 seconds runs/s calls/run
  for p in nfs:vers=3:NFSv3 nfs:vers=4.2:NFSv4.2 smb:$SMB:SMB3.1.1; do
    IFS=: read -r kind opts label <<< "$p"
    mnt c1 "$kind" "$opts" || continue
    # One run first: the first NFSv3 lock waits out the server's grace period.
    newdir "warm-$label" && cl c1 bash -c "cd /mnt/$kind/warm-$label && /usr/local/bin/macinc"
    measure "$label" "$kind" c1
    mnt c2 "$kind" "$opts" || continue
    measure "$label" "$kind" c1 c2
    umnt c1 "$kind"
    umnt c2 "$kind"
  done
  cat $R/ops.txt
} > $R/bench.txt 2>&1
echo finished > $R/end
