#!/bin/bash
# The share cases, run inside the guest (tests/share/run.sh boots it with this script). Each case is a
# fresh counter folder /srv/share/NAME on the server's disk, reached by stations c1..c4 through their own
# NFS or SMB mounts; each writes one verdict line to /io/results/cases.txt:
#   PASS|FAIL NAME: RUNS runs, exits CODE:COUNT..., advance N[, notes][; reasons]
# and its run logs (loop.sh lines), straces and stderr under /io/results/NAME/.
# A case in a loop passes when every run exits 0, the counter advanced by exactly the number of runs
# and the folder holds nothing but MAC.DAT and MAC.DAT.lock. Kill, restart and cut-off cases pass
# when the counter is a clean address that advanced at least once per exit-0 run: fewer means an
# address went out twice.
# NFSv3 runs two stations at most: with more, the kernel's NFSv3 lock client of one guest lets two
# stations hold one lock at once even without the tool (its waiting locks are shared by all network
# namespaces), so four NFSv3 stations would test the guest, not the tool.
# /io/lab.env may set CASES (the groups to run, default all: b a c d h e f g r p s q), RUNS (per station in a
# loop), BIN.
source /io/lab.sh
[ -f /io/lab.env ] && source /io/lab.env
R=/io/results
echo "booted at $(cut -d' ' -f1 /proc/uptime) s" > $R/booted
setup > $R/setup.log 2>&1
cat $R/setup.log
install -m 755 /io/macinc /usr/local/bin/macinc
BIN=${BIN:-/usr/local/bin/macinc}
RUNS=${RUNS:-30}
CASES=${CASES:-b a c d h e f g r p s q}
SMB=vers=3.1.1

# A station is named STATION:nfs|smb:MOUNT_OPTIONS, e.g. c1:nfs:vers=3.
mount_all() {
  local s c k o
  for s; do IFS=: read -r c k o <<< "$s"; mnt "$c" "$k" "$o" || return 1; done
}
umount_all() {
  local s c k o
  for s; do IFS=: read -r c k o <<< "$s"; umnt "$c" "$k"; done
}
# loops NAME N STATION...: one loop of N runs per station on the counter NAME, side by side, in the
# background; their pids in LOOPS. TO is each run's timeout.
loops() {
  local name=$1 n=$2 s c k o
  shift 2
  LOOPS=()
  for s; do
    IFS=: read -r c k o <<< "$s"
    cl "$c" /io/loop.sh "/mnt/$k/$name" "$n" "$c" "$R/$name/$c.log" "${TO:-60}" "$BIN" &
    LOOPS+=($!)
  done
}
# begin NAME STATION...: mounts the stations and makes the case's counter and log folder.
begin() {
  local name=$1
  shift
  mkdir -p "$R/$name"
  newdir "$name"
  mount_all "$@" || { verdict "$name" "FAIL $name: mount failed"; return 1; }
  for s; do IFS=: read -r c k o <<< "$s"; echo "$c $k $(mopts "$c" "$k")"; done > "$R/$name/mounts"
}
verdict() { echo "$2" | tee -a $R/cases.txt; }

