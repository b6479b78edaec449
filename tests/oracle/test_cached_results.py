#!/usr/bin/python3
"""Cached formula results after an edit. The engine computes formulas over numbers, text,
references and ranges (on this or another sheet), the operators and the functions of its table
(xls/calc/calc_functions.cpp), and writes their results into the file, so
that xlrd (reading the cache) sees what LibreOffice computes when it opens the file. Formulas
outside that keep the cached result their writer gave them; every formula keeps the mark that
makes spreadsheet programs calculate it on load."""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

import xlrd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures", "gen"))

import biff  # noqa: E402
import formulas_table as T  # noqa: E402
import readers  # noqa: E402

XLSTOOL = os.environ.get("SM_XLSTOOL", os.path.join(SOURCE, "build", "tools", "xlstool", "xlstool"))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
FORMULAS = os.path.join(SOURCE, "tests", "fixtures", "formulas")
ERRORS = {0x00: "#NULL!", 0x07: "#DIV/0!", 0x0F: "#VALUE!", 0x17: "#REF!", 0x1D: "#NAME?", 0x24: "#NUM!",
          0x2A: "#N/A"}

# A1 := 40 and A7 := "pear" change most results; deleting the empty row 10 moves every formula up.
EDITS = ["set:A1=40", "text:A7=pear", "delrow:10"]
# POI stores IFERROR under the name "IFERROR" without Excel's _xlfn. prefix, which LibreOffice
# reads as an unknown function (#NAME?): the engine leaves it as POI cached it.
NOT_COMPUTED = {"formulas_poi.xls": {"IFERROR(A1/A4,-1)", "IFERROR(A1/2,-1)"}}


def xlrd_value(cell):
    """As LibreOffice's reader gives it: logical values as numbers, errors by name."""
    if cell.ctype == xlrd.XL_CELL_ERROR:
        return ERRORS[cell.value]
    if cell.ctype == xlrd.XL_CELL_BOOLEAN:
        return float(cell.value)
    return cell.value


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return abs(a - b) <= 1e-12 * max(1.0, abs(a), abs(b))
    return a == b


def problems(path):
    p = subprocess.run([XLSTOOL, "check", path], capture_output=True, text=True, timeout=120)
    return {re.sub(r"\d+", "N", line) for line in p.stdout.splitlines() if line.strip()}


def always_calc_flags(path):
    """fAlwaysCalc of every FORMULA record, in file order."""
    return [bool(struct.unpack_from("<H", r.data, 14)[0] & 1) for r in biff.records(path) if r.name == "FORMULA"]


