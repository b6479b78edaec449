#!/usr/bin/env bash
# Builds the program and starts it with assets/ as its working directory (where it finds its images).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh --runtime
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSM_BUILD_TESTS=OFF -DSM_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)" --target settlement-merge
cd assets && exec ../build/window/settlement-merge "$@"