# judge NAME exact|atleast|addresses [NOTE [REASON]]: the verdict on the counter NAME from its logs;
# addresses is atleast without the counter's advance, for a counter that was set back on purpose.
judge() {
  local name=$1 mode=$2 note=${3:-} d=/srv/share/$1 why=() runs ok hist msgs content adv=none extras temps
  [ -n "${4:-}" ] && why+=("$4")
  local logs=("$R/$name"/*.log)
  runs=$(cat "${logs[@]}" | wc -l)
  ok=$(awk '$3 == 0' "${logs[@]}" | wc -l)
  hist=$(awk '{ h[$3]++ } END { for (k in h) printf "%s%s:%d", (n++ ? " " : ""), k, h[k] }' "${logs[@]}")
  msgs=$(cut -d' ' -f5- "${logs[@]}" | sed '/^$/d' | cut -c1-150 | sort | uniq -c | sort -rn | head -3 |
    sed 's/^ *//' | paste -sd '|')
  if [ ! -e "$d/MAC.DAT" ]; then
    why+=("counter lost: no MAC.DAT")
  else
    content=$(cat "$d/MAC.DAT")
    if [[ $content =~ ^[0-9A-Fa-f]{12}$'\r'?$ ]]; then
      adv=$((0x${content:0:12} - 0x$START))
    else
      why+=("counter not a clean address: $(printf %q "$content")")
    fi
  fi
  extras=$(ls -A "$d" | grep -vxE 'MAC\.DAT|MAC\.DAT\.lock')
  temps=$(grep -cE '^MAC\.DAT\.macinc-[A-Za-z0-9]{6}\.tmp$' <<< "$extras")
  if [ "$mode" != addresses ] && [ "$adv" != none ] && ((adv < ok)); then
    why+=("$((ok - adv)) address(es) out twice: advance $adv < $ok exit-0 runs")
  fi
  # Where each run's address was logged (ADDRS), also an address twice that a run which did not
  # exit 0 but advanced the counter would hide from the count above.
  local twice
  if compgen -G "$R/$name/*.addr" > /dev/null; then
    twice=$(awk '$3 == 0 && $4 != "-" { print $4 }' "$R/$name"/*.addr | sort | uniq -d | paste -sd ' ')
    [ -z "$twice" ] || why+=("handed out twice: $twice")
    local unlogged
    unlogged=$(awk '$3 == 0 && $4 == "-"' "$R/$name"/*.addr | wc -l)
    ((unlogged == 0)) || why+=("$unlogged exit-0 run(s) without a logged address")
    note+=", addresses logged"
  fi
  if [ "$mode" = exact ]; then
    ((ok == runs)) || why+=("$((runs - ok)) of $runs runs did not exit 0")
    if [ "$adv" != none ] && ((adv > ok)); then why+=("advance $adv > $ok exit-0 runs"); fi
    [ -z "$extras" ] || why+=("left in the folder: $(echo $extras | cut -c1-120)")
  else
    ((ok > 0)) || why+=("no run exited 0")
    note+=", $temps temporary file(s) left$([ -n "$extras" ] && echo ": $(echo $extras | cut -c1-80)")"
  fi
  # A run that failed, not killed, without a line on stderr.
  local silent
  silent=$(awk '$3 != 0 && $3 != 137 && NF == 4' "${logs[@]}" | wc -l)
  ((silent == 0)) || note+=", $silent failed without a message"
  local line="$name: $runs runs, exits $hist, advance $adv$note"
  [ -n "$msgs" ] && line+=" [stderr: $msgs]"
  if ((${#why[@]})); then
    verdict "$name" "FAIL $line; $(IFS=';'; echo "${why[*]}")"
  else
    verdict "$name" "PASS $line"
  fi
}

# case_loop NAME N STATION...: the stations loop N runs each; exact.
case_loop() {
  local name=$1 n=$2
  shift 2
  begin "$name" "$@" || return
  loops "$name" "$n" "$@"
  wait "${LOOPS[@]}"
  judge "$name" exact
  umount_all "$@"
}

# case_kill NAME STATION...: the stations loop while each run is SIGKILLed after a random 0-499 ms.
case_kill() {
  local name=$1
  shift
  begin "$name" "$@" || return
  KILL_MS=500 loops "$name" "$RUNS" "$@"
  wait "${LOOPS[@]}"
  judge "$name" atleast ", $(cat "$R/$name"/*.log | awk '$3 == 137' | wc -l) killed"
  umount_all "$@"
}

# after_runs NAME N: waits until the stations have made N runs on the counter NAME, or their
# loops have ended.
after_runs() {
  local p
  while (($(cat "$R/$1"/*.log 2> /dev/null | wc -l) < $2)); do
    for p in "${LOOPS[@]}"; do kill -0 "$p" 2> /dev/null && break; done || return
    sleep 0.2
  done
}
# case_restart NAME SERVICE COUNT STATION...: the stations loop while SERVICE is restarted COUNT times,
# evenly spread over the runs. An NFS restart costs a grace period, a samba restart a few seconds.
case_restart() {
  local name=$1 service=$2 count=$3 total=$((RUNS * ($# - 3))) k
  shift 3
  begin "$name" "$@" || return
  TO=120 loops "$name" "$RUNS" "$@"
  for ((k = 1; k <= count; k++)); do
    after_runs "$name" $((total * k / (count + 1)))
    systemctl restart "$service"
  done
  wait "${LOOPS[@]}"
  judge "$name" atleast ", $service restarted $count times"
  umount_all "$@"
}

# within_30s COMMAND...: runs COMMAND every 0.1 s until it succeeds, for 30 s at most.
within_30s() {
  local i
  for ((i = 0; i < 300; i++)); do
    "$@" && return
    sleep 0.1
  done
}

# had_lock_while_cut NAME T_CUT T_UP: whether c2's first run on the counter NAME exited 0 before the
# link came back (times in microseconds): then it had the lock while c1 was cut off.
had_lock_while_cut() {
  local first
  first=$(awk '$2 == 0 { print $3, $4 }' "$R/$1/c2.log")
  [ "${first%% *}" = 0 ] && (($2 / 1000 + ${first##* } < $3 / 1000))
}

# cut_while_held NAME INJECT PAUSE READY...: on NFSv4.2, c1 runs under strace with INJECT, which
# stalls it while it holds the lock; once the command READY holds, and PAUSE seconds later, c1 is cut
# off the network for 3 leases while c2 loops N2 runs (5), and the link comes back. Leaves c1's exit
# status in RC, its message in MSG (also in c1.log, as a loop's line) and whether c2 had the lock
# while c1 was cut off in HAD_LOCK (yes or no).
cut_while_held() {
  local name=$1 inject=$2 pause=$3 cut=$((3 * LEASE)) t0 t1 t_cut t_up c1
  shift 3
  t0=${EPOCHREALTIME/./}
  cl c1 bash -c "cd /mnt/nfs/$name && exec timeout -k 5 $((cut + 120)) strace -f -tt -o $R/$name/c1.strace $inject $BIN" \
    2> "$R/$name/c1.err" &
  c1=$!
  within_30s "$@" > /dev/null
  sleep "$pause"
  ip -n c1 link set e0 down
  t_cut=${EPOCHREALTIME/./}
  TO=$((cut + 120)) loops "$name" "${N2:-5}" c2:nfs:vers=4.2
  sleep "$cut"
  ip -n c1 link set e0 up
  t_up=${EPOCHREALTIME/./}
  wait "$c1"
  RC=$? t1=${EPOCHREALTIME/./}
  wait "${LOOPS[@]}"
  MSG=$(grep -v '^strace:' "$R/$name/c1.err" | paste -sd '|')
  echo "c1 0 $RC $(((t1 - t0) / 1000)) $MSG" > "$R/$name/c1.log"
  HAD_LOCK=no
  had_lock_while_cut "$name" "$t_cut" "$t_up" && HAD_LOCK=yes
  return 0
}

# case_cut NAME WHERE: on NFSv4.2, c1 takes the lock, stalls (strace) at WHERE while it holds it, and
# is cut off the network for 3 leases; c2 runs meanwhile. Once c2 has had the lock, c1's lock is
# lost, and c1 must not exit 0 for the address it read: 255 with a message.
case_cut() {
  local name=$1 where=$2 inject cut=$((3 * LEASE)) stall
  stall=$(((cut - 5) * 1000000)) # c1 goes on while still cut off, and waits for the link
  case $where in
  # after the new file's sync, the second: the first is the lock file's, right after the lock
  sync) inject="-e inject=fsync,fdatasync:delay_exit=$stall:when=2" ;;
  rename) inject="-e inject=rename,renameat,renameat2:delay_enter=$stall" ;;
  esac
  begin "$name" c1:nfs:vers=4.2 c2:nfs:vers=4.2 || return
  # c1 made its temporary file
  cut_while_held "$name" "$inject" 2 compgen -G "/srv/share/$name/MAC.DAT.macinc-??????.tmp"
  local first reason=
  first=$(awk '$2 == 0 { print $4 }' "$R/$name/c2.log")
  if [ $HAD_LOCK = yes ] && { [ "$RC" != 255 ] || [ -z "$MSG" ]; }; then
    reason="c1's lock was lost, yet it exited $RC$([ -z "$MSG" ] && echo ' without a message')"
  fi
  [ $HAD_LOCK = no ] && reason="c2 never had the lock while c1 was cut off ($first ms)"
  judge "$name" atleast ", c1 stalled at $where and cut off ${cut}s: exit $RC, c2's first run $first ms" "$reason"
  umount_all c1:nfs:x c2:nfs:x
}

# case_lost_lock NAME: on NFSv4.2, c1 replaces the counter and stalls (strace) at its lock file's record
# while it is cut off for 3 leases; c2 takes the lock meanwhile, so c1's client has lost c1's lock when
# the link comes back, and the record's write fails. c1's run must not end in silence. Then c1 and c2
# loop side by side, each run's address logged: no run of c1 ends in silence, none uses up an address
# that it does not hand out (the counter advances by exactly the runs that exit 0), no address twice.
case_lost_lock() {
  local name=$1 cut=$((3 * LEASE)) stall before adv ok silent c why=() n=5
  stall=$(((cut - 5) * 1000000)) # c1 goes on while still cut off, and waits for the link
  begin "$name" c1:nfs:vers=4.2 c2:nfs:vers=4.2 || return
  # the record's write; the rename shows: c1 is at its record
  N2=3 cut_while_held "$name" "-e inject=pwrite64:delay_enter=$stall:when=1" 0 \
    grep -qsv "^$START" /srv/share/$name/MAC.DAT
  [ $HAD_LOCK = yes ] || why+=("c2 never had the lock while c1 was cut off")
  [ "$RC" = 0 ] || [ -n "$MSG" ] || why+=("c1's cut run exited $RC without a message")
  before=$(head -c 12 /srv/share/$name/MAC.DAT)
  LOOPS=()
  for c in c1 c2; do
    cl $c env ADDRS=1 /io/loop.sh /mnt/nfs/$name $n $c-after $R/$name/$c-after.log 60 "$BIN" &
    LOOPS+=($!)
  done
  wait "${LOOPS[@]}"
  adv=$((0x$(head -c 12 /srv/share/$name/MAC.DAT) - 0x$before))
  ok=$(cat "$R/$name"/c?-after.log | awk '$3 == 0' | wc -l)
  silent=$(awk '$3 != 0 && NF == 4' "$R/$name/c1-after.log" | wc -l)
  ((silent == 0)) || why+=("$silent of c1's $n runs after the cut failed without a message")
  ((adv == ok)) || why+=("the $((2 * n)) runs after the cut advanced the counter $adv for $ok exit 0")
  dmesg | grep -E 'NFS|nfs' > "$R/$name/dmesg"
  judge "$name" atleast ", c1 cut off ${cut}s at its record: exit $RC, then c1 $(cut -d' ' -f3 \
"$R/$name/c1-after.log" | paste -sd ' ') beside c2, advance $adv" "$(IFS=';'; echo "${why[*]}")"
  umount_all c1:nfs:x c2:nfs:x
}

# case_restart_held: on SMB, c1 takes the lock, renames, and stalls (strace) right after its rename
# while samba is restarted, which drops every lock. Its client asks for the lock again when it
# reconnects, but no process can tell whether that worked, or whether another station had got the
# lock first: c1 must not exit 0 for the address it read, but 255 with a message.
case_restart_held() {
  local name=f-restart-smb-after-rename rc msg reason=
  begin $name c1:smb:$SMB || return
  cl c1 bash -c "cd /mnt/smb/$name && exec timeout -k 5 120 strace -f -tt -o $R/$name/c1.strace \
    -e inject=rename,renameat,renameat2:delay_exit=30000000 $BIN" 2> "$R/$name/c1.err" &
  local c1=$!
  within_30s grep -qsv "^$START" /srv/share/$name/MAC.DAT # the rename shows: c1 is in its stall
  systemctl restart smbd
  wait "$c1"
  rc=$?
  msg=$(grep -v '^strace:' "$R/$name/c1.err" | paste -sd '|')
  echo "c1 0 $rc 0 $msg" > "$R/$name/c1.log"
  TO=60 loops $name 3 c1:smb:$SMB # and the runs after it go on as ever
  wait "${LOOPS[@]}"
  if [ "$rc" != 255 ] || [ -z "$msg" ]; then
    reason="c1 held the lock across the restart, yet it exited $rc$([ -z "$msg" ] && echo ' without a message')"
  fi
  judge $name atleast ", c1 stalled after its rename across a samba restart: exit $rc" "$reason"
  umount_all c1:smb:x
}

# case_local_locks NAME STATION OPTION: a counter on a mount whose locks stay on the client (SMB nobrl;
# NFSv3 nolock, local_lock=posix or local_lock=all), or an SMB mount without the server's file numbers
# (noserverino), is refused with 73, naming the option, and the counter is left alone.
case_local_locks() {
  local name=$1 station=$2 option=$3 c k
  IFS=: read -r c k _ <<< "$station"
  begin "$name" "$station" || return
  TO=60 loops "$name" 1 "$station"
  wait "${LOOPS[@]}"
  local rc msg wrong=
  read -r _ _ rc _ msg < "$R/$name/$c.log"
  [ "$rc" = 73 ] || wrong="exit $rc, not 73"
  [[ $msg == *" $option, so "* ]] || wrong+="${wrong:+, }the message does not name $option"
  [ "$(cat /srv/share/$name/MAC.DAT 2> /dev/null)" = "$START"$'\r' ] || wrong+="${wrong:+, }the counter changed"
  verdict $name "$([ -z "$wrong" ] && echo PASS || echo FAIL) $name: exit $rc, stderr: ${msg:-none}${wrong:+; $wrong}"
  umnt "$c" "$k"
}

# case_no_stats: where the SMB client's count of reconnects cannot be read (/proc/fs/cifs hidden), a
# run could not tell a lock lost while the client reconnected: it is refused with 71, naming the file,
# and leaves the folder as it was.
case_no_stats() {
  local name=h-smb-no-stats rc msg wrong=
  begin $name c3:smb:$SMB || return
  cl c3 unshare -m sh -c "mount -t tmpfs none /proc/fs/cifs && cd /mnt/smb/$name && exec $BIN" \
    > /dev/null 2> "$R/$name/c3.err"
  rc=$?
  msg=$(cat "$R/$name/c3.err")
  [ "$rc" = 71 ] || wrong="exit $rc, not 71"
  [[ $msg == */proc/fs/cifs/Stats* ]] || wrong+="${wrong:+, }the message does not name /proc/fs/cifs/Stats"
  [ "$(cat /srv/share/$name/MAC.DAT)" = "$START"$'\r' ] || wrong+="${wrong:+, }the counter changed"
  [ "$(ls -A /srv/share/$name)" = MAC.DAT ] || wrong+="${wrong:+, }left: $(ls -A /srv/share/$name | paste -sd ' ')"
  verdict $name "$([ -z "$wrong" ] && echo PASS || echo FAIL) $name: exit $rc, stderr: ${msg:-none}${wrong:+; $wrong}"
  umnt c3 smb
}

