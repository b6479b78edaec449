"""The statement fixtures hold what their generator meant, every independent reader sees the same
workbook in them, and the expected merge results follow the merge rules."""

import glob
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(FIXTURES, "gen"))

import biff  # noqa: E402
import merge_rules  # noqa: E402
import readers  # noqa: E402

STATEMENTS = sorted(glob.glob(os.path.join(FIXTURES, "statements", "*.xls")))
TRADES = "成交明细"


def expected_of(path):
    with open(path[:-4] + ".json", encoding="utf-8") as f:
        return json.load(f)


def trade_rows(book):
    """1-based row -> {letter: value} from row 11, as merge_rules takes them."""
    rows = {}
    for (r, c), (_, v) in readers.sheet(book, TRADES)["cells"].items():
        if r + 1 >= merge_rules.FIRST_ROW:
            rows.setdefault(r + 1, {})[readers.col_letter(c)] = v
    return rows


def headings(book):
    """Row 10 as {letter: value}."""
    return {readers.col_letter(c): v for (r, c), (_, v) in readers.sheet(book, TRADES)["cells"].items()
            if r + 1 == merge_rules.FIRST_ROW - 1 and v != ""}


def kinds(book):
    return {(r, c): k for (r, c), (k, _) in readers.sheet(book, TRADES)["cells"].items()}


class StatementFixtures(unittest.TestCase):
    def test_there_are_statements_from_several_writers(self):
        writers = {expected_of(p)["writer"] for p in STATEMENTS}
        self.assertGreaterEqual(len(writers), 4, writers)

    def test_each_holds_its_input_and_expected_result(self):
        for path in STATEMENTS:
            with self.subTest(os.path.basename(path)):
                exp = expected_of(path)
                book = readers.read_xlrd(path)
                self.assertEqual([s["name"] for s in book["sheets"]], exp["sheets"])
                rows = trade_rows(book)
                want = {int(r): cells for r, cells in exp["input"].items()}
                self.assertEqual(rows, want)
                # a number must not come back as a text or the other way round
                for r, cells in want.items():
                    for letter, v in cells.items():
                        kind = kinds(book)[(r - 1, readers.a1(letter + "1")[1])]
                        self.assertEqual(kind, "text" if isinstance(v, str) else "number", (r, letter))
                last = max(r for r, _ in readers.sheet(book, TRADES)["cells"]) + 1
                self.assertEqual(last, exp["last_used_row"])
                self.assertEqual(headings(book), exp["headings"])
                got = merge_rules.merge(rows, exp["last_used_row"], exp["headings"])
                self.assertEqual({str(r): c for r, c in got["rows"].items()}, exp["expected"]["rows"])
                self.assertEqual(got["trace_lines"], exp["expected"]["trace_lines"])
                self.assertEqual(got["failure"], exp["expected"]["failure"])
                # the statement really has runs to merge, opening and closing ones
                self.assertLess(len(got["rows"]), len(rows))
                if got["failure"] is None:
                    self.assertGreater(got["trace_lines"], 0)
        failing = [p for p in STATEMENTS if expected_of(p)["expected"]["failure"]]
        self.assertEqual([os.path.basename(p) for p in failing], ["poi_text_lots.xls"])

    def test_readers_agree_and_do_not_complain(self):
        for path in STATEMENTS:
            with self.subTest(os.path.basename(path)):
                self.assertEqual(readers.complaints(path), {r: [] for r in readers.ALL_READERS})
                base = readers.read_xlrd(path)
                for name in ("libreoffice", "poi", "gnumeric"):
                    other = readers.READERS[name](path)
                    for mine, theirs in zip(base["sheets"], other["sheets"]):
                        for key in ("name", "cells", "merged", "hidden_columns", "row_heights"):
                            self.assertEqual(mine[key], theirs[key], (name, mine["name"], key))
                trades = readers.sheet(base, TRADES)
                self.assertIn((0, 0, 0, 13), trades["merged"])
                self.assertEqual(trades["hidden_columns"], set())

    def test_worked_example_gives_the_three_rows(self):
        exp = expected_of(os.path.join(FIXTURES, "statements", "worked_example.xls"))
        rows = exp["expected"]["rows"]
        got = [(c["D"], c["G"], c["H"], c["J"] == "开", c["K"], c["L"]) for _, c in sorted(rows.items())]
        self.assertEqual(got, [("X", 10, 6, False, 1.5, 70), ("Y", 10, 4, False, 1, 5), ("Y", 11, 5, False, 1, 6)])
        self.assertEqual(exp["expected"]["trace_lines"], 1)
        self.assertEqual(exp["last_used_row"], 15)


