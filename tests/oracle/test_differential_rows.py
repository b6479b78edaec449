"""The same edits done by LibreOffice (over UNO) and by our engine (xlstool edit), both results read
back by independent readers and compared: cell values, formulas as text, merged ranges, hidden
columns, row heights, hidden rows (xlrd and LibreOffice), defined names (LibreOffice), comments
with their authors (LibreOffice and POI) and hyperlinks (POI). Where LibreOffice is known to depart from Excel, KNOWN_DIFFERENCES says how,
and the engine is held to Excel's behaviour. Every file the engine saves passes xlstool check
(nothing beyond what its input already had) and opens without a word in LibreOffice, Gnumeric and
POI.

Formulas are marked for calculation on load, and the engine computes the cached results of those
it can (test_cached_results.py). Values of formula cells are compared as LibreOffice and Gnumeric
show them when they open our file, and RecalculationOnLoad checks that they show the recomputed
totals, not the stale cache of a formula the engine leaves alone (which xlrd still sees)."""

import fnmatch
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import biff  # noqa: E402
import lo_session  # noqa: E402
import readers  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
XLSTOOL = os.environ.get("SM_XLSTOOL", os.path.join(SOURCE, "build", "tools", "xlstool", "xlstool"))
ROWS = os.path.join(SOURCE, "tests", "fixtures", "rows")
CORPUS = os.path.join(SOURCE, "..", "shared", "corpus")

# Edits as xlstool edit takes them: hide:C, set:G11=3.5, text:D11=abc, delrow:12 (as shown, from 1).
# Rows of the fixtures' layout (tests/fixtures/rows/manifest.json): merges A33:B35, C37:D37, B45:B48,
# G5 =B12 and G7 =SUM(B10:B12), B31 =SUM(B3:B30), a hyperlink to Refs!A1 in C20, comments on B10,
# C25 and D45 (a comment goes with its row, as in Excel and LibreOffice).
FIXTURE_CASES = {
    "hide the merge's columns": ["hide:C", "hide:F", "hide:I", "hide:M"],
    "write numbers and texts, over formulas too": [
        "set:B11=1000", "text:C12=abc", "set:D13=3.5", "set:G5=7", "text:E14=x"],
    "first row of a merged range": ["delrow:33"],
    "inside a merged range": ["delrow:34"],
    "last row of a merged range": ["delrow:35"],
    "a one-row merged range": ["delrow:37"],
    "the last row of data": ["delrow:48"],
    "a row past the used range": ["delrow:60"],
    "a row formulas refer to": ["delrow:12"],
    "a row with a hyperlink": ["delrow:20"],
    "a row with a comment": ["delrow:10"],
    "two rows with comments, one after the other moved": ["delrow:25", "delrow:44"],
    "every row with a comment": ["delrow:45", "delrow:25", "delrow:10"],
    "one row deleted three times": ["delrow:12", "delrow:12", "delrow:12"],
    "as the merge does": ["hide:C", "hide:F", "hide:I", "hide:M", "set:H11=25", "set:B11=99",
                          "delrow:12", "delrow:12", "text:C20=合并"],
}
# The writers whose files hold every structure above get every case; the others a few.
FEW = ["write numbers and texts, over formulas too", "inside a merged range", "a row formulas refer to",
       "one row deleted three times", "as the merge does", "a row with a comment", "every row with a comment"]
FIXTURES = {"rows_lo.xls": list(FIXTURE_CASES), "rows_poi.xls": list(FIXTURE_CASES),
            "rows_gnumeric.xls": list(FIXTURE_CASES), "rows_jxl.xls": FEW, "rows_xlwt.xls": FEW}