# case_removed NAME FROM PAUSE [N]: two SMB stations loop N runs each (2 * RUNS) with each run's
# address logged, while MAC.DAT.lock is removed every PAUSE seconds (0-1: a random pause of 0 to 1 s
# each time), on the server itself (FROM host) or through a third station's SMB mount (c3). A run that held the lock file removed under it may no longer be alone: no
# address twice. (On the server the name goes at once, also while a station holds the file; through
# SMB it goes only once no station holds it. Removed on the server every 50 ms, no lock file lasted
# long enough for a run to find it still named: nearly every run exited 71, "keeps being replaced".)
case_removed() {
  local name=$1 from=$2 pause=$3 n=${4:-$((RUNS * 2))} remover dir=/srv/share/$1
  begin "$name" c1:smb:$SMB c2:smb:$SMB || return
  if [ "$from" != host ]; then
    mnt "$from" smb "$SMB" || { verdict "$name" "FAIL $name: mount failed"; return; }
    dir=/mnt/smb/$name
  fi
  rm -f /tmp/stop-removing
  local sleep=$pause
  [ "$pause" = 0-1 ] && sleep='0.$((RANDOM % 1000))'
  cl "$from" bash -c "while [ ! -e /tmp/stop-removing ]; do rm -f $dir/MAC.DAT.lock; sleep $sleep; done" &
  remover=$!
  ADDRS=1 loops "$name" "$n" c1:smb:$SMB c2:smb:$SMB
  wait "${LOOPS[@]}"
  touch /tmp/stop-removing
  wait "$remover"
  judge "$name" atleast ", MAC.DAT.lock removed every $pause s from $from"
  umount_all c1:smb:x c2:smb:x
  [ "$from" = host ] || umnt "$from" smb
}