class MergeRules(unittest.TestCase):
    """The reference merge itself, on the cases where it departs from a plain reading."""

    def test_cases(self):
        x = lambda **kw: kw  # noqa: E731
        cases = [
            # (rows, last used row, expected rows D..L, trace lines, fails)
            ("numeric texts add as numbers",
             {11: x(D="a", G=1, H="1", J="平", K="0.5", L="2"), 12: x(D="a", G=1, H="2", J="平", K=1, L="3")}, 12,
             {11: x(D="a", G=1, H=3.0, J="平", K=1.5, L=5.0)}, 1, False),
            ("other texts are never joined", {11: x(D="a", G=1, H="x", J="平", K=1, L=1), 12: x(D="a", G=1, H="y", J="平", K=1, L=1)},
             12, None, 0, True),
            ("number forms as typed add up", {11: x(D="a", G=1, H="１", J="平", K="(1.5)", L="￥300"),
                                              12: x(D="a", G=1, H="２", J="平", K="−1", L="1,000")},
             12, {11: x(D="a", G=1, H=3.0, J="平", K=-2.5, L=1300.0)}, 1, False),
            ("empty H fails", {11: x(D="a", G=1, J="平", K=1, L=1), 12: x(D="a", G=1, H=1, J="平", K=1, L=1)}, 12,
             None, 0, True),
            ("a totals row below merged rows does not meet the blank row",
             {11: x(D="a", G=1, H=1, J="开", K=1, L=0), 12: x(D="a", G=1, H=1, J="开", K=1, L=0),
              13: x(A="合计", H=2, K=2, L=0)}, 13,
             {11: x(D="a", G=1, H=2, J="开", K=2, L=0), 12: x(A="合计", H=2, K=2, L=0)}, 0, False),
            ("an empty L stops the scan", {11: x(D="a", G=1, H=1, K=1, L=1), 12: x(D="b", G=1, H=1, K=1),
                                           13: x(D="c", G=2, H=1, K=1, L=1), 14: x(D="c", G=2, H=1, K=1, L=1)}, 14,
             {11: x(D="a", G=1, H=1, K=1, L=1), 12: x(D="b", G=1, H=1, K=1), 13: x(D="c", G=2, H=1, K=1, L=1),
              14: x(D="c", G=2, H=1, K=1, L=1)}, 0, False),
            ("a number never equals a text", {11: x(D="a", G=1, H=1, K=1, L=1), 12: x(D="a", G="1", H=1, K=1, L=1)},
             12, {11: x(D="a", G=1, H=1, K=1, L=1), 12: x(D="a", G="1", H=1, K=1, L=1)}, 0, False),
        ]
        for name, rows, last, want, trace, fails in cases:
            with self.subTest(name):
                got = merge_rules.merge(rows, last)
                self.assertEqual(got["failure"] is not None, fails, got["failure"])
                if want is not None:
                    self.assertEqual(got["rows"], want)
                self.assertEqual(got["trace_lines"], trace)


class OtherFixtures(unittest.TestCase):
    """Files a statement tool must refuse are what their names say."""

    def path(self, name):
        return os.path.join(FIXTURES, "other", name)

    def test_what_each_file_is(self):
        with open(self.path("xlsx_renamed.xls"), "rb") as f:
            self.assertEqual(f.read(4), b"PK\x03\x04")
        with open(self.path("html_renamed.xls"), "rb") as f:
            self.assertTrue(f.read(6).lower() == b"<html>")
        self.assertEqual(os.path.getsize(self.path("empty.xls")), 0)
        with open(self.path("csv_renamed.xls"), "rb") as f:
            self.assertIn("成交明细".encode("gbk"), f.read())
        recs = biff.records(self.path("encrypted.xls"))
        self.assertEqual([r.name for r in recs[:2]], ["BOF", "FILEPASS"])
        self.assertEqual(readers.read_libreoffice(self.path("encrypted.xls"), password="secret")["sheets"][1]["name"],
                         TRADES)
        self.assertEqual(readers._xlrd_open(self.path("biff5.xls"))[0]["biff_version"], 50)
        self.assertEqual(biff.workbook_stream(self.path("biff5.xls"))[:2], b"\x09\x08")
        names = [s["name"] for s in readers.read_xlrd(self.path("no_trade_sheet.xls"))["sheets"]]
        self.assertNotIn(TRADES, names)
        self.assertEqual(len(names), 1)
        dual = readers.read_xlrd(self.path("dual_stream.xls"))
        self.assertIn(TRADES, [s["name"] for s in dual["sheets"]])

    def test_every_reader_refuses_what_is_not_biff8(self):
        for name in ("empty.xls", "encrypted.xls", "html_renamed.xls", "csv_renamed.xls", "xlsx_renamed.xls",
                     "biff5.xls"):
            with self.subTest(name):
                said = readers.complaints(self.path(name))
                self.assertTrue(all(said.values()), said)


if __name__ == "__main__":
    unittest.main()