# Corpus files with the structures: vertical merges and long sums (57925), a one-row merge and
# shared formulas (44235), two-row merges and shared formulas beside a chart sheet (44010).
CORPUS_CASES = [
    ("poi/57925.xls", "Расходы", ["delrow:10"]),        # first row of several merged ranges
    ("poi/57925.xls", "Расходы", ["delrow:12", "delrow:12"]),
    ("poi/57925.xls", "Расходы", ["delrow:15"]),        # their last row
    ("poi/57925.xls", "Расходы", ["delrow:20", "set:D18=5"]),  # a term of the sums in row 17
    ("poi/57925.xls", "Дефициты", ["delrow:36"]),       # anchor row of two shared formulas
    ("poi/44235.xls", "Sheet1", ["delrow:2"]),          # a one-row merged range
    ("poi/44235.xls", "Sheet1", ["delrow:261", "hide:B"]),  # anchor row of a shared formula
    ("poi/44235.xls", "Sheet1", ["delrow:263", "delrow:263"]),  # inside one
    ("poi/44010-SingleChart.xls", "auto_1", ["delrow:1"]),  # top row of two-row merges
    ("poi/44010-SingleChart.xls", "auto_1", ["delrow:3"]),  # anchor row of three shared formulas
    ("poi/44010-SingleChart.xls", "auto_1", ["delrow:5", "set:F4=1"]),
    ("poi/27933.xls", "Excel Test", ["delrow:4", "delrow:20", "delrow:20"]),  # a merged range's first row
    ("libxls/test2.xls", "Sheet1", ["delrow:12", "delrow:12", "hide:B"]),  # Excel's, DBCELL without INDEX
    # rows with comments, in files of Excel: on every row (SimpleWithComments), one of many (33082)
    ("poi/SimpleWithComments.xls", "Sheet1", ["delrow:1", "delrow:1"]),
    ("poi/comments.xls", "Sheet1", ["delrow:1", "delrow:2"]),
    ("poi/33082.xls", "Sheet1", ["delrow:2"]),
]

# Deletions Excel refuses, or that the engine cannot do yet: the engine must refuse them and leave
# no file behind. (file pattern, edits, what the message says)
REFUSED = [
    ("rows_[lpg]*.xls", ["delrow:4"], "数组公式"),  # part of the array H3:H5: Excel refuses as well
]


# Where LibreOffice's result is not Excel's. Each entry: what differs, and a function that turns
# what LibreOffice gives (its result read by xlrd, the input read by xlrd, the edits) into what
# Excel gives; the test checks that LibreOffice still behaves so and holds the engine to Excel.
def _excel_merges(merged, ops, lo=False):
    merged = list(merged)
    for op in ops:
        kind, _, arg = op.partition(":")
        if kind != "delrow":
            continue
        row, out = int(arg) - 1, []
        for r0, c0, r1, c1 in merged:
            if lo and r0 == row and r1 > r0:
                continue  # LibreOffice: gone with its first row
            if r0 <= row <= r1:
                r1 -= 1
            elif row < r0:
                r0, r1 = r0 - 1, r1 - 1
            if r1 >= r0 and (r1 > r0 or c1 > c0):
                out.append((r0, c0, r1, c1))
        merged = out
    return sorted(merged)


# Where LibreOffice's result is not Excel's: what differs, and how the test models each side.
def _shift_rows(by_row, ops):
    """{row: x} after the deletions of ops, as every program moves row heights."""
    for op in ops:
        kind, _, arg = op.partition(":")
        if kind == "delrow":
            row = int(arg) - 1
            by_row = {(r - 1 if r > row else r): v for r, v in by_row.items() if r != row}
    return by_row


def _moved_comments(comments, ops):
    """{(row, col): x} after the deletions of ops: a comment goes with its row."""
    for op in ops:
        kind, _, arg = op.partition(":")
        if kind == "delrow":
            row = int(arg) - 1
            comments = {((r - 1 if r > row else r), c): v for (r, c), v in comments.items() if r != row}
    return comments


KNOWN_DIFFERENCES = {
    "comment author": "LibreOffice writes a comment's author into .xls as a blank and reads none back; "
                      "POI reads the author, so the engine's comments (text, author, cell) as POI reads "
                      "them are compared with the input's moved by the deletions, their texts and cells "
                      "with LibreOffice's result as well.",
    "merged": "LibreOffice drops a merged range whose first row is deleted; Excel keeps the rows "
              "left (a range left with one cell goes in both). The merged ranges of the edited sheet "
              "are checked against both models: LibreOffice's result against its own, the engine's "
              "against Excel's.",
    "row heights": "LibreOffice writes some rows of the default height (255 twips) as rows of a custom "
                   "height where the input had none (57925.xls); such rows are not compared. Excel's "
                   "row heights move with their rows, which both sides must do.",
    "empty name": "LibreOffice writes a defined name without a formula (Gnumeric's "
                  "Excel_BuiltIn_Print_Area) as =NA(); Excel keeps it empty, as the engine does.",
    "hyperlink location": "LibreOffice writes a link into the workbook as Refs!A1 where the file said "
                          "'Refs'!A1; both name the same cell, so quotes around sheet names are not compared.",
}


