"""Prints the benchmark table from run.sh's results, checks the goals, and reads the merged
statements back with xlrd.  /usr/bin/python3 summarize.py RESULTS DATA OUT"""

import json
import os
import sys

import xlrd

SIZES = [2000, 20000, 65000]
MB = 1024 * 1024


def hyperfine(results, n):
    with open(os.path.join(results, "whole-%d.json" % n)) as f:
        runs = json.load(f)["results"]
    # commands in run.sh's order: cp, xlstool copy, merge. The median is what the goals are judged
    # on: it stays put when other work on the machine stretches a few runs.
    return {name: (r["median"] * 1000, r["mean"] * 1000, r["stddev"] * 1000, r["min"] * 1000)
            for name, r in zip(["cp", "copy", "merge"], runs)}


def paired(results, n):
    with open(os.path.join(results, "paired-%d.json" % n)) as f:
        return json.load(f)


def peaks(results, n):
    out = {}
    with open(os.path.join(results, "peak-%d.txt" % n)) as f:
        for line in f:
            key, value = line.split()
            out[key] = int(value)
    return out


def deletions(results):
    """(heading, figures, total ms) for each case, and the process's peak RSS line."""
    with open(os.path.join(results, "delete.txt")) as f:
        lines = f.read().splitlines()
    cases = []
    for heading, figures in zip(lines[0:-1:2], lines[1:-1:2]):
        total = float(figures.split("total")[1].split()[0])
        cases.append((heading, figures, total))
    return cases, lines[-1]


def check_merged(path, expected):
    """What the merge must leave: the header, one row a run, the totals row; no two neighbours
    left that agree in D and G; H summed over all trades unchanged; C, F, I, M hidden."""
    book = xlrd.open_workbook(path, formatting_info=True)
    sheet = book.sheet_by_name("成交明细")
    problems = []
    want_rows = 10 + expected["runs"] + 1
    if sheet.nrows != want_rows:
        problems.append("%d rows, expected %d" % (sheet.nrows, want_rows))
    last = sheet.nrows - 1
    if sheet.cell_value(last, 0) != "合计":
        problems.append("last row is not the totals row")
    d = sheet.col_values(3, 10, last)
    g = sheet.col_values(6, 10, last)
    h = sheet.col_values(7, 10, last)
    if any(d[i] == d[i + 1] and g[i] == g[i + 1] for i in range(len(d) - 1)):
        problems.append("neighbours that agree in D and G are left")
    if abs(sum(h) - sheet.cell_value(last, 7)) > 1e-6:
        problems.append("lots no longer add up to the totals row")
    hidden = [c for c in range(14) if c in sheet.colinfo_map and sheet.colinfo_map[c].hidden]
    if hidden != [2, 5, 8, 12]:
        problems.append("hidden columns %s" % hidden)
    return sheet.nrows, problems


