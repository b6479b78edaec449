#!/bin/sh
# Builds Release, makes the benchmark statements (once; kept in the build directory), measures and
# prints the table.  The command line's output (one trace line per sum) goes to /dev/null.  BUILD_DIR: where to build (default build-release).  RUNS: hyperfine runs per
# command (default 30).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
runs=${RUNS:-30}
python=/usr/bin/python3  # Debian's, which has xlwt and xlrd

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSM_BUILD_WINDOW=OFF -DSM_BUILD_TESTS=OFF -DSM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target xlstool settlement-merge-cli delete_rows_bench durable_copy >/dev/null

xlstool=$build/tools/xlstool/xlstool
cli=$build/cli/settlement-merge-cli
data=$build/bench/statements
results=$build/bench/results
out=$build/bench/out
mkdir -p "$data" "$results" "$out"
rm -f "$results"/*

echo "load $(cut -d" " -f1-3 /proc/loadavg)" >"$results/load.txt"

for n in 2000 20000 32500 65000; do
    f=$data/statement-$n.xls
    if [ ! -f "$f" ] || [ ! -f "$f.json" ] || [ "$root/bench/make_statement.py" -nt "$f" ]; then
        echo "making $f" >&2
        "$python" "$root/bench/make_statement.py" "$n" "$f"
    fi
done

# Peak resident memory of one run, in KB.
peak_kb() {
    /usr/bin/time -f %M -o "$results/time.txt" "$@" >/dev/null
    tail -n 1 "$results/time.txt"
}

for n in 2000 20000 65000; do
    f=$data/statement-$n.xls
    echo "measuring the $n-trade statement" >&2
    # sync before each run, outside its time: no run waits for writes another left pending.
    hyperfine -N --warmup 5 --runs "$runs" --prepare sync --export-json "$results/whole-$n.json" \
        "cp '$f' '$out/cp-$n.xls'" \
        "'$xlstool' copy '$f' '$out/copy-$n.xls'" \
        "'$cli' -o '$out/merged-$n.xls' '$f'" >/dev/null
    "$python" "$root/bench/paired.py" "$runs" 5 "$f" "$out/cp-$n.xls" -- "$cli" -o "$out/merged-$n.xls" "$f" \
        >"$results/paired-$n.json"
    {
        echo "size $(wc -c <"$f")"
        echo "cp $(peak_kb cp "$f" "$out/cp-$n.xls")"
        echo "copy $(peak_kb "$xlstool" copy "$f" "$out/copy-$n.xls")"
        echo "merge $(peak_kb "$cli" -o "$out/merged-$n.xls" "$f")"
    } >"$results/peak-$n.txt"
done

# The monthly report merged by its headings, against a durable copy of the same file (read, written
# to a temporary file, fsync, rename, fsync of the folder: what the merge's save does, nothing else).
durable_copy=$build/bench/durable_copy
for n in 20000 65000; do
    f=$data/monthly-$n.xls
    if [ ! -f "$f" ] || [ "$root/bench/make_statement.py" -nt "$f" ]; then
        echo "making $f" >&2
        "$python" "$root/bench/make_statement.py" --monthly "$n" "$f"
    fi
    echo "measuring the $n-fill monthly report against a durable copy" >&2
    "$python" "$root/bench/paired.py" "$runs" 5 "$f" "$out/dc-$n.xls" -- "$cli" -o "$out/monthly-merged-$n.xls" "$f" \
        --- "$durable_copy" "$f" "$out/dc-$n.xls" >"$results/paired-monthly-$n.json"
    {
        echo "size $(wc -c <"$f")"
        echo "merge $(peak_kb "$cli" -o "$out/monthly-merged-$n.xls" "$f")"
    } >"$results/peak-monthly-$n.txt"
done

echo "deleting rows in process" >&2
"$build/bench/delete_rows_bench" "$data/statement-32500.xls" 15000 "$data/statement-65000.xls" 30000 \
    >"$results/delete.txt"

"$python" "$root/bench/summarize.py" "$results" "$data" "$out"
