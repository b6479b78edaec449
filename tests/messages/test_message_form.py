#!/usr/bin/python3
"""Every message in one form: the string literals of the sources that hold Chinese text, and the lines
the programs write for bad inputs. Full-width punctuation in Chinese text, no space between Chinese
text and its quotes, cells by their A1 names, and an input named once in its line."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
XLSTOOL = os.environ.get("SM_XLSTOOL", os.path.join(SOURCE, "build", "tools", "xlstool", "xlstool"))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures")
SOURCE_FOLDERS = ("xls", "merge", "cli", "window", "tools")

CHINESE = "\u3400-\u9fff\u3000-\u303f\uff00-\uffef“”"
ASCII_BESIDE_CHINESE = re.compile(f"[{CHINESE}] *[:,();]|[:,();] *[{CHINESE}]")
SPACE_AT_QUOTE = re.compile("[\u3400-\u9fff] +“|” +[\u3400-\u9fff]")
ROW_THEN_COLUMN = re.compile(r"行第|[,，] *列 ")
TWO_REMARKS = re.compile("）（")

# Texts that are not messages, or whose form is fixed from outside: heading spellings compared after
# full-width brackets are read as ASCII, the dialog's filter pattern Qt parses, and the start
# message's ASCII comma, as the users have always seen it.
NOT_HELD = {
    "投机(一般)/套保/套利",
    "平仓盈亏(逐日)",
    "平仓盈亏(逐笔)",
    "EXCL文件 (*.xls)",
    "即将开始,请耐心等待",
}


def literals(text):
    """The string literals of C++ source, comments left out."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            i = text.find("*/", i) + 2
        elif c == "'":
            i += 2 if text[i + 1] != "\\" else 3
            i = text.find("'", i) + 1
        elif c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append((text.count("\n", 0, i) + 1, text[i + 1:j]))
            i = j + 1
        else:
            i += 1
    return out


def faults(text):
    found = []
    if ASCII_BESIDE_CHINESE.search(text):
        found.append("ASCII punctuation in Chinese text")
    if SPACE_AT_QUOTE.search(text):
        found.append("a space between Chinese text and its quote")
    if ROW_THEN_COLUMN.search(text):
        found.append("a cell by row and column instead of its A1 name")
    if TWO_REMARKS.search(text):
        found.append("two bracketed remarks in a row")
    return found


class SourceMessages(unittest.TestCase):
    def test_every_literal_with_chinese_text_holds_the_form(self):
        checked, wrong = 0, []
        for folder in SOURCE_FOLDERS:
            for root, _, files in os.walk(os.path.join(SOURCE, folder)):
                for name in sorted(files):
                    if not name.endswith((".cpp", ".h")):
                        continue
                    path = os.path.join(root, name)
                    with open(path, encoding="utf-8") as f:
                        for line, text in literals(f.read()):
                            if not re.search(f"[{CHINESE}]", text) or text in NOT_HELD:
                                continue
                            checked += 1
                            for fault in faults(text):
                                wrong.append(f"{os.path.relpath(path, SOURCE)}:{line}: {fault}: \"{text}\"")
        self.assertGreater(checked, 300)  # the walk found the sources
        self.assertEqual(wrong, [], "\n" + "\n".join(wrong))

    def test_the_rules_catch_what_they_should(self):
        cases = [
            ("无法打开 “a.xls”: 文件不存在", 2),
            ("工作表 “成交明细” 中", 1),
            ("第 12 行第 4 列", 1),
            ("单元格地址超出范围: 行 12, 列 4", 2),
            ("这是 BIFF5 (Excel 5.0/95) 格式", 1),
            ("无法打开“a.xls”：文件只有 512 字节（DBCELL）", 0),
            ("工作表“成交明细”的 D12", 0),
            ("-o 只能给一次", 0),
            ("如 C:C", 0),
            ("超出了末尾（共 13 个）（偏移 12800）", 1),
            ("超出了末尾（共 13 个，偏移 12800）", 0),
        ]
        for text, count in cases:
            with self.subTest(text):
                self.assertEqual(len(faults(text)), count, faults(text))


