#!/usr/bin/env bash
# bash tests/windows.sh: runs the end-to-end tests against macinc.exe under
# wine. Cross-builds build-windows/macinc.exe, points the Linux build in
# build/ at it, and runs the windows.* tests in two fresh wine prefixes,
# which are removed afterwards. Needs g++-mingw-w64-x86-64 and wine64 besides what
# the Linux tests need.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-windows --toolchain cmake/mingw-w64.cmake
cmake --build build-windows -j

# Two fresh prefixes: the second stands in for a second Windows PC in the
# fleet tests. Mono and Gecko are not needed, so wineboot does not ask for
# them. One wine server per prefix is kept up for all the runs, so that
# each starts quickly; both are stopped, and the prefixes removed, at the
# end.
prefixes=("$(mktemp -d)" "$(mktemp -d)")
stop_wine() {
    for prefix in "${prefixes[@]}"; do
        WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2> /dev/null || true
        rm -rf "$prefix"
    done
}
trap stop_wine EXIT
export WINEDLLOVERRIDES="mscoree,mshtml="
booting=()
for prefix in "${prefixes[@]}"; do
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -p < /dev/null > /dev/null 2>&1
    WINEPREFIX=$prefix /usr/lib/wine/wine64 wineboot --init > /dev/null 2>&1 &
    booting+=($!)
done
for pid in "${booting[@]}"; do wait "$pid"; done
export WINEPREFIX=${prefixes[0]}

cmake -S . -B build -DMACINC_WINDOWS_EXE="$PWD/build-windows/macinc.exe" \
    -DMACINC_SECOND_WINEPREFIX="${prefixes[1]}"
cmake --build build -j
ctest --test-dir build -R '^windows\.' --output-on-failure