# case_stale_handle: an SMB client keeps a file that a process closed open at the server for a
# while (deferred close: closetimeo, 1 s by default, 30 s here so that the case does not hang on
# timing), and gives that handle to the next open of the same name with the same flags, also once
# another station has put another file in its place: such a run read an address of before, while
# the status of its descriptor showed the new counter, and where the lock file had been removed
# meanwhile no record told it (r-smb-lock-removed-on-server-0-1s once handed out an address twice
# so). Planted: c1 runs; c2 opens and closes the counter as a run does; c1 runs again, and the lock
# file is removed; then c2 runs, its address logged. It must not even have written an address that
# c1 handed out: that would be the one it read stale.
case_stale_handle() {
  local name=r-smb-stale-handle wrote
  begin $name c1:smb:$SMB c2:smb:$SMB,closetimeo=30 || return
  cl c1 env ADDRS=1 /io/loop.sh /mnt/smb/$name 1 c1 "$R/$name/c1.log" 60 "$BIN"
  cl c2 python3 -c "import os
os.close(os.open('/mnt/smb/$name/MAC.DAT', os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC))"
  cl c1 env ADDRS=1 /io/loop.sh /mnt/smb/$name 1 c1 "$R/$name/c1.log" 60 "$BIN"
  rm -f /srv/share/$name/MAC.DAT.lock
  cl c2 env ADDRS=1 /io/loop.sh /mnt/smb/$name 1 c2 "$R/$name/c2.log" 60 "$BIN"
  wrote=$(awk '{ print $4 }' "$R/$name/c2.log.addr")
  judge $name atleast ", c2's run after the counter was replaced behind a handle it had closed" \
    "$(grep -q " $wrote\$" "$R/$name/c1.log.addr" && echo "c2 read a replaced counter: it wrote $wrote, which c1 handed out")"
  umount_all c1:smb:x c2:smb:x
}

