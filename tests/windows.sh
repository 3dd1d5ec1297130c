#!/usr/bin/env bash
# bash tests/windows.sh: runs the end-to-end tests against macinc.exe under
# wine. Cross-builds build-windows/macinc.exe, points the Linux build in
# build/ at it, and runs the windows.* tests in a fresh wine prefix, which
# is removed afterwards. Needs g++-mingw-w64-x86-64 and wine64 besides what
# the Linux tests need.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-windows --toolchain cmake/mingw-w64.cmake
cmake --build build-windows -j

# Mono and Gecko are not needed, so wineboot does not ask for them. One
# wine server is kept up for all the runs, so that each starts quickly.
WINEPREFIX=$(mktemp -d)
export WINEPREFIX WINEDLLOVERRIDES="mscoree,mshtml="
trap '/usr/lib/wine/wineserver -k 2> /dev/null || true; rm -rf "$WINEPREFIX"' EXIT
/usr/lib/wine/wineserver -p < /dev/null > /dev/null 2>&1
/usr/lib/wine/wine64 wineboot --init > /dev/null 2>&1

cmake -S . -B build -DMACINC_WINDOWS_EXE="$PWD/build-windows/macinc.exe"
cmake --build build -j
ctest --test-dir build -R '^windows\.' --output-on-failure
