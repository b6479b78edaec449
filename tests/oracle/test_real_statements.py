#!/usr/bin/python3
"""Statements in the layouts that traders hold (tests/fixtures/real: the monthly and the daily
report from LibreOffice, POI and xlwt) merged by settlement-merge-cli and read back by xlrd: the
columns come from the headings of row 10, the rows are those of the reference rules, every other
sheet and rows 1-10 are unchanged, and the input is untouched."""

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
REAL = os.path.join(SOURCE, "tests", "fixtures", "real")
FIXTURES = sorted(glob.glob(os.path.join(REAL, "*.xls")))
TRADES = "成交明细"
TRACE = "7" * 22
MONTHLY_COLUMNS = "表头列：成交时间 D、成交价 G、手数 H、开/平 J、手续费 K、平仓盈亏 L"
DAILY_COLUMNS = "表头列：成交时间 C、成交价 F、手数 G、开/平 I、手续费 J、平仓盈亏 K"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def expected_of(path):
    with open(path[:-4] + ".json", encoding="utf-8") as f:
        return json.load(f)


def kind_of(v):
    return "text" if isinstance(v, str) else "number"


def trade_cells(book, first_row=10):
    return {k: v for k, v in readers.sheet(book, TRADES)["cells"].items() if k[0] >= first_row}