def lo_edit(path, out, sheet_name, ops):
    office = lo_session.office()
    doc, events = office.load(path, read_only=False)
    try:
        ws = doc.Sheets.getByName(sheet_name)
        for op in ops:
            kind, _, arg = op.partition(":")
            if kind == "hide":
                ws.Columns.getByIndex(readers.a1(arg + "1")[1]).IsVisible = False
            elif kind == "delrow":
                ws.Rows.removeByIndex(int(arg) - 1, 1)
            else:
                ref, _, v = arg.partition("=")
                r, c = readers.a1(ref)
                cell = ws.getCellByPosition(c, r)
                if kind == "set":
                    cell.setValue(float(v))
                else:
                    cell.setString(v)
        office.store(doc, out, "MS Excel 97")
    finally:
        office.close(doc)
    return events


def engine_edit(path, out, sheet_name, ops):
    return subprocess.run([XLSTOOL, "edit", path, out, sheet_name] + ops, capture_output=True, text=True, timeout=120)


def check_problems(path):
    p = subprocess.run([XLSTOOL, "check", path], capture_output=True, text=True, timeout=120)
    # offsets and counts move with the edit; what a problem is does not
    return {re.sub(r"\d+", "N", line) for line in p.stdout.splitlines() if line.strip()}


def differences(label, want, got, keys):
    out = []
    for key in keys:
        w, g = want.get(key), got.get(key)
        if w == g:
            continue
        if isinstance(w, dict) and isinstance(g, dict):
            for k in sorted(set(w) | set(g), key=str):
                if w.get(k) != g.get(k) and not _same_number(w.get(k), g.get(k)):
                    out.append("%s %s %s%s: LibreOffice %r, engine %r" % (
                        label, key, readers.col_letter(k[1]) if isinstance(k, tuple) else "",
                        k[0] + 1 if isinstance(k, tuple) else k, w.get(k), g.get(k)))
        else:
            out.append("%s %s: LibreOffice %r, engine %r" % (label, key, sorted(w), sorted(g)))
    return out


def _same_number(a, b):
    if not (isinstance(a, tuple) and isinstance(b, tuple) and a[0] == b[0] == "number"):
        return False
    return abs(a[1] - b[1]) <= 1e-9 * max(1.0, abs(a[1]))


def _hyperlinks(sheet):
    return sorted(h[:4] + (re.sub(r"'([^'!]+)'!", r"\1!", h[4] or ""),) for h in sheet["hyperlinks"])


def drawing_problems(path, ours):
    """Shape counts that held in the input must hold in our file: each drawing's FDG counts its
    shapes, the drawing group's total counts those of every drawing."""
    before, after = biff.drawing_counts(path), biff.drawing_counts(ours)
    out = []
    for i, ((csp0, n0), (csp, n)) in enumerate(zip(before["sheets"], after["sheets"])):
        if csp0 == n0 and csp != n:
            out.append("drawing %d: FDG counts %r shapes, holds %d" % (i, csp, n))
    total0, total = sum(n for _, n in before["sheets"]), sum(n for _, n in after["sheets"])
    if before["saved"] == total0 and after["saved"] != total:
        out.append("drawing group: FDGG counts %r shapes, the drawings hold %d" % (after["saved"], total))
    return out


