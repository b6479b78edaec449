#!/usr/bin/env bash
# Builds the program and starts it with assets/ as its working directory (where it finds its images).
# Its build folder is its own (build-run/), so it never turns off the tests that test.sh builds in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh --runtime
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}  # a shared machine sets fewer
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DSM_BUILD_WINDOW=ON -DSM_BUILD_TESTS=OFF \
  -DSM_BUILD_BENCH=OFF
cmake --build build-run -j "$jobs" --target settlement-merge
cd assets && exec ../build-run/window/settlement-merge "$@"