# case_put_back_seconds: on SMB, two runs, then a late rename planted at the server: the counter
# put back one address behind the lock file's record, the two files given one whole-second time, as
# a server that keeps whole seconds has them (such a late rename was once taken for a counter set
# back by hand 3 to 5 times in 10, and its address handed out again). The runs after it, their
# addresses logged, go on from the record: no address twice.
case_put_back_seconds() {
  local name=p-smb-put-back-whole-seconds d=/srv/share/p-smb-put-back-whole-seconds behind now
  begin $name c1:smb:$SMB c2:smb:$SMB || return
  ADDRS=1 loops $name 1 c1:smb:$SMB
  wait "${LOOPS[@]}"
  ADDRS=1 loops $name 1 c2:smb:$SMB
  wait "${LOOPS[@]}"
  behind=$(printf '%012X' $((0x$(head -c 12 $d/MAC.DAT) - 1)))
  printf '%s\r\n' "$behind" > $d/late.tmp
  now=$(date +%s)
  touch -d "@$now" $d/late.tmp $d/MAC.DAT.lock
  mv $d/late.tmp $d/MAC.DAT
  ADDRS=1 loops $name 2 c1:smb:$SMB c2:smb:$SMB
  wait "${LOOPS[@]}"
  judge $name atleast ", put back to $behind behind the record at the record's whole second"
  umount_all c1:smb:x c2:smb:x
}