def main():
    results, data, out = sys.argv[1:4]
    whole = {n: hyperfine(results, n) for n in SIZES}
    peak = {n: peaks(results, n) for n in SIZES}
    size = {n: peak[n]["size"] for n in SIZES}
    pairs = {n: paired(results, n) for n in SIZES}

    with open(os.path.join(results, "load.txt")) as f:
        print("%d cores, %s (1, 5, 15 min) before the run" % (os.cpu_count(), f.read().strip()))
    print("Whole process, ms (hyperfine: median [mean ± σ, min]); peak RSS (/usr/bin/time)")
    print("%-7s %7s | %-30s | %-30s | %-30s | %6s | %s" % ("trades", "file MB", "cp", "xlstool copy", "merge (cli)",
                                                          "copy/cp", "peak RSS MB cp / copy / merge"))
    for n in SIZES:
        cells = ["%6.1f [%6.1f ± %4.1f, %6.1f]" % whole[n][k] for k in ("cp", "copy", "merge")]
        print("%-7d %7.1f | %s | %s | %s | %5.1fx | %.1f / %.1f / %.1f" % (
            n, size[n] / MB, cells[0], cells[1], cells[2], whole[n]["copy"][0] / whole[n]["cp"][0],
            peak[n]["cp"] / 1024, peak[n]["copy"] / 1024, peak[n]["merge"] / 1024))

    print()
    print("Merge against cp in pairs (merge, cp, merge, cp, ...): medians of the pairs")
    print("%-7s | %9s | %9s | %8s | %10s | %s" % ("trades", "merge ms", "cp ms", "ratio", "merge - cp", "peak RSS MB (file + extra)"))
    for n in SIZES:
        p = pairs[n]
        print("%-7d | %9.1f | %9.1f | %7.2fx | %7.1f ms | %.1f (%.1f + %.1f)" % (
            n, p["command_median_ms"], p["cp_median_ms"], p["ratio_median"], p["difference_median_ms"],
            peak[n]["merge"] / 1024, size[n] / MB, peak[n]["merge"] / 1024 - size[n] / MB))

    print()
    print("The monthly report by its headings against a durable copy in pairs: medians of the pairs")
    print("%-7s | %9s | %9s | %8s | %s" % ("fills", "merge ms", "copy ms", "ratio", "peak RSS MB (file + extra)"))
    for n in (20000, 65000):
        with open(os.path.join(results, "paired-monthly-%d.json" % n)) as f:
            p = json.load(f)
        pk = {}
        with open(os.path.join(results, "peak-monthly-%d.txt" % n)) as f:
            for line in f:
                key, value = line.split()
                pk[key] = int(value)
        print("%-7d | %9.1f | %9.1f | %7.2fx | %.1f (%.1f + %.1f)" % (
            n, p["command_median_ms"], p["cp_median_ms"], p["ratio_median"], pk["merge"] / 1024, pk["size"] / MB,
            pk["merge"] / 1024 - pk["size"] / MB))
        print("  goal: within 1.5x the durable copy %s; peak within the file + 8 MB %s" % (
            "met" if p["ratio_median"] <= 1.5 else "MISSED", "met" if pk["merge"] * 1024 <= pk["size"] + 8 * MB else "MISSED"))

    print()
    print("Marginal cost per MB of file (ms/MB) between sizes")
    for a, b in zip(SIZES, SIZES[1:]):
        dmb = (size[b] - size[a]) / MB
        print("  %5d -> %5d: copy %.2f, merge %.2f" % (
            a, b, (whole[b]["copy"][0] - whole[a]["copy"][0]) / dmb, (whole[b]["merge"][0] - whole[a]["merge"][0]) / dmb))

    print()
    print("In process: deletions at row 11 of 成交明细 (xls::Worksheet::delete_row), then save")
    (d32, d65), peak_line = deletions(results)
    for d in (d32, d65):
        print("  " + d[0])
        print("    " + d[1])
    print("  " + peak_line)

    goals = []
    c65 = whole[65000]["copy"][0]
    goals.append(("copy 65k under 60 ms", c65 < 60, "%.1f ms" % c65))
    ratio = max(whole[n]["copy"][0] / whole[n]["cp"][0] for n in SIZES)
    goals.append(("copy within 4x cp", ratio <= 4, "worst %.1fx" % ratio))
    m1 = (whole[20000]["copy"][0] - whole[2000]["copy"][0]) / ((size[20000] - size[2000]) / MB)
    m2 = (whole[65000]["copy"][0] - whole[20000]["copy"][0]) / ((size[65000] - size[20000]) / MB)
    goals.append(("copy linear in file size", m2 <= 1.3 * m1, "%.2f then %.2f ms/MB" % (m1, m2)))
    worst = max(peak[n]["copy"] * 1024 - 3 * size[n] for n in SIZES) / MB
    goals.append(("copy peak RSS under 3x file + a few MB", worst <= 5,
                  "worst %+.1f MB over 3x file" % worst))
    goals.append(("30000 deletions on 65k rows + save under 50 ms", d65[2] < 50, "%.1f ms" % d65[2]))
    goals.append(("deletions linear in rows", d65[2] <= 2 * 1.25 * d32[2], "%.2fx for 2x rows" % (d65[2] / d32[2])))
    m20 = whole[20000]["merge"][0]
    goals.append(("merge 20k under 100 ms", m20 < 100, "%.1f ms" % m20))
    grow = m20 / whole[2000]["merge"][0]
    goals.append(("merge 20k within 12x of 2k", grow <= 12, "%.1fx" % grow))
    for n in (20000, 65000):
        r = pairs[n]["ratio_median"]
        goals.append(("merge %dk within 5x cp (paired median)" % (n // 1000), r <= 5, "%.2fx" % r))
    d2 = pairs[2000]["difference_median_ms"]
    goals.append(("merge 2k within 3 ms of cp (paired median)", d2 <= 3, "%.1f ms" % d2))
    extra = max(peak[n]["merge"] * 1024 - size[n] for n in SIZES) / MB
    goals.append(("merge peak RSS at most file + 8 MB", extra <= 8, "worst file %+.1f MB" % extra))

    print()
    print("Merged statements read back by xlrd")
    all_ok = True
    for n in SIZES:
        with open(os.path.join(data, "statement-%d.xls.json" % n)) as f:
            expected = json.load(f)
        rows, problems = check_merged(os.path.join(out, "merged-%d.xls" % n), expected)
        all_ok = all_ok and not problems
        print("  %5d trades: %d rows (%d runs + 11) %s" % (n, rows, expected["runs"],
                                                          "ok" if not problems else "; ".join(problems)))
    goals.append(("merged output as expected (xlrd)", all_ok, ""))

    print()
    print("Goals")
    for name, met, figure in goals:
        print("  %-48s %-6s %s" % (name, "met" if met else "MISSED", figure))
    return 0 if all(g[1] for g in goals) else 1


if __name__ == "__main__":
    sys.exit(main())
