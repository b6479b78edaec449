#!/bin/sh
# The 65,000-fill statement with a formula on every fill (O = H*G) and SUM totals, merged against
# the same statement without formulas, in pairs; peak RSS of each; then every O and total of the
# merged file read back by xlrd. BUILD_DIR and RUNS as for run.sh.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
runs=${RUNS:-30}
python=/usr/bin/python3

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSM_BUILD_WINDOW=OFF -DSM_BUILD_TESTS=OFF -DSM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target settlement-merge-cli >/dev/null

cli=$build/cli/settlement-merge-cli
data=$build/bench/statements
out=$build/bench/out
mkdir -p "$data" "$out"
plain=$data/statement-65000.xls
formulas=$data/statement-65000-formulas.xls
[ -f "$plain" ] && [ "$plain" -nt "$root/bench/make_statement.py" ] || "$python" "$root/bench/make_statement.py" 65000 "$plain"
[ -f "$formulas" ] && [ "$formulas" -nt "$root/bench/make_statement.py" ] ||
    "$python" "$root/bench/make_statement.py" --formulas 65000 "$formulas"

"$python" "$root/bench/paired.py" "$runs" 5 "$formulas" /dev/null -- "$cli" -o "$out/merged-formulas.xls" "$formulas" \
    --- "$cli" -o "$out/merged-plain.xls" "$plain"
for f in "$plain" "$formulas"; do
    /usr/bin/time -f "peak RSS %M KB, file $(wc -c <"$f") bytes: $(basename "$f")" "$cli" -o "$out/peak.xls" "$f" >/dev/null
done

"$python" - "$out/merged-formulas.xls" <<'PY'
import sys
import xlrd
s = xlrd.open_workbook(sys.argv[1]).sheet_by_name("成交明细")
fills = [r for r in range(10, s.nrows) if s.cell_value(r, 3)]
totals = fills[-1] + 1
wrong = [r + 1 for r in fills if abs(s.cell_value(r, 14) - s.cell_value(r, 7) * s.cell_value(r, 6)) > 1e-6]
for c in (7, 8, 14):
    if abs(s.cell_value(totals, c) - sum(s.cell_value(r, c) for r in fills)) > 1e-6 * max(1, abs(s.cell_value(totals, c))):
        wrong.append("total of column %d" % c)
print("%d fills merged; O and the totals as xlrd reads them: %s" % (len(fills), "right" if not wrong else wrong[:10]))
sys.exit(1 if wrong else 0)
PY
