#!/usr/bin/env bash
# Runs per second with one and with two stations, and the client's calls
# per run, on NFSv3, NFSv4.2 and SMB 3.1.1, in the share lab's qemu guest
# (tests/share/bench.sh tells what is counted).
#
#   bash bench/share.sh [path/to/static/macinc]      (BENCH_RUNS=20)
exec bash "$(dirname "$0")/../tests/share/run.sh" --bench "$@"
