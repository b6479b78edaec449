#!/bin/sh
# The 65,000-fill statement with a formula on every fill (O = H*G) and SUM totals, merged against
# the same statement without formulas, in pairs; peak RSS of each; then every O and total of the
# merged file read back by xlrd; then the same statement with a summary sheet of 160 formulas over
# whole columns (make_statement.py --summary), merged against the plain one, and what became of its
# formulas' caches; then the time of one save of a small workbook whose wildcard criteria would
# take minutes without the bound on a save's work. BUILD_DIR and RUNS as for run.sh.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
runs=${RUNS:-30}
python=/usr/bin/python3

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSM_BUILD_WINDOW=OFF -DSM_BUILD_TESTS=OFF -DSM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target settlement-merge-cli xlstool >/dev/null

cli=$build/cli/settlement-merge-cli
data=$build/bench/statements
out=$build/bench/out
mkdir -p "$data" "$out"
plain=$data/statement-65000.xls
formulas=$data/statement-65000-formulas.xls
[ -f "$plain" ] && [ "$plain" -nt "$root/bench/make_statement.py" ] || "$python" "$root/bench/make_statement.py" 65000 "$plain"
[ -f "$formulas" ] && [ "$formulas" -nt "$root/bench/make_statement.py" ] ||
    "$python" "$root/bench/make_statement.py" --formulas 65000 "$formulas"
summary=$data/statement-65000-summary.xls
[ -f "$summary" ] && [ "$summary" -nt "$root/bench/make_statement.py" ] ||
    "$python" "$root/bench/make_statement.py" --summary 65000 "$summary"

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

echo "summary sheet (160 formulas over whole columns) against the plain merge:"
"$python" "$root/bench/paired.py" "$runs" 3 "$summary" /dev/null -- "$cli" -o "$out/merged-summary.xls" "$summary" \
    --- "$cli" -o "$out/merged-plain.xls" "$plain"
"$cli" --trace -o "$out/merged-summary.xls" "$summary" | grep '^公式缓存值'

# 2,000 cells sharing one text of 16,000 a's and three SUMIF(A1:A2000,"*aaa...ab") (250 a's): each
# match is bounded on its own, 6,000 of them are 24 G steps.
bomb=$data/wildcards.xls
[ -f "$bomb" ] || "$python" - "$bomb" <<'PY'
import sys
import xlwt
wb = xlwt.Workbook()
ws = wb.add_sheet("Data")
for r in range(2000):
    ws.write(r, 0, "a" * 16000)
for r in range(3):
    ws.write(r, 2, xlwt.Formula('SUMIF(A1:A2000,"*%sb")' % ("a" * 250)))
ws.write(5, 2, xlwt.Formula("D1*2"))
wb.save(sys.argv[1])
PY
/usr/bin/time -f "wildcards: %e s, peak RSS %M KB, file $(wc -c <"$bomb") bytes" \
    "$build/tools/xlstool/xlstool" edit "$bomb" "$out/wildcards.xls" Data set:D1=5

# 3,000 texts under 2,000 rows of SUMPRODUCT(1*(A1:A65536="x1")), COUNTIF(A1:A65536,"<>x1") and a
# sorted VLOOKUP over A1:B65536: the arrays' elements count against the same bound.
arrays=$data/arrays.xls
[ -f "$arrays" ] || "$python" - "$arrays" <<'PY'
import sys
import xlwt
wb = xlwt.Workbook()
ws = wb.add_sheet("Data")
for r in range(3000):
    ws.write(r, 0, "x%d" % (r % 7))
for r in range(2000):
    ws.write(r, 2, xlwt.Formula('SUMPRODUCT(1*(A1:A65536="x1"))'))
    ws.write(r, 3, xlwt.Formula('COUNTIF(A1:A65536,"<>x1")'))
    ws.write(r, 4, xlwt.Formula('VLOOKUP("zz",A1:B65536,2,TRUE)'))
wb.save(sys.argv[1])
PY
/usr/bin/time -f "arrays: %e s, peak RSS %M KB, file $(wc -c <"$arrays") bytes" \
    "$build/tools/xlstool/xlstool" edit "$arrays" "$out/arrays.xls" Data set:B1=5
"$build/tools/xlstool/xlstool" check "$out/arrays.xls" 2>/dev/null | grep '^公式缓存值'
