#!/usr/bin/python3
"""Saves killed (SIGKILL) at random moments: 50 merges of a 65,000-row statement (written by xlwt)
into a folder that holds an older output. After each kill the folder holds the old or the new
complete output and nothing else; the input is untouched. Half of the kills fall anywhere in the
run, half in the last milliseconds before the output is replaced, where the file is written."""

import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import xlrd

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
MAKE_STATEMENT = os.path.join(SOURCE, "bench", "make_statement.py")
OURS = re.compile(r"^\.settlement-merge-\d+-[0-9a-f]{12}\.tmp$")
SAVES = 50


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def merge(statement, output):
    result = subprocess.run([CLI, statement, "-o", output], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr


class SaveKilled(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="sm-kill-")
        cls.statement = os.path.join(cls.work, "big.xls")
        small = os.path.join(cls.work, "small.xls")
        for trades, path in ((65000, cls.statement), (200, small)):
            subprocess.run(["/usr/bin/python3", MAKE_STATEMENT, str(trades), path], check=True, capture_output=True)
        cls.new = os.path.join(cls.work, "new.xls")
        cls.old = os.path.join(cls.work, "old.xls")
        merge(small, cls.old)
        merge(cls.statement, cls.new)
        timings = sorted(cls.time_the_replacement(os.path.join(cls.work, "timing.xls")) for _ in range(3))
        cls.replaced_after, cls.run_seconds = timings[1]

    @classmethod
    def time_the_replacement(cls, output):
        """Seconds from the start until the output is replaced, and until the process ends."""
        shutil.copyfile(cls.old, output)
        before = os.stat(output).st_ino
        start = time.monotonic()
        process = subprocess.Popen([CLI, cls.statement, "-o", output], stdout=subprocess.DEVNULL)
        replaced = None
        while process.poll() is None:
            if replaced is None and os.stat(output).st_ino != before:
                replaced = time.monotonic() - start
        ended = time.monotonic() - start
        os.remove(output)
        return (replaced if replaced is not None else ended), ended

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_a_killed_save_leaves_the_old_or_the_new_output_and_nothing_else(self):
        input_digest = digest(self.statement)
        old, new = digest(self.old), digest(self.new)
        folder = os.path.join(self.work, "out")
        os.mkdir(folder)
        output = os.path.join(folder, "修改后.xls")
        rng = random.Random(11)
        outcomes = {old: 0, new: 0}
        named_leftovers = 0
        for save in range(SAVES):
            if save % 2:
                moment = rng.uniform(0, self.run_seconds * 1.2)
            else:
                moment = max(0.0, self.replaced_after - rng.uniform(0, 0.03))
            shutil.copyfile(self.old, output)
            process = subprocess.Popen([CLI, self.statement, "-o", output], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            time.sleep(moment)
            process.kill()
            process.wait()
            names = sorted(os.listdir(folder))
            self.assertIn("修改后.xls", names)
            outcome = digest(output)
            self.assertIn(outcome, outcomes, "the output is neither the old nor the new file")
            outcomes[outcome] += 1
            for name in names:
                if name == "修改后.xls":
                    continue
                # A kill between giving the finished file its name and the rename: complete, ours,
                # and gone with the next save.
                self.assertRegex(name, OURS)
                self.assertEqual(digest(os.path.join(folder, name)), new, name)
                named_leftovers += 1
        merge(self.statement, output)
        self.assertEqual(os.listdir(folder), ["修改后.xls"])
        self.assertEqual(digest(output), new)
        self.assertEqual(digest(self.statement), input_digest)
        book = xlrd.open_workbook(output)  # an independent reader takes the complete file
        self.assertGreater(book.sheet_by_name("成交明细").nrows, 30000)
        print(f"{SAVES} kills: {outcomes[old]} old, {outcomes[new]} new output, {named_leftovers} named leftovers")


if __name__ == "__main__":
    unittest.main()