class Differential(unittest.TestCase):
    def run_case(self, path, sheet_name, ops, tmp):
        base = os.path.join(tmp, "%d" % len(os.listdir(tmp)))
        ours, theirs = base + "-engine.xls", base + "-lo.xls"
        done = engine_edit(path, ours, sheet_name, ops)
        self.assertEqual(done.returncode, 0, done.stderr)
        # LibreOffice now and then drops merged ranges that a deletion cuts, on a busy machine;
        # its model is what it gives on most tries, so a result off that model is made again
        lo_model = _excel_merges(readers.sheet(readers.read_xlrd(path), sheet_name)["merged"], ops, lo=True)
        for _ in range(3):
            lo_edit(path, theirs, sheet_name, ops)
            if readers.sheet(readers.read_xlrd(theirs), sheet_name)["merged"] == lo_model:
                break

        problems = ["xlstool check: " + p for p in sorted(check_problems(ours) - check_problems(path))]
        problems += drawing_problems(path, ours)
        for reader, msgs in readers.complaints(ours, ("libreoffice", "gnumeric", "poi")).items():
            problems += ["%s complains: %s" % (reader, m) for m in msgs]

        x_in = readers.read_xlrd(path)
        x_lo, x_ours = readers.read_xlrd(theirs), readers.read_xlrd(ours)
        l_lo, l_ours = readers.read_libreoffice(theirs), readers.read_libreoffice(ours)
        p_in, p_lo, p_ours = readers.read_poi(path), readers.read_poi(theirs), readers.read_poi(ours)
        self.assertEqual([s["name"] for s in x_ours["sheets"]], [s["name"] for s in x_in["sheets"]])
        names = {k: ("" if v == "NA()" and l_ours["names"].get(k) == "" else v) for k, v in l_lo["names"].items()}
        problems += differences("LibreOffice", {"names": names}, l_ours, ["names"])
        for got in x_ours["sheets"]:
            name = got["name"]
            edited = name == sheet_name
            # LibreOffice rewrites what no edit touched (row heights, for one): an untouched sheet's
            # layout is compared with the input, its formulas and values with LibreOffice's result
            want = readers.sheet(x_lo if edited else x_in, name)
            # formula cells, arrays' cells included (POI names a formula in each)
            formulas = set(readers.sheet(l_lo, name)["formulas"]) | set(readers.sheet(p_lo, name)["formulas"])
            for sh in (want, got):
                sh["constants"] = {k: v for k, v in sh["cells"].items() if k not in formulas}
            if edited:
                before = readers.sheet(x_in, name)["merged"]
                lo_model, excel = _excel_merges(before, ops, lo=True), _excel_merges(before, ops)
                if want["merged"] != lo_model:
                    problems.append("LibreOffice's merged ranges are no longer what KNOWN_DIFFERENCES says: "
                                    "%r, expected %r" % (want["merged"], lo_model))
                want["merged"] = excel
                heights = _shift_rows(readers.sheet(x_in, name)["row_heights"], ops)
                want["row_heights"] = {r: h for r, h in want["row_heights"].items()
                                       if r in heights or h != 255}
            problems += differences("xlrd " + name, want, got,
                                    ["constants", "merged", "hidden_columns", "row_heights", "hidden_rows"])
            # formulas as text, and every value as LibreOffice shows it on opening the file
            problems += differences("LibreOffice " + name, readers.sheet(l_lo, name), readers.sheet(l_ours, name),
                                    ["formulas", "cells", "comments"])
            w, g = readers.sheet(p_lo, name), readers.sheet(p_ours, name)
            texts = lambda sh: {k: text for k, (text, _) in sh["comments"].items()}
            problems += differences("POI " + name, {"comments": texts(w), "hyperlinks": _hyperlinks(w)},
                                    {"comments": texts(g), "hyperlinks": _hyperlinks(g)},
                                    ["comments", "hyperlinks"])
            before = readers.sheet(p_in, name)["comments"]
            problems += differences("POI (input moved) " + name,
                                    {"comments": _moved_comments(before, ops) if edited else before}, g, ["comments"])
        self.assertFalse(problems, "\n".join(problems))

    def test_refusals(self):
        with tempfile.TemporaryDirectory(prefix="sm-diff-") as tmp:
            for pattern, ops, message in REFUSED:
                for name in sorted(fnmatch.filter(FIXTURES, pattern)):
                    with self.subTest(file=name, ops=ops):
                        out = os.path.join(tmp, "%s-%s" % (ops[0].replace(":", ""), name))
                        done = engine_edit(os.path.join(ROWS, name), out, "Data", ops)
                        self.assertEqual(done.returncode, 1, done.stderr)
                        self.assertIn(message, done.stderr)
                        self.assertFalse(os.path.exists(out))

    def test_fixtures(self):
        with tempfile.TemporaryDirectory(prefix="sm-diff-") as tmp:
            for name, cases in FIXTURES.items():
                for case in cases:
                    with self.subTest(file=name, case=case):
                        self.run_case(os.path.join(ROWS, name), "Data", FIXTURE_CASES[case], tmp)

    def test_corpus(self):
        if not os.path.isdir(CORPUS):
            if os.environ.get("CI") == "true":
                self.fail("no corpus at %s" % CORPUS)
            self.skipTest("no corpus at %s" % CORPUS)
        with tempfile.TemporaryDirectory(prefix="sm-diff-") as tmp:
            for name, sheet_name, ops in CORPUS_CASES:
                with self.subTest(file=name, ops=ops):
                    self.run_case(os.path.join(CORPUS, name), sheet_name, ops, tmp)


