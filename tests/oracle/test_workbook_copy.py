"""Workbooks opened and saved unchanged by the engine (xlstool copy) read back in independent
readers exactly as the originals do: the same sheets, cells and values, merged ranges, hidden rows
and columns. xlrd reads every corpus file it can open; the statement fixtures also go through
LibreOffice, Apache POI and Gnumeric, and none of them may complain about the copy."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import readers  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
XLSTOOL = os.environ.get("SM_XLSTOOL", os.path.join(SOURCE, "build", "tools", "xlstool", "xlstool"))
CORPUS = os.path.join(SOURCE, "..", "shared", "corpus")
FIXTURES = os.path.join(SOURCE, "tests", "fixtures")


def corpus_files_xlrd_opens():
    with open(os.path.join(CORPUS, "manifest.tsv"), encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    return [r[0] for r in rows if len(r) >= 3 and r[2].startswith("opens: BIFF8")]


def copy(src, dst):
    return subprocess.run([XLSTOOL, "copy", src, dst], capture_output=True, text=True, timeout=120)


# Files xlrd opens that the engine refuses on purpose: none (BIFF8 records in a stream named "Book",
# as Excel 5.0/95 named it, open like any BIFF8 workbook).
EXPECTED_REFUSALS = {}


def _same_nan(cells):
    return {k: (kind, "NaN" if isinstance(v, float) and v != v else v) for k, (kind, v) in cells.items()}


def comparable(book):
    """What must survive an unchanged save, per sheet."""
    return [(s["name"], _same_nan(s["cells"]), s["merged"], sorted(s["hidden_columns"]), sorted(s["hidden_rows"]),
             s["col_widths"], s["row_heights"], s.get("formulas")) for s in book["sheets"]]


class CopyReadsBackTheSame(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="sm-wbcopy-")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def out_path(self, name):
        return os.path.join(self.tmp.name, name.replace("/", "__"))

    def test_corpus_copies_read_the_same_in_xlrd(self):
        if not os.path.isdir(CORPUS):
            if os.environ.get("CI") == "true":
                self.fail("../shared/corpus is missing")
            self.skipTest("../shared/corpus is not beside this clone")
        refused, compared = {}, 0
        for name in corpus_files_xlrd_opens():
            src = os.path.join(CORPUS, name)
            dst = self.out_path(name)
            res = copy(src, dst)
            if res.returncode != 0:
                refused[name] = res.stderr.split(":")[1].strip() if ":" in res.stderr else res.stderr
                continue
            with self.subTest(file=name):
                self.assertEqual(comparable(readers.read_xlrd(dst)), comparable(readers.read_xlrd(src)))
            compared += 1
            os.remove(dst)
        self.assertEqual(refused, EXPECTED_REFUSALS)
        self.assertGreater(compared, 300)

    def test_statement_fixtures_copies_read_the_same_everywhere(self):
        statements = sorted(os.path.join(FIXTURES, "statements", f)
                            for f in os.listdir(os.path.join(FIXTURES, "statements")) if f.endswith(".xls"))
        self.assertTrue(statements)
        for src in statements:
            dst = self.out_path(os.path.basename(src))
            res = copy(src, dst)
            self.assertEqual(res.returncode, 0, res.stderr)
            for reader in ("xlrd", "libreoffice", "poi", "gnumeric"):
                with self.subTest(file=os.path.basename(src), reader=reader):
                    read = readers.READERS[reader]
                    self.assertEqual(comparable(read(dst)), comparable(read(src)))
            with self.subTest(file=os.path.basename(src), reader="complaints"):
                before = readers.complaints(src)
                after = readers.complaints(dst)
                self.assertEqual(after, {r: [m.replace(src, dst) for m in msgs] for r, msgs in before.items()})

    def test_cells_as_xlstool_prints_them_match_xlrd(self):
        books = sorted(os.path.join(FIXTURES, "statements", f)
                       for f in os.listdir(os.path.join(FIXTURES, "statements")) if f.endswith(".xls"))
        books += [os.path.join(CORPUS, f) for f in ("poi/12843-1.xls", "xlrd/profiles.xls", "libxls/iris-excel-xls.xls")
                  if os.path.exists(os.path.join(CORPUS, f))]
        for path in books:
            book = readers.read_xlrd(path)
            for s in book["sheets"]:
                res = subprocess.run([XLSTOOL, "cells", path, s["name"]], capture_output=True, text=True, timeout=120)
                if res.returncode == 1 and "没有工作表“" in res.stderr:
                    continue  # a chart or macro sheet: xlrd lists it, cells reads worksheets only
                with self.subTest(file=os.path.basename(path), sheet=s["name"]):
                    self.assertEqual(res.returncode, 0, res.stderr)
                    self.assertEqual(_printed_cells(res.stdout), _comparable_cells(s["cells"]))


def _printed_cells(out):
    cells = {}
    for line in out.splitlines():
        row, col, _, kind, value = (line.split("\t") + [""])[:5]
        if kind == "number":
            cells[(int(row), int(col))] = ("number", float(value))
        elif kind in ("text", "other") and value:
            cells[(int(row), int(col))] = ("text", value.replace("\\n", "\n").replace("\\r", "\r").replace("\\t", "\t"))
    return cells


def _comparable_cells(cells):
    out = {}
    for pos, (kind, v) in cells.items():
        if kind == "number":
            out[pos] = ("number", v)
        elif kind == "bool":
            out[pos] = ("text", "TRUE" if v else "FALSE")
        elif kind == "text" and v == "":
            continue  # an empty string cell prints as text with nothing after it
        else:
            out[pos] = ("text", v)
    return out


if __name__ == "__main__":
    unittest.main()