# case_copy_back: two SMB stations loop, their addresses logged, and after a third of the runs an
# operator on a third SMB station copies back (cp -p) a copy of MAC.DAT taken ten minutes before,
# as a backup would be (once missed in four lines, and 30 addresses handed out twice). The line may
# stop (73: a counter behind the record that no late rename can have put back); the runs that
# exit 0 hand out distinct addresses.
case_copy_back() {
  local name=p-smb-copy-back i
  begin $name c1:smb:$SMB c2:smb:$SMB || return
  mnt c3 smb "$SMB" || { verdict $name "FAIL $name: mount failed"; return; }
  cp -p /srv/share/$name/MAC.DAT /tmp/MAC.DAT.copy
  touch -d '-10 min' /tmp/MAC.DAT.copy
  ADDRS=1 loops $name $((RUNS / 2)) c1:smb:$SMB c2:smb:$SMB
  after_runs $name $((RUNS / 3))
  # A run going on at the time renames its counter over the copy: copied again until it stays.
  for ((i = 0; i < 10; i++)); do
    cl c3 cp -p /tmp/MAC.DAT.copy /mnt/smb/$name/MAC.DAT
    sleep 1
    cmp -s /tmp/MAC.DAT.copy /srv/share/$name/MAC.DAT && break
  done
  wait "${LOOPS[@]}"
  judge $name addresses ", a copy of ten minutes before copied back from c3 after $((RUNS / 3)) runs ($((i + 1)) times)"
  umount_all c1:smb:x c2:smb:x c3:smb:x
}

# case_kill_one NAME: on SMB, c1's runs are SIGKILLed after a random 0-499 ms while c2 loops
# unharmed, each of c2's runs with its address logged: no address twice (a killed run's late rename
# would set the counter back, and c2 hand out an address again), and the clean runs after the storm
# remove what the killed ones left.
case_kill_one() {
  local name=$1 c1 c2
  begin "$name" c1:smb:$SMB c2:smb:$SMB || return
  cl c1 env KILL_MS=500 /io/loop.sh "/mnt/smb/$name" "$RUNS" c1 "$R/$name/c1.log" 60 "$BIN" &
  c1=$!
  cl c2 env ADDRS=1 /io/loop.sh "/mnt/smb/$name" "$RUNS" c2 "$R/$name/c2.log" 60 "$BIN" &
  c2=$!
  wait "$c1" "$c2"
  cl c2 env ADDRS=1 /io/loop.sh "/mnt/smb/$name" 2 c2-after "$R/$name/c2-after.log" 60 "$BIN"
  local left
  left=$(ls -A "/srv/share/$name" | grep -cE '^MAC\.DAT\.macinc-[A-Za-z0-9]{6}\.tmp$')
  judge "$name" atleast ", $(awk '$3 == 137' "$R/$name/c1.log" | wc -l) of c1's runs killed" \
    "$( ((left == 0)) || echo "$left temporary file(s) left after the clean runs")"
  umount_all c1:smb:x c2:smb:x
}

# samba_with [SETTING]: smbd restarted with SETTING added to samba's [global] section, or with the
# lab's own settings where none is given.
samba_with() {
  [ -f /tmp/smb.conf.lab ] || cp /etc/samba/smb.conf /tmp/smb.conf.lab
  cp /tmp/smb.conf.lab /etc/samba/smb.conf
  [ -z "${1:-}" ] || sed -i "/^\[global\]/a\  $1" /etc/samba/smb.conf
  systemctl restart smbd
  sleep 2
}

# case_samba_refused NAME SETTING [LEFT]: under samba's SETTING, a run of c3 is refused with 73, naming the
# setting, and leaves the folder as it was, but for an empty MAC.DAT.lock where LEFT is "lock" (samba
# makes the file it then refuses to open). samba's settings are put back after.
case_samba_refused() {
  local name=$1 setting=$2 rc msg wrong= listed
  samba_with "$setting"
  if begin "$name" "c3:smb:$SMB"; then
    cl c3 bash -c "cd /mnt/smb/$name && exec strace -f -o $R/$name/c3.strace $BIN" > /dev/null 2> "$R/$name/c3.err"
    rc=$?
    msg=$(grep -v '^strace:' "$R/$name/c3.err")
    [ "$rc" = 73 ] || wrong="exit $rc, not 73"
    [[ $msg == *"$setting"* ]] || wrong+="${wrong:+, }the message does not name $setting"
    listed=$(ls -A /srv/share/$name | paste -sd ' ')
    [ "${3:-}" = lock ] && [ ! -s /srv/share/$name/MAC.DAT.lock ] && listed=${listed/ MAC.DAT.lock/}
    [ "$listed" = MAC.DAT ] || wrong+="${wrong:+, }left: $(ls -A /srv/share/$name | paste -sd ' ')"
    [ "$(cat /srv/share/$name/MAC.DAT)" = "$START"$'\r' ] || wrong+="${wrong:+, }the counter changed"
    verdict $name "$([ -z "$wrong" ] && echo PASS || echo FAIL) $name: exit $rc, stderr: ${msg:-none}${wrong:+; $wrong}"
    umnt c3 smb
  fi
  samba_with
}

# case_no_leases: with samba's "smb2 leases = no" the server grants oplocks instead of leases, under
# which two SMB stations were seen to hold one lock at once: a station mounted without nolease is
# refused with 73, naming the setting, and leaves the folder as it was; two mounted with nolease run
# exact. samba's settings are put back after.
case_no_leases() {
  case_samba_refused h-smb-no-leases "smb2 leases = no"
  samba_with "smb2 leases = no"
  case_loop h-smb-no-leases-nolease "$RUNS" c1:smb:$SMB,nolease c2:smb:$SMB,nolease
  samba_with
}

