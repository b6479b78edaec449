#!/usr/bin/python3
"""A trader's summary sheet after the merge: 汇总 (tests/fixtures/gen/summary_table.py) counts,
totals and looks up the fills of 成交明细 per contract, written by LibreOffice and by xlwt (the
forms it can write). Once the merge has deleted rows, every cached result on 汇总 reads in xlrd as
LibreOffice computes it on a hard recalculation of the merged file; the volatile functions keep
the cache their writer gave them, and so does a SUBTOTAL over a hidden row of 汇总. Where Excel and LibreOffice differ (days before March 1900, an
empty text under a bare "<=" or ">="), the engine gives Excel's answer: formulas_table.RULES holds
those cases, held against both in test_cached_results.ExcelRules; none of them stands on 汇总."""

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
import summary_table as S  # noqa: E402
from test_cached_results import problems, recalculated, same, xlrd_value  # noqa: E402

CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
XLSTOOL = os.environ.get("SM_XLSTOOL", os.path.join(SOURCE, "build", "tools", "xlstool", "xlstool"))
FORMULAS = os.path.join(SOURCE, "tests", "fixtures", "formulas")


def cached_bytes(path, sheet_index):
    """(row, col) -> the 8 bytes of each FORMULA record's cached result on a sheet."""
    return {struct.unpack_from("<HH", r.data): bytes(r.data[6:14]) for r in biff.records(path)
            if r.name == "FORMULA" and r.substream == sheet_index + 1}


class SummarySheet(unittest.TestCase):
    def check(self, name, least_stale, kept_subtotals):
        with tempfile.TemporaryDirectory(prefix="sm-summary-") as tmp:
            src = os.path.join(FORMULAS, name)
            out = os.path.join(tmp, "merged.xls")
            done = subprocess.run([CLI, "--trace", "-o", out, src], capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            # what keeps its cache is counted by function, after the result line, as xlstool check counts it
            caches = [line for line in done.stdout.splitlines() if line.startswith("公式缓存值：")]
            self.assertEqual(len(caches), 1, done.stdout)
            for volatile in ("TODAY", "NOW", "RAND"):
                self.assertIn("%s %d" % (volatile, len(S.CONTRACTS)), caches[0])
            # a SUBTOTAL over a row a filter may hide keeps its cache; the others are computed
            if kept_subtotals:
                self.assertIn("SUBTOTAL %d" % kept_subtotals, caches[0])
            else:
                self.assertNotIn("SUBTOTAL", caches[0])
            checked = subprocess.run([XLSTOOL, "check", src], capture_output=True, text=True, timeout=300)
            self.assertIn(caches[0][caches[0].index("个保留原缓存值"):], checked.stdout)
            merged = int(re.search(r"合并 (\d+) 行", done.stdout).group(1))
            self.assertGreater(merged, 150)
            self.assertLessEqual(problems(out), problems(src))

            index = xlrd.open_workbook(src).sheet_names().index(S.SHEET)
            before, after = cached_bytes(src, index), cached_bytes(out, index)
            book = xlrd.open_workbook(out).sheet_by_name(S.SHEET)
            old = xlrd.open_workbook(src).sheet_by_name(S.SHEET)
            forms = S.FORMS + S.VOLATILE
            cells = sorted(before)
            self.assertGreater(len(cells), 4 * len(S.CONTRACTS) * 10)
            theirs = recalculated(out, S.SHEET, cells)
            stale, computed_forms = 0, set()
            for r, c in cells:
                form = forms[c - 1]
                if form in S.VOLATILE:
                    self.assertEqual(after[(r, c)], before[(r, c)], "%s kept its cache" % form)
                    continue
                ours, want = xlrd_value(book.cell(r, c)), theirs[(r, c)]
                self.assertTrue(same(ours, want), "%s (%s): ours %r, LibreOffice %r, cached before %r" % (
                    form, S.CONTRACTS[r - S.FIRST_ROW], ours, want, xlrd_value(old.cell(r, c))))
                if not same(xlrd_value(old.cell(r, c)), want):
                    stale += 1
                    computed_forms.add(form)
            # the merge made most caches stale, or the comparison shows little
            self.assertGreaterEqual(stale, least_stale)
            return computed_forms

    def test_libreoffices_summary(self):
        # its row 15 is hidden by hand, without a filter: the SUBTOTALs over it are computed too
        computed = self.check("summary_lo.xls", 150, 0)
        # every kind of function with a result the merge changes was computed
        # every kind of function whose result the merge changes was computed (totals of lots and fees
        # stay as they were: the merge adds them up)
        for name in ("COUNTIF(", "COUNTIFS(", "AVERAGEIF(", "AVERAGEIFS(", "SUMPRODUCT(", "VLOOKUP(", "HLOOKUP(", "LOOKUP(",
                     "MATCH(", "INDEX(", "IF(", "ROUND(", "ROUNDUP(", "INT(", "CONCATENATE(", "N(", "DATE(", "YEAR(",
                     "MONTH(", "DAY(", "SUBTOTAL("):
            self.assertTrue(any(f.startswith(name) for f in computed), name)

    def test_xlwts_summary(self):
        # xlwt caches no result: every formula it wrote is stale
        self.check("summary_xlwt.xls", 250, 0)


if __name__ == "__main__":
    unittest.main()
