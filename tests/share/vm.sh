#!/usr/bin/env bash
# Boots the share guest once, runs a test script in it, and copies what it wrote back:
#   vm.sh SCRIPT OUT_DIR [FILE ...]
# SCRIPT, lab.sh, loop.sh and each FILE (the static macinc, for one) go to the guest's /io through a
# 9p share; inside, SCRIPT runs as root in /io (it sources /io/lab.sh and calls setup), writes its
# results under /io/results, and the guest powers off at once. The root image is used with
# snapshot=on, so every boot starts from the same state; the shared folder is a fresh ext4 on a
# second disk. No network card (-nic none): nothing leaves the guest.
# Env: SHARE_VM (/var/tmp/share-vm: images and work files), VM_TAG (lets several guests run at once),
# VM_ACCEL (tcg|kvm), VM_CPUS (6), VM_MEM (4096), VM_TIMEOUT (seconds, 3600), BOOT_WAIT (seconds, 240).
set -eu -o pipefail
here=$(dirname "$(realpath "$0")")
V=${SHARE_VM:-/var/tmp/share-vm}
script=$(realpath "$1"); out=$2; shift 2
[ -f "$V/root.img" ] || bash "$here/build-guest.sh"
t=${VM_TAG:+-$VM_TAG}
io=$V/io$t
rm -rf "$io"; mkdir -p "$io/results"
cp "$script" "$io/test.sh"; cp "$here/lab.sh" "$here/loop.sh" "$io/"
for f in "$@"; do cp -r "$f" "$io/"; done
# The results are on the host already (9p writes through), so the guest is switched off without
# stopping its units: a station's namespaces would hold the shutdown up for a minute and a half.
printf '#!/bin/bash\ncd /io && /bin/bash /io/test.sh\nsync\nsystemctl poweroff -ff\n' > "$io/guest-run.sh"
chmod +x "$io"/*.sh
# /dev/kvm on these machines is nested without VMX and runs only specially built guest kernels (Debian's
# hangs at its first instruction), so the default is qemu's software emulation, multi-threaded: about 10x
# slower than hardware. VM_ACCEL=kvm tries the other.
if [ "${VM_ACCEL:-tcg}" = kvm ]; then accel=(-enable-kvm -cpu host); else accel=(-accel tcg,thread=multi -cpu max); fi
# boot: one boot of the guest, which runs the script and powers off. A guest that has not started the
# script within BOOT_WAIT seconds (240; it takes about 30) is stopped and the call fails: under software
# emulation on a loaded machine the kernel was once seen to stall for good in its early setup.
boot() {
  rm -rf "$io/results"; mkdir -p "$io/results"
  rm -f "$V/data$t.img"; truncate -s 1G "$V/data$t.img"
  timeout "${VM_TIMEOUT:-3600}" qemu-system-x86_64 "${accel[@]}" -smp "${VM_CPUS:-6}" -m "${VM_MEM:-4096}" \
    -kernel "$V/vmlinuz" -initrd "$V/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 net.ifnames=0" \
    -drive file="$V/root.img",if=virtio,format=raw,snapshot=on \
    -drive file="$V/data$t.img",if=virtio,format=raw,cache=unsafe \
    -virtfs local,path="$io",mount_tag=io,security_model=none,id=io \
    -nic none -nographic -serial file:"$V/console$t.log" -monitor none </dev/null >/dev/null 2>&1 &
  local qemu=$! waited
  for ((waited = 0; waited < ${BOOT_WAIT:-240}; waited++)); do
    [ -e "$io/results/booted" ] || ! kill -0 "$qemu" 2>/dev/null && break
    sleep 1
  done
  if [ ! -e "$io/results/booted" ] && kill -0 "$qemu" 2>/dev/null; then
    kill "$qemu"; wait "$qemu"
    return 1
  fi
  wait "$qemu" || echo "qemu ended with status $?" >&2
}
boot || { echo "the guest did not start the tests in ${BOOT_WAIT:-240} s: booted once more" >&2; boot; } || true
mkdir -p "$out"
cp -r "$io/results/." "$out/"
[ -f "$io/guest.log" ] && cp "$io/guest.log" "$out/"
cp "$V/console$t.log" "$out/console.log" 2>/dev/null || true
rm -f "$V/data$t.img"
