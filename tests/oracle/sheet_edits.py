"""Checks a workbook the sheet model edited against its input, both read by independent readers.

    /usr/bin/python3 sheet_edits.py INPUT OUTPUT SHEET OPS [READERS]

OPS is a ';'-separated list applied in order to what the readers see in INPUT:
    hide:C            column C (0-based) hidden
    num:R,C,V         cell (R, C) holds the number V
    text:R,C,V        cell (R, C) holds the text V
    del:R             row R deleted, the rows below moved up (cells, row heights, hidden rows,
                      comments, and merged ranges and hyperlinks, which shrink and go when
                      no row is left, a merged range already when one cell is left)
READERS: comma-separated, default "xlrd". Exit status 0 when OUTPUT reads as the edited INPUT and
no reader complains about it more than about INPUT; otherwise the differences on standard output and status 1.
The save computes formulas again: a formula cell of OUTPUT may also read as LibreOffice computes it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import readers  # noqa: E402

READ = {"xlrd": readers.read_xlrd, "libreoffice": readers.read_libreoffice, "poi": readers.read_poi,
        "gnumeric": readers.read_gnumeric}


def shifted(rows_to_values, deleted):
    return {(r - 1 if r > deleted else r): v for r, v in rows_to_values.items() if r != deleted}


def shifted_range(r0, r1, row):
    """A row range after row `row` went: moved or shrunk; None when no row is left."""
    if r0 <= row <= r1:
        r1 -= 1
    elif row < r0:
        r0, r1 = r0 - 1, r1 - 1
    return (r0, r1) if r1 >= r0 else None


def delete_row(sheet, row):
    sheet["cells"] = {((r - 1 if r > row else r), c): v for (r, c), v in sheet["cells"].items() if r != row}
    if "comments" in sheet:
        sheet["comments"] = {((r - 1 if r > row else r), c): v for (r, c), v in sheet["comments"].items() if r != row}
    if "hyperlinks" in sheet:
        links = []
        for r0, c0, r1, c1, address in sheet["hyperlinks"]:
            rows = shifted_range(r0, r1, row)
            if rows:
                links.append((rows[0], c0, rows[1], c1, address))
        sheet["hyperlinks"] = sorted(links)
    sheet["row_heights"] = shifted(sheet["row_heights"], row)
    sheet["hidden_rows"] = {r - 1 if r > row else r for r in sheet["hidden_rows"] if r != row}
    merged = []
    for r0, c0, r1, c1 in sheet["merged"]:
        rows = shifted_range(r0, r1, row)
        if rows and (rows[1] > rows[0] or c1 > c0):
            merged.append((rows[0], c0, rows[1], c1))
    sheet["merged"] = sorted(merged)


def apply(sheet, ops):
    for op in filter(None, ops.split(";")):
        kind, _, args = op.partition(":")
        if kind == "hide":
            sheet["hidden_columns"].add(int(args))
        elif kind in ("num", "text"):
            r, c, v = args.split(",", 2)
            sheet["cells"][(int(r), int(c))] = ("number", float(v)) if kind == "num" else ("text", v)
        elif kind == "del":
            delete_row(sheet, int(args))
        else:
            raise ValueError("unknown edit %r" % op)


def same_value(a, b):
    if a is None or b is None or a[0] != b[0]:
        return a == b
    if a[0] == "number":
        return abs(a[1] - b[1]) <= 1e-9 * max(1.0, abs(a[1]), abs(b[1]))
    return a[1] == b[1]


def compare(want, got, what, computed=None):
    """`computed`: for the formula cells, what LibreOffice computes them as."""
    problems = []
    for key in ("cells", "merged", "hidden_columns", "row_heights", "hidden_rows", "comments", "hyperlinks"):
        if key not in want or key not in got:
            continue
        w, g = want[key], got[key]
        if w == g:
            continue
        if isinstance(w, dict):
            for k in sorted(set(w) | set(g), key=str)[:1000]:
                if w.get(k) != g.get(k) and not (key == "cells" and computed and same_value(g.get(k), computed.get(k))):
                    problems.append("%s %s %s: want %r, got %r" % (what, key, k, w.get(k), g.get(k)))
        else:
            problems.append("%s %s: want %r, got %r" % (what, key, sorted(w), sorted(g)))
    return problems


def main(argv):
    source, output, sheet_name, ops = argv[1:5]
    names = argv[5].split(",") if len(argv) > 5 else ["xlrd"]
    problems = []
    computed = {}
    if any(name in ("xlrd", "poi") for name in names):  # these read the caches the save computed
        for s in readers.read_libreoffice(output)["sheets"]:
            computed[s["name"]] = {k: s["cells"].get(k) for k in s.get("formulas", {})}
    for name in names:
        want_book = READ[name](source)
        got_book = READ[name](output)
        for want in want_book["sheets"]:
            got = readers.sheet(got_book, want["name"])
            if want["name"] == sheet_name:
                apply(want, ops)
            problems += compare(want, got, "%s: sheet %s:" % (name, want["name"]), computed.get(want["name"]))
    # What a reader says about the output and did not say about the input.
    before = readers.complaints(source, names)
    for reader, msgs in readers.complaints(output, names).items():
        old = list(before.get(reader, []))
        for m in msgs:
            if m in old:
                old.remove(m)
            else:
                problems.append("%s complains: %s" % (reader, m))
    for p in problems[:50]:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
