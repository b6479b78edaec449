#!/usr/bin/python3
"""The merge end to end: statements written by xlwt, merged by settlement-merge-cli, read back by
xlrd and compared cell by cell with what the merge must leave."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

import xlrd

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "merge")
TRACE = "7" * 22
TRADES = "成交明细"


def run(*args, env=None):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=120, env=env)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def cells(sheet, row):
    """(value, type, xf) of every cell of a row, as far as the sheet's width."""
    out = []
    for c in range(sheet.ncols):
        if row < sheet.nrows and c < sheet.row_len(row):
            cell = sheet.cell(row, c)
            out.append((cell.value, cell.ctype, cell.xf_index))
        else:
            out.append(("", xlrd.XL_CELL_EMPTY, None))
    return out


def blank(sheet, row):
    return all(v == "" and t in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK) for v, t, _ in cells(sheet, row))


MERGED = "合并 3 行（固定列 D、G、H、J、K、L；扫描止于第 21 行）"


class StatementEndToEnd(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="merge_e2e_")
        self.input = os.path.join(FIXTURES, "statement.xls")
        self.input_digest = digest(self.input)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def merge_to(self, output, input_path=None):
        result = run(input_path or self.input, "--trace", "-o", output)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.stdout.splitlines(), [TRACE, TRACE, f"{output}：{MERGED}"])
        return result

    def check_merged(self, output, original):
        before = xlrd.open_workbook(original, formatting_info=True)
        after = xlrd.open_workbook(output, formatting_info=True)
        self.assertEqual(after.sheet_names(), before.sheet_names())
        for name in before.sheet_names():
            if name != TRADES:
                b, a = before.sheet_by_name(name), after.sheet_by_name(name)
                self.assertEqual([cells(a, r) for r in range(a.nrows)], [cells(b, r) for r in range(b.nrows)], name)

        b, a = before.sheet_by_name(TRADES), after.sheet_by_name(TRADES)
        for r in range(10):
            self.assertEqual(cells(a, r), cells(b, r), f"row {r + 1}")
        self.assertEqual(a.merged_cells, b.merged_cells)
        for col in range(14):
            hidden = col in (2, 5, 8, 12)  # C, F, I, M
            info = a.colinfo_map.get(col)
            self.assertEqual(bool(info and info.hidden), hidden, f"column {col}")
            if not hidden and col in b.colinfo_map:
                self.assertEqual(info.width, b.colinfo_map[col].width)

        # Survivor (input row) of each output row from row 11, and the sums it must hold in H, K, L.
        H, K, L = 7, 10, 11
        # Buys and sells of one contract at one price are different orders (买/卖 in E differs).
        expected = [
            (12, {H: 1 + 2, K: 1.5 + 3.0}),  # opening fills: their own L
            (14, {H: 3 + 2, K: 4.5 + 3.0, L: 300 + 200}),  # text "2" and "200" added
            (15, {}),
            (17, {H: 1 + 1, K: 1.51 + 1.51, L: 120 + 80}),
            (18, {}),
            (19, {}),
            (20, {}),  # the totals row
        ]
        for out_row, (in_row, sums) in enumerate(expected, start=11):
            got, src = cells(a, out_row - 1), cells(b, in_row - 1)
            for c in range(len(src)):
                if c in sums:
                    self.assertEqual(got[c][:2], (sums[c], xlrd.XL_CELL_NUMBER), f"row {out_row} column {c}")
                    self.assertEqual(got[c][2], src[c][2], f"format of row {out_row} column {c}")
                else:
                    self.assertEqual(got[c], src[c], f"row {out_row} column {c} from input row {in_row}")
        for r in range(17, 21):
            self.assertTrue(blank(a, r), f"row {r + 1} should be blank")

    def test_statement_is_merged_and_the_input_left_alone(self):
        output = os.path.join(self.dir, "out.xls")
        self.merge_to(output)
        self.check_merged(output, self.input)
        self.assertEqual(digest(self.input), self.input_digest)
        self.assertEqual(os.listdir(self.dir), ["out.xls"])

    def test_default_output_is_on_the_desktop(self):
        home = os.path.join(self.dir, "home")
        desktop = os.path.join(home, "桌面")
        os.makedirs(os.path.join(home, ".config"))
        os.makedirs(desktop)
        with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DESKTOP_DIR="$HOME/桌面"\n')
        env = {k: v for k, v in os.environ.items() if k != "XDG_CONFIG_HOME"}
        env["HOME"] = home
        result = run(self.input, env=env)
        output = os.path.join(desktop, "修改后.xls")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [f"{output}：{MERGED}"])  # no trace lines without --trace
        self.check_merged(output, self.input)

    def test_output_that_is_the_input_is_refused(self):
        target = os.path.join(self.dir, "修改后.xls")
        shutil.copyfile(self.input, target)
        os.link(target, os.path.join(self.dir, "link.xls"))
        os.symlink(target, os.path.join(self.dir, "symlink.xls"))
        os.makedirs(os.path.join(self.dir, "sub"))
        for output in (target, os.path.join(self.dir, "sub", "..", "修改后.xls"), os.path.join(self.dir, "link.xls"),
                       os.path.join(self.dir, "symlink.xls")):
            with self.subTest(output):
                result = run(target, "-o", output)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn("会改写输入的工作簿", result.stderr)
                self.assertEqual(digest(target), self.input_digest)
        self.assertEqual(sorted(os.listdir(self.dir)), ["link.xls", "sub", "symlink.xls", "修改后.xls"])

    def test_a_failed_merge_writes_nothing(self):
        failing = os.path.join(FIXTURES, "failing.xls")
        failing_digest = digest(failing)
        output = os.path.join(self.dir, "out.xls")
        for existing in (None, b"an older result"):
            if existing is not None:
                with open(output, "wb") as f:
                    f.write(existing)
            result = run(failing, "-o", output)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout, "")
            self.assertIn(f"“{os.path.basename(failing)}”", result.stderr)
            self.assertIn("H11 和 H12 无法相加：H12 是空单元格", result.stderr)
            if existing is None:
                self.assertEqual(os.listdir(self.dir), [])
            else:
                self.assertEqual(os.listdir(self.dir), ["out.xls"])
                with open(output, "rb") as f:
                    self.assertEqual(f.read(), existing)
        self.assertEqual(digest(failing), failing_digest)

    def test_a_workbook_without_the_trades_sheet(self):
        output = os.path.join(self.dir, "out.xls")
        result = run(os.path.join(FIXTURES, "no_trades.xls"), "-o", output)
        self.assertEqual(result.returncode, 1)
        self.assertIn("“no_trades.xls”中没有工作表“成交明细”", result.stderr)
        self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    unittest.main()
