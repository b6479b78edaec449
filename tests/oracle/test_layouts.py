#!/usr/bin/python3
"""Statements whose layout the merge once misread, or whose numbers it once joined or dropped
(tests/fixtures/layouts, written by xlwt and LibreOffice), merged by settlement-merge-cli and read
back by xlrd: each merges into the rows the reference rules give, every column's total kept and
the cells beside the table unchanged, or is refused with the reference rules' message; the input
is untouched."""

import glob
import math
import os
import sys
import tempfile
import shutil
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "gen"))

import merge_rules  # noqa: E402
import merged_check  # noqa: E402
import readers  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
LAYOUTS = sorted(glob.glob(os.path.join(SOURCE, "tests", "fixtures", "layouts", "*.xls")))
TRADES = merged_check.TRADES
MONEY = ["lots", "fee", "turnover", "premium", "profit"]


def sheet_rows(path):
    rows = {}
    for (r, c), (_, v) in readers.sheet(readers.read_xlrd(path), TRADES)["cells"].items():
        rows.setdefault(r + 1, {})[readers.col_letter(c)] = v
    return rows


def totals(rows, cols, first):
    return {role: math.fsum(x for x in (merge_rules.as_decimal(c.get(cols[role])) for r, c in rows.items() if r >= first)
                            if x is not None)
            for role in MONEY if cols[role]}


class Layouts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="merge_layouts_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_the_fixtures_hold_what_the_generator_meant(self):
        self.assertGreaterEqual(len(LAYOUTS), 12)
        self.assertIn("LibreOffice", {merged_check.expected_of(p)["writer"].split()[0] for p in LAYOUTS})
        for path in LAYOUTS:
            with self.subTest(os.path.basename(path)):
                exp = merged_check.expected_of(path)
                rows = sheet_rows(path)
                self.assertEqual({str(r): c for r, c in rows.items()}, exp["rows"])
                got = merge_rules.merge(rows, exp["last_used_row"])
                failure = got["failure"]
                if failure and failure.startswith("refused: "):
                    failure = failure[len("refused: "):]
                self.assertEqual(failure, exp["expected"]["failure"])

    def test_each_merges_right_or_is_refused_with_its_reason(self):
        refused = merged = 0
        for path in LAYOUTS:
            with self.subTest(os.path.basename(path)):
                exp = merged_check.expected_of(path)["expected"]
                output = os.path.join(self.dir, os.path.basename(path))
                result = merged_check.run_merge(self, CLI, path, output, "--trace")
                if exp["failure"]:
                    refused += 1
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr, f"settlement-merge-cli：在“{os.path.basename(path)}”的工作表“{TRADES}”中，"
                                                     f"{exp['failure']}\n")
                    self.assertFalse(os.path.exists(output))
                    continue
                merged += 1
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(result.stdout.splitlines()), 1 + exp["trace_lines"])
                after = sheet_rows(output)
                # every cell, the rows above the fills and the cells beside them included
                self.assertEqual({str(r): c for r, c in after.items()}, exp["rows"])
                for r, cells in readers.sheet(readers.read_xlrd(output), TRADES)["cells"].items():
                    v = exp["rows"][str(r[0] + 1)][readers.col_letter(r[1])]
                    self.assertEqual(cells[0], merged_check.kind_of(v), r)  # no number written back as a text
                cols, first = exp["columns"], exp["columns"]["first_trade_row"]
                before = totals(sheet_rows(path), cols, first)
                for role, total in totals(after, cols, first).items():
                    self.assertAlmostEqual(total, before[role], delta=0.005, msg=role)
        self.assertGreaterEqual((refused, merged), (4, 7))


if __name__ == "__main__":
    unittest.main()
