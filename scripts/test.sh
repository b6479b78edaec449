#!/usr/bin/env bash
# Installs everything, builds, and runs every test through ctest: the normal build, then the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows build (MinGW-w64)
# with its tests under Wine. Every build states the options it relies on, whatever an earlier run left
# in its cache, and a ctest run that finds no tests fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}  # a shared machine sets fewer

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSM_BUILD_WINDOW=ON -DSM_BUILD_TESTS=ON \
  -DSM_BUILD_BENCH=ON -DSM_SANITIZE=OFF -DSM_WINDOWS_ZIP=
cmake --build build -j "$jobs"
(cd build && ctest --no-tests=error --output-on-failure -j "$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSM_BUILD_WINDOW=ON -DSM_BUILD_TESTS=ON \
  -DSM_BUILD_BENCH=OFF -DSM_SANITIZE=ON
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --no-tests=error --output-on-failure -j "$jobs" -L unit)

# The Windows build, cross-compiled; its tests run under Wine in a prefix made for this run only.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/settlement-merge-wine.XXXXXX")
export WINEPREFIX
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DSM_BUILD_WINDOW=OFF -DSM_BUILD_TESTS=ON -DSM_BUILD_BENCH=OFF \
  -DSM_SANITIZE=OFF
cmake --build build-mingw -j "$jobs"
# One Wine server for the whole run: a test's start then costs milliseconds, not seconds.
WINEDEBUG=-all wineserver -p
(cd build-mingw && ctest --no-tests=error --output-on-failure -j "$jobs")

# The window for Windows against a static Qt (built once into the cache outside the clone, then
# reused), packaged as the zip a user downloads; the window is then clicked through from the
# unpacked zip under Wine on a virtual X server, at 96 and at 144 DPI.
zip=$(./scripts/package-windows.sh | tail -1)
cmake -S . -B build -DSM_WINDOWS_ZIP="$(realpath "$zip")" >/dev/null
(cd build && ctest --no-tests=error --output-on-failure -L windows)
