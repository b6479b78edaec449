#!/usr/bin/python3
"""Statements in the layouts that traders hold (tests/fixtures/real: the monthly and the daily
report from LibreOffice, POI and xlwt, headings worded and placed as back offices do, fills of
different orders at one time and price) merged by settlement-merge-cli and read back by xlrd: the
columns come from the headings, the rows are those of the reference rules, lots, fee, turnover and
close P&L add up as before, every other sheet and the rows above the fills are unchanged, and the
input is untouched."""

import glob
import math
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "gen"))

import merge_rules  # noqa: E402
import merged_check  # noqa: E402
import readers  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
REAL = os.path.join(SOURCE, "tests", "fixtures", "real")
FIXTURES = sorted(glob.glob(os.path.join(REAL, "*.xls")))
TRADES = merged_check.TRADES
TRACE = merged_check.TRACE
expected_of = merged_check.expected_of
kind_of = merged_check.kind_of
ROLE_NAMES = ["成交时间", "成交价", "手数", "开/平", "手续费", "平仓盈亏"]


def trade_cells(book, first_row=10):
    return {k: v for k, v in readers.sheet(book, TRADES)["cells"].items() if k[0] >= first_row}


def sheet_rows(book):
    """1-based row -> {letter: value} of the trade sheet."""
    rows = {}
    for (r, c), (_, v) in readers.sheet(book, TRADES)["cells"].items():
        rows.setdefault(r + 1, {})[readers.col_letter(c)] = v
    return rows


def result_line(output, exp):
    """What the command line says of a merge that the expectation describes."""
    merged = len(exp["input"]) - len(exp["expected"]["rows"])
    cols = exp["columns"]
    letters = [cols[role] for role in merge_rules.ROLES]
    if exp["columns_from_header"]:
        rows = sorted(int(r) for r in exp["headings"])
        where = "表头第 %s 行：" % "-".join(str(r) for r in rows)
        columns = where + "、".join(f"{name} {letter}" for name, letter in zip(ROLE_NAMES, letters))
    else:
        columns = "固定列 " + "、".join(letters)
    return f"{output}：合并 {merged} 行（{columns}；扫描止于第 {exp['end_row']} 行）"


def column_sums(book, exp):
    """Lots, fee, turnover and close P&L over the rows from the first fill, as the self-check
    counts them: numbers and texts that read as numbers."""
    rows = [cells for r, cells in sheet_rows(book).items() if r >= exp["first_trade_row"]]
    cols = exp["columns"]
    return {role: math.fsum(x for x in (merge_rules.as_decimal(c.get(cols[role])) for c in rows) if x is not None)
            for role in ("lots", "fee", "turnover", "profit") if cols[role]}


