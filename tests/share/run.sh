#!/usr/bin/env bash
# The share lab: the tool on real NFS and SMB shares, served by knfsd and samba in a Debian 12 qemu
# guest to four stations (network namespaces, each its own NFS client and SMB session).
#
#   bash tests/share/run.sh [path/to/static/macinc]           the cases (cases.sh)
#   bash tests/share/run.sh --bench [path/to/static/macinc]   the benchmark (bench.sh)
#
# Without a binary, a static one is built from this tree into build-static/. The guest image is
# built once from Debian's packages and kept in ${SHARE_VM:-/var/tmp/share-vm}; each call boots it
# once (snapshot: it always starts the same). Prints one line per case and then "N passed, N failed";
# exits non-zero if any case failed. Where qemu cannot run, it says so in one line and exits 0.
# The details (run logs, straces, the guest's console) are left in build-share/.
# Env: RUNS (runs per station in a loop, 30), CASES (a subset of the groups "b a c d h e f g r p s q"),
# BENCH_RUNS (runs per station in the benchmark, 20),
# SHARE_OUT (the details folder), VM_TIMEOUT (1200 s), and those of vm.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=tests/share
guest_script=$here/cases.sh
if [ "${1:-}" = --bench ]; then
    guest_script=$here/bench.sh
    shift
fi
skip() {
    echo "share lab skipped: $*"
    exit 0
}

if [ $# -ge 1 ]; then
    tool=$(realpath "$1")
else
    cmake -S . -B build-static -DBUILD_TESTING=OFF -DCMAKE_EXE_LINKER_FLAGS=-static > /dev/null
    cmake --build build-static -j > /dev/null
    tool=$PWD/build-static/macinc
fi
if ! command -v qemu-system-x86_64 > /dev/null || ! command -v debootstrap > /dev/null; then
    if [ "$(id -u)" = 0 ]; then
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-system-x86 \
            debootstrap e2fsprogs; } > /dev/null 2>&1 || true
    fi
    command -v qemu-system-x86_64 > /dev/null || skip "no qemu-system-x86_64, and it cannot be installed"
fi
out=${SHARE_OUT:-build-share}
rm -rf "$out"
mkdir -p "$out"
bash $here/build-guest.sh > "$out/guest-build.log" 2>&1 ||
    skip "the guest image could not be built (see $out/guest-build.log)"
env=$(mktemp -d)
trap 'rm -rf "$env"' EXIT
for v in RUNS CASES BENCH_RUNS; do
    [ -n "${!v:-}" ] && printf '%s=%q\n' "$v" "${!v}"
done > "$env/lab.env"
cp "$tool" "$env/macinc"
started=$SECONDS
VM_TAG=${VM_TAG:-lab$$} VM_TIMEOUT=${VM_TIMEOUT:-1200} \
    bash $here/vm.sh "$guest_script" "$out" "$env/macinc" "$env/lab.env" examples/program-board.sh
[ -f "$out/booted" ] || skip "the guest did not boot (see $out/console.log)"

if [ "$guest_script" = $here/bench.sh ]; then
    cat "$out/bench.txt"
    exit 0
fi
passed=0 failed=0
while read -r verdict line; do
    echo "$verdict $line"
    if [ "$verdict" = PASS ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done < <(cat "$out/cases.txt" 2> /dev/null)
if [ ! -f "$out/end" ]; then
    echo "FAIL lab: the guest stopped before the last case (see $out/guest.log)"
    failed=$((failed + 1))
fi
echo "(guest booted and ran the cases in $((SECONDS - started)) s; details in $out/)"
echo "$passed passed, $failed failed"
((failed == 0))