class ProgramMessages(unittest.TestCase):
    """Lines written for bad inputs, in a folder whose names hold no punctuation of their own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="messages")
        self.env = dict(os.environ, HOME=self.dir)
        os.makedirs(os.path.join(self.dir, "Desktop"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_program(self, *args):
        result = subprocess.run(list(args), capture_output=True, text=True, timeout=120, env=self.env)
        return result.returncode, result.stderr.splitlines()

    def check_line(self, line, named=None):
        bare = line.replace(self.dir + "/", "")
        self.assertEqual(faults(bare), [], line)
        words = re.sub(r"settlement-merge-cli|xlstool|--[a-z-]+|[\w-]*\.xls", "", bare)
        self.assertEqual(re.findall(r"\b[a-z]{3,}\b", words), [], line)  # English left over
        if named:
            self.assertEqual(line.count(named), 1, f"{named} named {line.count(named)} times: {line}")

    def damaged_copy(self):
        """A workbook whose first DBCELL points at the wrong ROW record: the structure check's finding."""
        copy = self.path("copy.xls")
        self.assertEqual(self.run_program(XLSTOOL, "copy", os.path.join(FIXTURES, "statements", "worked_example.xls"), copy)[0], 0)
        records = subprocess.run([XLSTOOL, "records", copy], capture_output=True, text=True, check=True).stdout
        at = int(re.search(r"^\s*(\d+)\s+00D7 DBCELL", records, re.M).group(1))
        with open(copy, "rb") as f:
            data = bytearray(f.read())
        data[512 + at + 4] ^= 0x10  # the save puts the Workbook stream right after the header
        damaged = self.path("damaged.xls")
        with open(damaged, "wb") as f:
            f.write(data)
        return damaged

    def test_command_line(self):
        with open(self.path("notes.xls"), "w") as f:
            f.write("这不是工作簿\n")
        shutil.copyfile(os.path.join(FIXTURES, "merge", "failing.xls"), self.path("refused.xls"))
        shutil.copyfile(os.path.join(FIXTURES, "other", "no_trade_sheet.xls"), self.path("nosheet.xls"))
        shutil.copyfile(os.path.join(FIXTURES, "other", "biff5.xls"), self.path("old.xls"))
        out = self.path("out.xls")
        with open(os.path.join(FIXTURES, "merge", "statement.xls"), "rb") as f:
            whole = f.read()
        with open(self.path("half.xls"), "wb") as f:
            f.write(whole[:len(whole) // 2])
        for name in ("missing.xls", "notes.xls", "refused.xls", "nosheet.xls", "old.xls", "half.xls"):
            with self.subTest(name):
                status, lines = self.run_program(CLI, self.path(name), "-o", out)
                self.assertEqual((status, len(lines)), (1, 1), lines)
                self.assertTrue(lines[0].startswith("settlement-merge-cli："), lines[0])
                self.check_line(lines[0], named=name)
        os.mkfifo(self.path("管道"))
        for args in (("--frobnicate",), ("-o",), (), (self.path("notes.xls"), "-o", self.path("notes.xls")),
                     (self.path("notes.xls"), "-o", self.path("管道"))):
            with self.subTest(args):
                status, lines = self.run_program(CLI, *args)
                self.assertEqual((status, len(lines)), (2, 2), lines)
                for line in lines:
                    self.check_line(line)
        shutil.copyfile(os.path.join(FIXTURES, "merge", "statement.xls"), self.path("good.xls"))
        result = subprocess.run([CLI, self.path("good.xls"), "-o", out], capture_output=True, text=True,
                                timeout=120, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.check_line(result.stdout.strip())

    def test_xlstool(self):
        shutil.copyfile(os.path.join(FIXTURES, "merge", "statement.xls"), self.path("book.xls"))
        cases = [
            (("copy", self.path("missing.xls"), self.path("o.xls")), "missing.xls"),
            (("cells", self.path("book.xls"), "无此表"), None),
            (("copy", os.path.join(FIXTURES, "other", "encrypted.xls"), self.path("o.xls")), "encrypted.xls"),
            (("check", self.damaged_copy()), None),
        ]
        for args, named in cases:
            with self.subTest(args[0]):
                status, lines = self.run_program(XLSTOOL, *args)
                self.assertEqual((status, len(lines)), (1, 1), lines)
                self.check_line(lines[0], named=named)
        result = subprocess.run([XLSTOOL, "check", self.damaged_copy()], capture_output=True, text=True, timeout=120)
        self.assertIn("DBCELL", result.stdout)
        for line in result.stdout.splitlines():
            self.check_line(line)


if __name__ == "__main__":
    unittest.main()
