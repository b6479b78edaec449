#!/usr/bin/python3
"""Every statement fixture (five independent writers) merged by settlement-merge-cli: the output,
read back by xlrd, holds exactly the expected rows, the four hidden columns and every other sheet
and row unchanged; LibreOffice, POI and Gnumeric open it without complaint; the input is untouched."""

import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "gen"))

import merge_rules  # noqa: E402
import readers  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
STATEMENTS = sorted(glob.glob(os.path.join(SOURCE, "tests", "fixtures", "statements", "*.xls")))
TRADES = "成交明细"
TRACE = "7" * 22


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def kind_of(v):
    return "text" if isinstance(v, str) else "number"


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
        with open(path[:-4] + ".json", encoding="utf-8") as f:
            expected = json.load(f)
        before_digest = digest(path)
        output = os.path.join(self.dir, os.path.basename(path))
        result = subprocess.run([CLI, path, "-o", output], capture_output=True, text=True, timeout=300)
        self.assertEqual(digest(path), before_digest)
        if expected["expected"]["failure"]:
            self.assertEqual(result.returncode, 1)
            self.assertFalse(os.path.exists(output))
            return
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        rows = expected["expected"]["rows"]
        merged = len(expected["input"]) - len(rows)
        rows_in = {int(r): cells for r, cells in expected["input"].items()}
        end = merge_rules.merge(rows_in, expected["last_used_row"], expected["headings"])["end_row"]
        self.assertEqual(lines, [f"{output}: 合并 {merged} 行（固定列 D、G、H、J、K、L；扫描止于第 {end} 行）"])
        self.assertFalse(expected["columns_from_header"])

        before, after = readers.read_xlrd(path), readers.read_xlrd(output)
        self.assertEqual([s["name"] for s in after["sheets"]], expected["sheets"])
        for b, a in zip(before["sheets"], after["sheets"]):
            if b["name"] != TRADES:
                for key in ("cells", "merged", "hidden_columns", "row_heights", "hidden_rows", "col_widths"):
                    self.assertEqual(a[key], b[key], (b["name"], key))
        b, a = readers.sheet(before, TRADES), readers.sheet(after, TRADES)
        hidden = {readers.a1(letter + "1")[1] for letter in expected["hidden_columns"]}
        self.assertEqual(hidden, {2, 5, 8, 12})  # C, F, I, M
        self.assertEqual(a["hidden_columns"], b["hidden_columns"] | hidden)
        self.assertEqual(a["merged"], b["merged"])
        self.assertEqual({k: v for k, v in a["cells"].items() if k[0] < 10},
                         {k: v for k, v in b["cells"].items() if k[0] < 10})
        want = {}
        for r, cells in rows.items():
            for letter, v in cells.items():
                want[readers.a1(f"{letter}{r}")] = (kind_of(v), v)
        got = {k: v for k, v in a["cells"].items() if k[0] >= 10}
        self.assertEqual(got, want)

        self.assertEqual(readers.complaints(output), {r: [] for r in readers.ALL_READERS})


if __name__ == "__main__":
    unittest.main()