class RecalculationOnLoad(unittest.TestCase):
    """A number written and a row deleted under totals: the engine writes the new totals into the
    cache where it can compute them (xlrd reads them), and the totals over defined names, which it
    leaves as they were cached, LibreOffice and Gnumeric compute when they open the file."""

    def test_totals_are_recomputed_on_opening(self):
        with tempfile.TemporaryDirectory(prefix="sm-recalc-") as tmp:
            for name in ("rows_lo.xls", "rows_poi.xls", "rows_gnumeric.xls"):
                with self.subTest(file=name):
                    out = os.path.join(tmp, name)
                    done = engine_edit(os.path.join(ROWS, name), out, "Data", ["set:B11=1000", "delrow:12"])
                    self.assertEqual(done.returncode, 0, done.stderr)
                    cached = readers.read_xlrd(out)
                    data = readers.sheet(cached, "Data")
                    b = [readers.value(data, "B%d" % r) for r in range(3, 30)]
                    total = sum(b)
                    # B30 =SUM(B3:B29) and Refs!A1, A2 over it; G7 =SUM(B10:B11); Refs!A5 the same
                    computed = {("Data", "B30"): total, ("Refs", "A1"): total, ("Refs", "A2"): total,
                                ("Data", "G7"): b[7] + b[8], ("Refs", "A5"): b[7] + b[8]}
                    # Refs!A6 =SUM(Prices), A7 =Total: names, which the engine does not compute
                    by_name = {("Refs", "A6"): total, ("Refs", "A7"): total}
                    got = {k: readers.value(readers.sheet(cached, k[0]), k[1]) for k in computed}
                    self.assertEqual(got, computed, "xlrd")
                    for k, v in by_name.items():
                        stale = readers.value(readers.sheet(cached, k[0]), k[1])
                        self.assertNotEqual(stale, v, "the cache of %s!%s is not stale: this proves nothing" % k)
                    want = {**computed, **by_name}
                    for reader in ("libreoffice", "gnumeric"):
                        shown = readers.READERS[reader](out)
                        got = {k: readers.value(readers.sheet(shown, k[0]), k[1]) for k in want}
                        self.assertEqual(got, want, reader)

    def test_gnumeric_recomputes_because_the_file_asks(self):
        # POI left the array H3:H5 with the cached results 20, 20, 20; Gnumeric shows them from the
        # input but computes 20, 40, 60 in a file the engine edited
        src = os.path.join(ROWS, "rows_poi.xls")
        with tempfile.TemporaryDirectory(prefix="sm-recalc-") as tmp:
            out = os.path.join(tmp, "out.xls")
            done = engine_edit(src, out, "Data", ["hide:C"])
            self.assertEqual(done.returncode, 0, done.stderr)
            cells = ("H3", "H4", "H5")
            before = readers.sheet(readers.read_gnumeric(src), "Data")
            after = readers.sheet(readers.read_gnumeric(out), "Data")
            self.assertEqual([readers.value(before, c) for c in cells], [20, 20, 20])
            self.assertEqual([readers.value(after, c) for c in cells], [20, 40, 60])


if __name__ == "__main__":
    unittest.main()