# case_stations NAME N STATION...: each station runs the shipped station script for N boards, one
# after another, beside the others; a stand-in programming command notes each board's address in a
# file of the station's. Every board must get an address of its own, every script exit 0, the counter
# advance by exactly the boards, the board log station.log name each board's address as programmed,
# and the folder hold nothing else but MAC.DAT and MAC.DAT.lock after.
case_stations() {
  local name=$1 n=$2 s c k o pids=() why=() boards unique adv extras logged
  shift 2
  begin "$name" "$@" || return
  printf '#!/bin/sh\necho "$1" >> "$BOARDS"\n' > /tmp/flash-note
  chmod 755 /tmp/flash-note
  for s; do
    IFS=: read -r c k o <<< "$s"
    : > "$R/$name/$c.boards"
    cl "$c" bash -c "for ((i = 0; i < $n; i++)); do
        BOARDS=$R/$name/$c.boards STATION=/mnt/$k/$name PROGRAM=/tmp/flash-note MACINC=$BIN \
          timeout -k 5 120 sh /io/program-board.sh > /dev/null 2>> $R/$name/$c.err || echo \"board \$i: \$?\"
      done" > "$R/$name/$c.failed" &
    pids+=($!)
  done
  wait "${pids[@]}"
  boards=$(cat "$R/$name"/*.boards | wc -l)
  unique=$(sort -u "$R/$name"/*.boards | wc -l)
  adv=$((0x$(head -c 12 /srv/share/$name/MAC.DAT) - 0x$START))
  extras=$(ls -A /srv/share/$name | grep -vxE 'MAC\.DAT|MAC\.DAT\.lock|station\.log')
  logged=$(tr -d '\r' < /srv/share/$name/station.log 2> /dev/null | awk '$5 == "programmed" { print $4 }' | sort)
  [ "$logged" = "$(sort "$R/$name"/*.boards)" ] ||
    why+=("station.log does not list the boards' addresses as programmed: $(head -1 /srv/share/$name/station.log 2> /dev/null)")
  ((boards == $# * n)) || why+=("$((($# * n) - boards)) of $(($# * n)) boards without an address")
  ((unique == boards)) || why+=("$((boards - unique)) address(es) on two boards")
  ((adv == boards)) || why+=("advance $adv for $boards boards")
  [ -z "$(cat "$R/$name"/*.failed)" ] || why+=("scripts failed: $(cat "$R/$name"/*.failed | head -3 | paste -sd ' ')")
  [ -z "$extras" ] || why+=("left in the folder: $(echo $extras)")
  local line="$name: $boards boards on $# stations, $unique addresses, advance $adv"
  if ((${#why[@]})); then verdict "$name" "FAIL $line; $(IFS=';'; echo "${why[*]}")"
  else verdict "$name" "PASS $line"; fi
  umount_all "$@"
}

# case_squash NAME VERS SQUASH: root on stations c1 and c2, on a world-writable folder exported on its
# own with root_squash or all_squash, so that the server makes every file of theirs as nobody: every
# run exits 0 and the count is exact. Then a lock file of another user is still refused with 73.
case_squash() {
  local name=$1 vers=$2 squash=$3 c rc msg
  mkdir -p "$R/$name"
  newdir "$name"
  chmod 777 "/srv/share/$name"
  exportfs -o "rw,sync,no_subtree_check,$squash,fsid=$((100 + ${#name}))" "10.77.0.0/16:/srv/share/$name"
  for c in c1 c2; do
    cl "$c" mount -t nfs -o "vers=$vers" "10.77.0.1:/srv/share/$name" /mnt/nfs ||
      { verdict "$name" "FAIL $name: mount failed"; return; }
  done
  LOOPS=()
  for c in c1 c2; do
    cl "$c" /io/loop.sh /mnt/nfs "$((RUNS / 2))" "$c" "$R/$name/$c.log" 60 "$BIN" &
    LOOPS+=($!)
  done
  wait "${LOOPS[@]}"
  judge "$name" exact ", $squash, lock file of uid $(stat -c %u "/srv/share/$name/MAC.DAT.lock" 2> /dev/null)"
  rm -f "/srv/share/$name/MAC.DAT.lock"
  install -m 666 -o 4243 -g 4243 /dev/null "/srv/share/$name/MAC.DAT.lock"
  msg=$(cl c1 bash -c "cd /mnt/nfs && $BIN" 2>&1)
  rc=$?
  if [ "$rc" = 73 ] && [[ $msg == *"belongs to another user"* ]]; then
    verdict "$name-stranger" "PASS $name-stranger: exit 73, stderr: $msg"
  else
    verdict "$name-stranger" "FAIL $name-stranger: exit $rc, stderr: ${msg:-none}; a stranger's lock file was not refused"
  fi
  for c in c1 c2; do umnt "$c" nfs; done
  exportfs -u "10.77.0.0/16:/srv/share/$name"
}

# case_held NAME: on NFSv3, another program on c1 holds MAC.DAT open, opening the newest one again and
# again, so that c1's client replaces the counter in two steps (the old file renamed aside first) and
# the name is missing for a moment; c2's runs, which look at the name before they take the lock, must
# not be refused for it. Exact.
case_held() {
  local name=$1 holder
  begin "$name" c1:nfs:vers=3 c2:nfs:vers=3 || return
  rm -f /tmp/stop-holding
  cl c1 bash -c "cd /mnt/nfs/$name && while [ ! -e /tmp/stop-holding ]; do exec 3< MAC.DAT; sleep 0.02; done" &
  holder=$!
  loops "$name" "$RUNS" c1:nfs:vers=3 c2:nfs:vers=3
  wait "${LOOPS[@]}"
  touch /tmp/stop-holding
  wait "$holder"
  sleep 1 # the client removes the files it renamed aside once they are closed
  judge "$name" exact ", MAC.DAT held open on c1"
  umount_all c1:nfs:x c2:nfs:x
}

for g in $CASES; do
  echo "== case group $g at $(cut -d' ' -f1 /proc/uptime) s"
  case $g in
  a)
    case_loop a-nfs3-2st "$RUNS" c1:nfs:vers=3 c2:nfs:vers=3
    RUNS=$((RUNS * 2)) case_held a-nfs3-held-open
    ;;
  b)
    case_loop b-nfs4.2-2st "$RUNS" c1:nfs:vers=4.2 c2:nfs:vers=4.2
    case_loop b-nfs4.2-4st $((RUNS / 2)) c1:nfs:vers=4.2 c2:nfs:vers=4.2 c3:nfs:vers=4.2 c4:nfs:vers=4.2
    ;;
  c)
    case_loop c-smb-2st "$RUNS" c1:smb:$SMB c2:smb:$SMB
    case_loop c-smb-4st $((RUNS / 2)) c1:smb:$SMB c2:smb:$SMB c3:smb:$SMB c4:smb:$SMB
    ;;
  d)
    case_loop d-mixed-2st "$RUNS" c1:nfs:vers=4.2 c2:smb:$SMB,nolease
    case_loop d-mixed-4st $((RUNS / 2)) c1:nfs:vers=3 c2:nfs:vers=4.2 c3:smb:$SMB,nolease c4:smb:$SMB,nolease
    ;;
  h)
    case_local_locks h-smb-nobrl c3:smb:$SMB,nobrl nobrl
    case_local_locks h-nfs3-nolock c3:nfs:vers=3,nolock nolock
    case_local_locks h-nfs3-local-posix c3:nfs:vers=3,local_lock=posix local_lock=posix
    case_local_locks h-smb-noserverino c3:smb:$SMB,noserverino serverino
    case_no_stats
    case_no_leases
    # samba refuses every open of a file then, as in use by another: a run must say which setting.
    case_samba_refused h-smb-kernel-share-modes "kernel share modes = yes" lock
    ;;
  e)
    case_kill e-kill-nfs3 c1:nfs:vers=3 c2:nfs:vers=3
    case_kill e-kill-nfs4.2 c1:nfs:vers=4.2 c2:nfs:vers=4.2
    case_kill e-kill-smb c1:smb:$SMB c2:smb:$SMB
    case_kill_one e-kill-smb-one-station
    ;;
  r)
    case_removed r-smb-lock-removed-on-server host 0.5
    case_removed r-smb-lock-removed-from-c3 c3 0.05
    case_removed r-smb-lock-removed-on-server-0-1s host 0-1 "$RUNS"
    case_stale_handle
    ;;
  f)
    case_restart f-restart-nfs3 nfs-server 2 c1:nfs:vers=3 c2:nfs:vers=3
    case_restart f-restart-nfs4.2 nfs-server 2 c1:nfs:vers=4.2 c2:nfs:vers=4.2
    # A samba restart loses a lock only when it falls inside a run's hold, and one in six or so did
    # before runs looked at the client's reconnects: so twice the runs and a restart every ten.
    RUNS=$((RUNS * 2)) case_restart f-restart-smb smbd 12 c1:smb:$SMB c2:smb:$SMB
    case_restart_held
    ;;
  g)
    case_cut g-cut-nfs4.2-after-sync sync
    case_cut g-cut-nfs4.2-at-rename rename
    case_lost_lock g-cut-nfs4.2-at-record
    ;;
  p)
    case_put_back_seconds
    case_copy_back
    ;;
  q)
    case_squash q-squash-root-nfs3 3 root_squash
    case_squash q-squash-all-nfs4.2 4.2 all_squash
    ;;
  s)
    case_stations s-script-nfs3 $((RUNS / 2)) c1:nfs:vers=3 c2:nfs:vers=3
    case_stations s-script-nfs4.2 $((RUNS / 2)) c1:nfs:vers=4.2 c2:nfs:vers=4.2
    case_stations s-script-smb $((RUNS / 2)) c1:smb:$SMB c2:smb:$SMB
    ;;
  esac
done
echo "end at $(cut -d' ' -f1 /proc/uptime) s" > $R/end
