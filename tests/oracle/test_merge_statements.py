#!/usr/bin/python3
"""Every statement fixture (five independent writers) merged by settlement-merge-cli: the output,
read back by xlrd, holds exactly the expected rows, the four hidden columns and every other sheet
and row unchanged; LibreOffice, POI and Gnumeric open it without complaint; the input is untouched."""

import glob
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "gen"))

import merge_rules  # noqa: E402
import merged_check  # noqa: E402
import readers  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
STATEMENTS = sorted(glob.glob(os.path.join(SOURCE, "tests", "fixtures", "statements", "*.xls")))


class MergedStatements(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="merge_statements_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_each_statement(self):
        self.assertGreaterEqual(len(STATEMENTS), 5)
        for path in STATEMENTS:
            with self.subTest(os.path.basename(path)):
                self.check_statement(path)

    def check_statement(self, path):
        expected = merged_check.expected_of(path)
        output = os.path.join(self.dir, os.path.basename(path))
        result = merged_check.run_merge(self, CLI, path, output)
        if expected["expected"]["failure"]:
            self.assertEqual(result.returncode, 1)
            self.assertFalse(os.path.exists(output))
            return
        self.assertEqual(result.returncode, 0, result.stderr)
        merged = len(expected["input"]) - len(expected["expected"]["rows"])
        rows_in = {int(r): cells for r, cells in expected["input"].items()}
        end = merge_rules.merge(rows_in, expected["last_used_row"], expected["headings"])["end_row"]
        self.assertEqual(result.stdout.splitlines(), [f"{output}：合并 {merged} 行（固定列 D、G、H、J、K、L；扫描止于第 {end} 行）"])
        self.assertFalse(expected["columns_from_header"])
        self.assertEqual(set(expected["hidden_columns"]), set("CFIM"))
        merged_check.check_merged(self, path, output, expected, 10)
        self.assertEqual(readers.complaints(output), {r: [] for r in readers.ALL_READERS})


if __name__ == "__main__":
    unittest.main()