class FormulaTable(unittest.TestCase):
    def test_cached_results_are_what_libreoffice_computes(self):
        with tempfile.TemporaryDirectory(prefix="sm-cached-") as tmp:
            for name in ("formulas_lo.xls", "formulas_poi.xls", "formulas_gnumeric.xls"):
                with self.subTest(file=name):
                    src = os.path.join(FORMULAS, name)
                    out = os.path.join(tmp, name)
                    done = subprocess.run([XLSTOOL, "edit", src, out, "Data"] + EDITS, capture_output=True, text=True,
                                          timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertLessEqual(problems(out), problems(src))
                    self.assertTrue(all(always_calc_flags(out)))

                    before = xlrd.open_workbook(src).sheet_by_name("Data")
                    after = xlrd.open_workbook(out).sheet_by_name("Data")
                    shown = readers.sheet(readers.read_libreoffice(out), "Data")["cells"]
                    kept = NOT_COMPUTED.get(name, set()) | set(T.KEPT)
                    changed = 0
                    for i, formula in enumerate(T.FORMULAS + T.KEPT):
                        row = T.FIRST_ROW + i
                        old = xlrd_value(before.cell(row, 5))
                        ours = xlrd_value(after.cell(row - 1, 5))
                        if formula in kept:
                            self.assertTrue(same(ours, old), "%s: %r, cached %r" % (formula, ours, old))
                            continue
                        theirs = shown.get((row - 1, 5), (None, ""))[1]
                        self.assertTrue(same(ours, theirs), "%s: ours %r, LibreOffice %r" % (formula, ours, theirs))
                        changed += not same(ours, old)
                    # the edits must have made most caches stale, or the comparison shows little
                    self.assertGreater(changed, 12, "stale caches")
                    # and LibreOffice does compute the kept ones differently: they are stale
                    for formula in T.KEPT:
                        row = T.FIRST_ROW + (T.FORMULAS + T.KEPT).index(formula) - 1
                        self.assertFalse(same(xlrd_value(after.cell(row, 5)), shown[(row, 5)][1]), formula)


class Circle(unittest.TestCase):
    def test_formulas_in_a_circle_and_what_reads_them_keep_their_cache(self):
        # xlwt writes A1 =B1+1, B1 =A1+1, C1 =A1*2, D1 5, E1 =D1*2, each cached as an empty text
        with tempfile.TemporaryDirectory(prefix="sm-cached-circle-") as tmp:
            src = os.path.join(FORMULAS, "cycle_xlwt.xls")
            out = os.path.join(tmp, "out.xls")
            done = subprocess.run([XLSTOOL, "edit", src, out, "Data", "set:D1=7"], capture_output=True, text=True,
                                  timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(xlrd.open_workbook(src).sheet_by_name("Data").row_values(0), ["", "", "", 5.0, ""])
            self.assertEqual(xlrd.open_workbook(out).sheet_by_name("Data").row_values(0), ["", "", "", 7.0, 14.0])
            self.assertEqual(always_calc_flags(out), [True] * 4)


class RowFixtures(unittest.TestCase):
    """The row-deletion workbooks of five writers (shared formulas, arrays, 3D references, names):
    after a write and a deletion, every formula cell reads in xlrd as LibreOffice computes it."""

    ROWS = os.path.join(SOURCE, "tests", "fixtures", "rows")
    # Names and HYPERLINK are not computed; JExcelApi writes Data!B3:B30 with the range operator.
    # LibreOffice computes a 3D reference to whole rows (Data!3:5) as #REF! once it recalculates.
    SKIPPED = {"SUM(Prices)", "Total", "SUM(Data!$3:$5)", "SUM(Data!$A3:$IV5)"}
    SKIPPED_IN = {"rows_jxl.xls": {"SUM(Data!B3:B30)", "SUM(Data!B10:B12)"}}

    def test_formula_cells_read_alike(self):
        with tempfile.TemporaryDirectory(prefix="sm-cached-rows-") as tmp:
            for name in ("rows_lo.xls", "rows_poi.xls", "rows_gnumeric.xls", "rows_jxl.xls", "rows_xlwt.xls"):
                with self.subTest(file=name):
                    out = os.path.join(tmp, name)
                    done = subprocess.run([XLSTOOL, "edit", os.path.join(self.ROWS, name), out, "Data", "set:B11=1000",
                                           "delrow:12"], capture_output=True, text=True, timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    book = xlrd.open_workbook(out)
                    lo = readers.read_libreoffice(out)
                    skipped = self.SKIPPED | self.SKIPPED_IN.get(name, set())
                    compared = 0
                    for sheet_name in ("Data", "Refs"):
                        ours = book.sheet_by_name(sheet_name)
                        shown = readers.sheet(lo, sheet_name)
                        for (r, c), formula in sorted(shown["formulas"].items()):
                            if formula in skipped or formula.startswith("HYPERLINK("):
                                continue
                            theirs = shown["cells"].get((r, c), ("text", ""))[1]
                            got = xlrd_value(ours.cell(r, c))
                            self.assertTrue(same(got, theirs), "%s!%s%d %s: ours %r, LibreOffice %r" % (
                                sheet_name, readers.col_letter(c), r + 1, formula, got, theirs))
                            compared += 1
                    self.assertGreater(compared, 60)


class MergedStatement(unittest.TestCase):
    """A statement with =H*G on each fill and totals =SUM(...) under them, after the merge."""

    def test_xlrd_reads_the_totals_of_the_merged_rows(self):
        with tempfile.TemporaryDirectory(prefix="sm-cached-merge-") as tmp:
            out = os.path.join(tmp, "merged.xls")
            done = subprocess.run([CLI, os.path.join(FORMULAS, "statement_lo.xls"), "-o", out], capture_output=True,
                                  text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            sheet = xlrd.open_workbook(out).sheet_by_name("成交明细")
            fills = [r for r in range(10, sheet.nrows) if sheet.cell_value(r, 3)]
            totals = fills[-1] + 1
            self.assertEqual(sheet.cell_value(totals, 0), "合计")
            self.assertLess(len(fills), 34 - 10)  # rows were merged
            merged_lots = 0
            for r in fills:
                h, g = sheet.cell_value(r, 7), sheet.cell_value(r, 6)
                self.assertAlmostEqual(sheet.cell_value(r, 14), h * g, places=6, msg="O%d" % (r + 1))
                merged_lots += h > 1
            self.assertGreater(merged_lots, 3)
            for col in (7, 8, 14):
                want = sum(sheet.cell_value(r, col) for r in fills)
                self.assertAlmostEqual(sheet.cell_value(totals, col), want, places=6)
            shown = readers.sheet(readers.read_libreoffice(out), "成交明细")["cells"]
            for r in fills + [totals]:
                self.assertAlmostEqual(shown[(r, 14)][1], sheet.cell_value(r, 14), places=6)


def recalculated(path, sheet, cells):
    """What LibreOffice gives the cells after a hard recalculation, as xlrd_value gives them."""
    import lo_session

    office = lo_session.office()
    doc, _ = office.load(path)
    try:
        doc.calculateAll()
        ws = doc.Sheets.getByName(sheet)
        out = {}
        for r, c in cells:
            cell = ws.getCellByPosition(c, r)
            if cell.getError():
                out[(r, c)] = cell.getString()
            elif cell.FormulaResultType2 == 2:  # com.sun.star.sheet.FormulaResult.STRING
                out[(r, c)] = cell.getString()
            else:
                out[(r, c)] = cell.getValue()
        return out
    finally:
        office.close(doc)


def formula_values(path, sheet_index):
    """(row, col) -> the 8 bytes of the cached result of each FORMULA record of a sheet."""
    return {struct.unpack_from("<HH", r.data): bytes(r.data[6:14]) for r in biff.records(path)
            if r.name == "FORMULA" and r.substream == sheet_index + 1}


class ExcelRules(unittest.TestCase):
    """formulas_table.RULES (criteria, text read as numbers, text compared, negative zero, texts
    longer than one record, a cell stored twice) by xlwt and Gnumeric: after an edit the cached
    results read in xlrd as LibreOffice recalculates them, or as Excel computes them where the two
    differ; the formulas whose reading hangs on a locale keep their writer's cache."""

    def test_cached_results_are_what_excel_computes(self):
        with tempfile.TemporaryDirectory(prefix="sm-cached-rules-") as tmp:
            # xlwt caches no results; Gnumeric's are mostly right before the edit
            for name, stale in (("rules_xlwt.xls", 40), ("rules_gnumeric.xls", 5)):
                with self.subTest(file=name):
                    src = os.path.join(FORMULAS, name)
                    out = os.path.join(tmp, name)
                    done = subprocess.run([XLSTOOL, "edit", src, out, "Rules"] + T.RULE_EDITS, capture_output=True,
                                          text=True, timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertLessEqual(problems(out), problems(src))
                    self.assertTrue(all(always_calc_flags(out)))
                    book = xlrd.open_workbook(out)
                    # the later record of the cell stored twice, as every reader shows it
                    self.assertEqual(book.sheet_by_name("Other").cell_value(0, 0), 30.25)
                    after = book.sheet_by_name("Rules")
                    rows = [T.RULES_FIRST_ROW + i for i in range(len(T.RULES))]
                    theirs = recalculated(out, "Rules", [(r, 5) for r in rows])
                    before = formula_values(src, 0)
                    changed = 0
                    for row, (formula, excel) in zip(rows, T.RULES):
                        ours = xlrd_value(after.cell(row, 5))
                        want = theirs[(row, 5)]
                        if excel is not None:
                            self.assertFalse(same(want, float(excel)), "%s: LibreOffice agrees with Excel now" % formula)
                            want = float(excel)
                        self.assertTrue(same(ours, want), "%s: ours %r, expected %r" % (formula, ours, want))
                        changed += before[(row, 5)] != formula_values(out, 0)[(row, 5)]
                    self.assertGreaterEqual(changed, stale, "stale caches")
                    kept_rows = range(rows[-1] + 1, rows[-1] + 1 + len(T.RULES_KEPT))
                    ours = formula_values(out, 0)
                    for row, formula in zip(kept_rows, T.RULES_KEPT):
                        self.assertEqual(ours[(row, 5)], before[(row, 5)], formula)


class CopiedSheet(unittest.TestCase):
    """A sheet nobody edits whose formulas read the edited one: its text results grow and shrink
    as it is copied, over several row blocks, and its references follow the deleted rows."""

    def test_text_results_of_a_copied_sheet(self):
        import xlwt

        with tempfile.TemporaryDirectory(prefix="sm-cached-copied-") as tmp:
            src, out = os.path.join(tmp, "src.xls"), os.path.join(tmp, "out.xls")
            wb = xlwt.Workbook()
            data, report = wb.add_sheet("Data"), wb.add_sheet("Report")
            for r in range(120):
                data.write(r, 0, "t%d" % r)
                data.write(r, 1, r)
                report.write(r, 0, xlwt.Formula('Data!A%d&"-"&Data!B%d' % (r + 1, r + 1)))
                report.write(r, 1, xlwt.Formula("Data!B%d*2" % (r + 1)))
                report.write(r, 2, xlwt.Formula('IF(Data!B%d>60,"",Data!A%d)' % (r + 1, r + 1)))
            wb.save(src)
            edits = ["text:A3=" + "long" * 300, "text:A50=x", "delrow:10", "delrow:70"]
            done = subprocess.run([XLSTOOL, "edit", src, out, "Data"] + edits, capture_output=True, text=True,
                                  timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertLessEqual(problems(out), problems(src))
            self.assertTrue(all(always_calc_flags(out)))
            cells = [(r, c) for r in range(120) for c in range(3)]
            theirs = recalculated(out, "Report", cells)
            ours = xlrd.open_workbook(out).sheet_by_name("Report")
            # rows 10 and 71 were deleted (the second as row 70 after the first): their references
            # are #REF!, and so is what reads them in Excel (LibreOffice gives #VALUE! for #REF!*2)
            gone = {9, 70}
            for r, c in cells:
                want = "#REF!" if r in gone else theirs[(r, c)]
                self.assertTrue(same(xlrd_value(ours.cell(r, c)), want), "Report!%s%d: ours %r, expected %r" % (
                    readers.col_letter(c), r + 1, xlrd_value(ours.cell(r, c)), want))
            # xlwt caches every result as an empty text: the texts are new STRING records
            self.assertEqual(ours.cell_value(2, 0), "long" * 300 + "-2")
            self.assertEqual(xlrd_value(ours.cell(9, 0)), "#REF!")


class WorkBound(unittest.TestCase):
    """Past the links between formulas that one save may follow, the formulas linked before keep
    being computed; only those past the bound keep their caches."""

    def test_formulas_before_the_bound_are_computed(self):
        import xlwt

        with tempfile.TemporaryDirectory(prefix="sm-cached-bound-") as tmp:
            src, out = os.path.join(tmp, "src.xls"), os.path.join(tmp, "out.xls")
            wb = xlwt.Workbook()
            ws = wb.add_sheet("Data")
            # B1:B2100 formulas, and in every row C =SUM(B1:B2100): 2,100 links a row, 10 M at row 4,762
            for r in range(6000):
                ws.write(r, 0, r)
                if r < 2100:
                    ws.write(r, 1, xlwt.Formula("A%d*2" % (r + 1)))
                ws.write(r, 2, xlwt.Formula("SUM($B$1:$B$2100)"))
                ws.write(r, 3, xlwt.Formula("A%d+1" % (r + 1)))
            wb.save(src)
            done = subprocess.run([XLSTOOL, "edit", src, out, "Data", "set:A1=1"], capture_output=True, text=True,
                                  timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            sheet = xlrd.open_workbook(out).sheet_by_name("Data")
            total = 2 * sum(range(2100)) + 2
            self.assertEqual([sheet.cell_value(r, 2) for r in (0, 4000)], [total, total])
            self.assertEqual([sheet.cell_value(r, 3) for r in (0, 4000)], [2.0, 4001.0])
            # xlwt caches every result as an empty text
            self.assertEqual([sheet.cell_value(5999, c) for c in (2, 3)], ["", ""])


if __name__ == "__main__":
    unittest.main()