class RealStatements(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="merge_real_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def merged(self, path):
        output = os.path.join(self.dir, os.path.basename(path))
        return output, merged_check.run_merge(self, CLI, path, output, "--trace")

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
                rows = sheet_rows(book)
                self.assertEqual(max(rows), exp["last_used_row"])
                self.assertEqual({r: rows[int(r)] for r in exp["headings"]}, exp["headings"])
                self.assertEqual({r: c for r, c in rows.items() if r >= exp["first_trade_row"]},
                                 {int(r): c for r, c in exp["input"].items()})
                for r, row in exp["input"].items():
                    for letter, v in row.items():
                        self.assertEqual(cells[readers.a1(letter + r)][0], kind_of(v), (r, letter))
                self.assertTrue(any(r1 > 0 and r2 < 8 for r1, _, r2, _ in readers.sheet(book, TRADES)["merged"]))
                got = merge_rules.merge(rows, exp["last_used_row"])
                self.assertEqual({str(r): c for r, c in got["rows"].items()}, exp["expected"]["rows"])
                self.assertEqual(got["trace_lines"], exp["expected"]["trace_lines"])
                self.assertEqual(got["failure"], exp["expected"]["failure"])
                self.assertEqual(got["end_row"], exp["end_row"])

    def test_each_statement_merges_by_its_headings(self):
        for path in FIXTURES:
            with self.subTest(os.path.basename(path)):
                self.check(path, expected_of(path))

    def check(self, path, exp):
        output, result = self.merged(path)
        failure = exp["expected"]["failure"]
        if failure:
            self.assertTrue(failure.startswith("refused: "), failure)
            self.assertEqual(result.returncode, 1)
            # the sums of profit written before the self-check refused
            self.assertEqual(result.stdout, (TRACE + "\n") * exp["expected"]["trace_lines"])
            self.assertEqual(result.stderr,
                             f"settlement-merge-cli：在“{os.path.basename(path)}”的工作表“{TRADES}”中，"
                             f"{failure[len('refused: '):]}\n")
            self.assertFalse(os.path.exists(output))
            return
        self.assertEqual(result.returncode, 0, result.stderr)
        # with --trace, a statement holding formulas tells what became of their caches: none stays stale
        lines = result.stdout.splitlines()
        caches = [line for line in lines if line.startswith("公式缓存值：")]
        self.assertEqual([line for line in lines if line not in caches],
                         [TRACE] * exp["expected"]["trace_lines"] + [result_line(output, exp)])
        for line in caches:
            self.assertTrue(line.endswith("，0 个保留原缓存值"), line)

        before, after = merged_check.check_merged(self, path, output, exp, exp["first_trade_row"] - 1)
        sums_before, sums_after = column_sums(before, exp), column_sums(after, exp)
        self.assertEqual(sums_before.keys(), sums_after.keys())
        self.assertGreaterEqual(len(sums_before), 3)
        for role, total in sums_before.items():
            self.assertAlmostEqual(sums_after[role], total, delta=0.005, msg=role)

    def test_libreoffice_reads_the_merged_sheet_alike(self):
        merged = 0
        for path in FIXTURES:
            if expected_of(path)["expected"]["failure"]:
                continue
            with self.subTest(os.path.basename(path)):
                output, result = self.merged(path)
                self.assertEqual(result.returncode, 0, result.stderr)
                mine, theirs = (readers.sheet(read(output), TRADES) for read in (readers.read_xlrd, readers.read_libreoffice))
                for key in ("cells", "merged", "hidden_columns"):
                    self.assertEqual(theirs[key], mine[key], key)
                merged += 1
        self.assertGreater(merged, 10)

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

    def test_one_order_one_row(self):
        """Fills at one time and price stay apart where an order column differs, on the daily report
        from LibreOffice: (contract, side, hedge, lots, turnover, open/close, close P&L)."""
        exp = expected_of(os.path.join(REAL, "daily_orders_lo.xls"))
        rows = [exp["expected"]["rows"][r] for r in sorted(exp["expected"]["rows"], key=int)]
        got = [(c["A"], c.get("D"), c.get("E"), c["G"], c["H"], c.get("I"), c.get("K")) for c in rows]
        self.assertEqual(got, [
            ("rb2405", "买", "投机", 5, 182500, "开", "--"),           # one order: turnover added too
            ("rb2405", " 卖", "投机", 2, 73000, " 平", 240),
            ("rb2410", " 卖", "投机", 1, 36500, " 平", -50),
            ("i2409", "买", "投机", 1, 85250, "开", "--"),             # a buy beside a sell
            ("i2409", " 卖", "投机", 1, 85250, "开", "--"),
            ("m2409", "买", "投机", 1, 33120, "开", "--"),             # speculation beside hedge
            ("m2409", "买", "套保", 1, 33120, "开", "--"),
            ("IF2406", " 卖", "投机", 4, 4225680, " 平", 6601.799999999999),
            ("cu1603", " 卖", "投机", 1, 174150, " 平", 400),          # a reverse order: close, then open
            ("cu1603", " 卖", "投机", 1, 174150, "开", "--"),
            ("cu1603", "买", "投机", 1, 173950, "开", "--"),           # open, then close
            ("cu1603", "买", "投机", 1, 173950, " 平", 200),
            ("合计", None, None, 20, 5450620, None, 7391.799999999999),
        ])
        # without headings the close P&L of the reverse order would be lost: refused
        e = expected_of(os.path.join(REAL, "monthly_no_headings_reverse_xlwt.xls"))
        self.assertEqual(e["expected"]["failure"], "refused: 合并前后平仓盈亏（L 列）的合计不一致：合并前 1580，合并后 1180")


NORMALISE = merge_rules.normalise


def normalise_keeping(kept, text):
    return NORMALISE(text.replace(kept, "\0")).replace("\0", kept)


def _only_row_10(columns):
    return lambda sheet: columns({r: c for r, c in sheet.items() if r == 10 or r > merge_rules.LAST_HEADING_ROW})


def _without_turnover(columns):
    def cols(sheet):
        found = columns(sheet)
        return dict(found, turnover=None)
    return cols


def _spelling_unknown(spelling):
    return mock.patch.dict(merge_rules.SPELLINGS, {spelling: None})


def _patched(name, make):
    return mock.patch.object(merge_rules, name, make(getattr(merge_rules, name)))


ORDERS = ["monthly_orders_xlwt", "daily_orders_lo", "daily_worded_row9_xlwt", "monthly_worded_row11_lo",
          "daily_two_rows_xlwt", "monthly_two_rows_lo"]
TWO_DAYS = ["monthly_orders_xlwt", "monthly_worded_row11_lo", "monthly_two_rows_lo"]
# What a merge that missed one rule would do, and the statements whose result it must change
MISSED_RULES = [
    (f"{h} not compared", lambda h=h: mock.patch.object(merge_rules, "OWN", merge_rules.OWN + [h]),
     TWO_DAYS if h == "trade_date" else ORDERS)
    for h in ("contract", "side", "hedge", "open", "trade_date")
] + [
    (f"{spelling} unknown", lambda s=spelling: _spelling_unknown(s), [name])
    for name, spellings in [
        ("daily_worded_row9_xlwt", ["成交价格", "成交手数", "开平"]),
        ("monthly_worded_row11_lo", ["成交量", "开/平"]),
    ] for spelling in spellings
] + [
    ("line breaks kept in headings", lambda: mock.patch.object(
        merge_rules, "normalise", lambda t: normalise_keeping("\n", t)),
     ["daily_worded_row9_xlwt", "monthly_worded_row11_lo"]),
    ("full-width slash and brackets kept", lambda: mock.patch.object(
        merge_rules, "normalise", lambda t: "".join(ch for ch in t if ch not in merge_rules.SPACES)),
     ["monthly_worded_row11_lo"]),
    ("headings read in row 10 alone", lambda: _patched("columns", _only_row_10),
     ["daily_worded_row9_xlwt", "monthly_worded_row11_lo", "daily_two_rows_xlwt", "monthly_two_rows_lo"]),
    ("no heading over two rows", lambda: _patched("headings_of", lambda f: lambda *rows, **kw: f(*rows, **kw) if len(rows) == 1 else {}),
     ["daily_two_rows_xlwt", "monthly_two_rows_lo"]),
    ("开仓 not opening", lambda: mock.patch.object(
        merge_rules, "is_open", lambda v, from_header=False: isinstance(v, str) and v.strip(merge_rules.SPACES) == "开"),
     ["daily_worded_row9_xlwt", "monthly_two_rows_lo"]),
    ("an empty 平仓盈亏 ends the scan under headings", lambda: mock.patch.object(
        merge_rules, "ends_scan", lambda row, cols: row.get(cols["profit"]) is None),
     ["monthly_worded_row11_lo", "daily_two_rows_xlwt"]),
    ("turnover not summed", lambda: _patched("columns", _without_turnover), ORDERS + ["daily_lo", "monthly_xlwt"]),
    ("no self-check", lambda: mock.patch.object(merge_rules, "TOTALS", []), ["monthly_no_headings_reverse_xlwt"]),
] + [
    (f"a row of {name} shows something", lambda known=known: mock.patch.object(
        merge_rules, "shows_nothing", lambda v: v is None or (isinstance(v, str) and v.strip(known) == "")),
     ["monthly_spaces_below_lo"])
    for name, known in (("spaces", ""), ("no-break spaces", " "), ("ideographic spaces", " \u00a0"))
]


# Headings of columns that only tell orders apart: unknown, such a column is still compared as a
# column of the table, so the merge comes out the same.
UNKNOWN_ORDER_HEADINGS = [
    ("daily_worded_row9_xlwt", ["合约代码", "买卖", "投/保"]),
    ("monthly_worded_row11_lo", ["品种合约", "买/卖", "投机(一般)/套保/套利"]),
]


class EachCaseCounts(unittest.TestCase):
    """Every case in the fixtures changes the result where a merge misses its rule: the
    reference rules, each with one rule missed, give another result for the statements named."""

    def test_a_merge_that_misses_a_rule_gets_another_result(self):
        def outcome(rows, last):
            got = merge_rules.merge(rows, last)
            return got["rows"], got["failure"], got["end_row"], got["trace_lines"]

        for what, patch, names in MISSED_RULES:
            for name in names:
                with self.subTest(what, statement=name):
                    path = os.path.join(REAL, name + ".xls")
                    rows, last = sheet_rows(readers.read_xlrd(path)), expected_of(path)["last_used_row"]
                    right = outcome(rows, last)
                    with patch():
                        self.assertNotEqual(outcome(rows, last), right)

    def test_an_order_column_the_merge_cannot_spell_still_keeps_orders_apart(self):
        for name, spellings in UNKNOWN_ORDER_HEADINGS:
            path = os.path.join(REAL, name + ".xls")
            rows, last = sheet_rows(readers.read_xlrd(path)), expected_of(path)["last_used_row"]
            right = merge_rules.merge(rows, last)
            for spelling in spellings:
                with self.subTest(spelling, statement=name), _spelling_unknown(spelling):
                    got = merge_rules.merge(rows, last)
                    self.assertEqual((got["rows"], got["failure"]), (right["rows"], right["failure"]))


if __name__ == "__main__":
    unittest.main()