class RealStatements(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="merge_real_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def merged(self, path):
        output = os.path.join(self.dir, os.path.basename(path))
        before = digest(path)
        result = subprocess.run([CLI, "--trace", path, "-o", output], capture_output=True, text=True, timeout=300)
        self.assertEqual(digest(path), before)
        return output, result

    def test_fixtures_hold_what_the_generator_meant(self):
        writers = {expected_of(p)["writer"] for p in FIXTURES}
        self.assertEqual(len(writers), 3, writers)
        for path in FIXTURES:
            with self.subTest(os.path.basename(path)):
                exp = expected_of(path)
                book = readers.read_xlrd(path)
                self.assertEqual([s["name"] for s in book["sheets"]], exp["sheets"])
                self.assertEqual(len(book["sheets"]), 11)
                cells = readers.sheet(book, TRADES)["cells"]
                rows, headings = {}, {}
                for (r, c), (kind, v) in cells.items():
                    if r >= 10:
                        rows.setdefault(r + 1, {})[readers.col_letter(c)] = v
                    elif r == 9:
                        headings[readers.col_letter(c)] = v
                self.assertEqual(headings, exp["headings"])
                self.assertEqual(rows, {int(r): c for r, c in exp["input"].items()})
                for r, row in exp["input"].items():
                    for letter, v in row.items():
                        self.assertEqual(cells[readers.a1(letter + r)][0], kind_of(v), (r, letter))
                self.assertTrue(any(r1 > 0 and r2 < 9 for r1, _, r2, _ in readers.sheet(book, TRADES)["merged"]))
                got = merge_rules.merge(rows, exp["last_used_row"], exp["headings"])
                self.assertEqual({str(r): c for r, c in got["rows"].items()}, exp["expected"]["rows"])
                self.assertEqual(got["trace_lines"], exp["expected"]["trace_lines"])
                self.assertEqual(got["failure"], exp["expected"]["failure"])

    def test_each_statement_merges_by_its_headings(self):
        for path in FIXTURES:
            with self.subTest(os.path.basename(path)):
                self.check(path, expected_of(path))

    def check(self, path, exp):
        output, result = self.merged(path)
        if exp["expected"]["failure"]:
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout, "")
            self.assertIn("第 10 行的表头“成交价”在 F 列，而不是 G 列", result.stderr)
            self.assertIn("成交明细", result.stderr)
            self.assertFalse(os.path.exists(output))
            return
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = exp["expected"]["rows"]
        merged = len(exp["input"]) - len(rows)
        columns = MONTHLY_COLUMNS if "交易日期" in exp["headings"].values() else DAILY_COLUMNS
        self.assertEqual(result.stdout.splitlines(),
                         [TRACE] * exp["expected"]["trace_lines"] + [f"{output}: 合并 {merged} 行（{columns}）"])

        before, after = readers.read_xlrd(path), readers.read_xlrd(output)
        self.assertEqual([s["name"] for s in after["sheets"]], exp["sheets"])
        for b, a in zip(before["sheets"], after["sheets"]):
            if b["name"] != TRADES:
                for key in ("cells", "merged", "hidden_columns", "col_widths"):
                    self.assertEqual(a[key], b[key], (b["name"], key))
        b, a = readers.sheet(before, TRADES), readers.sheet(after, TRADES)
        hidden = {readers.a1(letter + "1")[1] for letter in exp["hidden_columns"]}
        self.assertEqual(a["hidden_columns"], b["hidden_columns"] | hidden)
        self.assertEqual(a["merged"], b["merged"])
        self.assertEqual({k: v for k, v in a["cells"].items() if k[0] < 10},
                         {k: v for k, v in b["cells"].items() if k[0] < 10})
        want = {}
        for r, cells in rows.items():
            for letter, v in cells.items():
                want[readers.a1(f"{letter}{r}")] = (kind_of(v), v)
        self.assertEqual(trade_cells(after), want)

    def test_the_layouts_merge_alike(self):
        """The same fills as a monthly and as a daily report: the daily result is the monthly one
        less column A, with the matching columns hidden."""
        for writer in ("poi", "xlwt"):
            with self.subTest(writer):
                monthly, result = self.merged(os.path.join(REAL, f"monthly_{writer}.xls"))
                self.assertEqual(result.returncode, 0, result.stderr)
                daily, result = self.merged(os.path.join(REAL, f"daily_{writer}.xls"))
                self.assertEqual(result.returncode, 0, result.stderr)
                m, d = readers.read_xlrd(monthly), readers.read_xlrd(daily)
                shifted = {(r, c - 1): v for (r, c), v in trade_cells(m).items() if c > 0}
                # the totals row is labelled in column A of both
                shifted.update({k: v for k, v in trade_cells(m).items() if k[1] == 0 and v == ("text", "合计")})
                self.assertEqual(shifted, trade_cells(d))
                self.assertEqual(readers.sheet(m, TRADES)["hidden_columns"], {2, 5, 8, 12})
                self.assertEqual(readers.sheet(d, TRADES)["hidden_columns"], {1, 4, 7, 11})

    def test_the_cases_of_real_statements(self):
        """What each quirk does, on the daily report from LibreOffice (rows from 11)."""
        exp = expected_of(os.path.join(REAL, "daily_lo.xls"))
        rows = [exp["expected"]["rows"][r] for r in sorted(exp["expected"]["rows"], key=int)]
        got = [(c["A"], c.get("C"), c.get("D"), c.get("F"), c["G"], c.get("I"), c.get("K")) for c in rows]
        self.assertEqual(got, [
            ("rb2405", "09:01:05", "买", 3650, 5, "开", "--"),         # opening fills: "--" kept, not summed
            ("rb2405", "09:01:05", " 卖", 3650, 3, " 平", 360),        # opposite direction: another order
            ("rb2410", "09:01:05", " 卖", 3650, 1, " 平", -50),        # another contract at one time and price
            ("m2409", "10:15:30", "买", 3312, 1, "开", "--"),
            ("m2409", "10:15:31", "买", 3312, 1, "开", "--"),          # another time
            ("IF2406", "14:59:58", " 卖", 3521.4, 4, " 平", 6601.799999999999),
            ("au2406", "21:00:05", "买", 480.52, 3, "开", "--"),       # the night session after the day
            ("au2406", "21:00:07", " 卖", 480.6, 1, " 平", 80),
            ("合计", None, None, None, 19, None, 6991.799999999999),   # the totals row stays
        ])
        # zero-trade days: row 11 is the totals row and nothing merges
        for name in ("daily_no_trades_lo.xls", "monthly_no_trades_poi.xls"):
            e = expected_of(os.path.join(REAL, name))
            self.assertEqual(e["expected"]["rows"], e["input"])
            self.assertEqual(list(e["input"]), ["11"])
        # template rows whose formulas show "" below the totals: kept, one for one
        e = expected_of(os.path.join(REAL, "monthly_lo.xls"))
        tail = [e["expected"]["rows"][r] for r in sorted(e["expected"]["rows"], key=int)][-6:]
        self.assertEqual(tail, [{letter: "" for letter in "BCDEFGHIJKLM"}] * 6)


if __name__ == "__main__":
    unittest.main()
