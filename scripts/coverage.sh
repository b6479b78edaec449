#!/usr/bin/env bash
# Line and branch coverage of the unit and oracle tests, per layer: a Debug build with gcov's
# counters (build-coverage/, or BUILD_DIR), the tests, then gcovr's summary of every source file
# added up by folder. No target: it shows what no test reaches.
#   ./scripts/coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh
build=${BUILD_DIR:-build-coverage}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSM_BUILD_WINDOW=ON -DSM_BUILD_TESTS=ON \
  -DSM_BUILD_BENCH=OFF -DSM_SANITIZE=OFF -DSM_WINDOWS_ZIP= \
  -DCMAKE_CXX_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j "$jobs"
find "$build" -name '*.gcda' -delete
# A failing test still counts what it ran; the summary says so.
status=0
(cd "$build" && ctest --no-tests=error -j "$jobs" -L unit --output-on-failure >ctest-coverage.log 2>&1) || status=$?
(cd "$build" && ctest --no-tests=error -j "$jobs" -R '^oracle\.' --output-on-failure >>"ctest-coverage.log" 2>&1) || status=$?

gcovr --root . --object-directory "$build" --exclude-directories "$build/CMakeFiles/[0-9.]+" --filter 'xls/' --filter 'merge/' --filter 'cli/' --filter 'window/' \
  --filter 'tools/xlstool/' --json-summary "$build/coverage.json" --json-summary-pretty >/dev/null
/usr/bin/python3 - "$build/coverage.json" <<'PY'
import json, os, sys
files = json.load(open(sys.argv[1]))["files"]
layers = {}
for f in files:
    folder = os.path.dirname(f["filename"])
    if "include_roots/" in folder:  # a layer's headers, as its dependents see them
        folder = folder.split("include_roots/", 1)[1].split("/", 1)[1]
    t = layers.setdefault(folder, [0, 0, 0, 0])
    t[0] += f["line_covered"]; t[1] += f["line_total"]; t[2] += f["branch_covered"]; t[3] += f["branch_total"]
pct = lambda a, b: "%5.1f %%" % (100.0 * a / b) if b else "    -  "
print("%-18s %8s %8s   %8s %8s" % ("layer", "lines", "", "branches", ""))
for folder in sorted(layers):
    lc, lt, bc, bt = layers[folder]
    print("%-18s %8s %8s   %8s %8s" % (folder, pct(lc, lt), "%d/%d" % (lc, lt), pct(bc, bt), "%d/%d" % (bc, bt)))
PY
echo "per file: gcovr --root . --object-directory $build --html-details $build/coverage.html"
[ "$status" -eq 0 ] || echo "coverage: some tests failed (see $build/ctest-coverage.log); their counts are included" >&2
