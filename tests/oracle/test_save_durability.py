#!/usr/bin/python3
"""A save is on disk before it replaces the output, and the replacement after: the system calls of
settlement-merge-cli saving a statement (written by xlwt), as strace shows them."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
STATEMENT = os.path.join(SOURCE, "tests", "fixtures", "statements", "xlwt_statement.xls")
STRACE = shutil.which("strace") or "/usr/bin/strace"


class SaveDurability(unittest.TestCase):
    def test_the_file_is_flushed_before_the_rename_and_the_folder_after(self):
        with tempfile.TemporaryDirectory(prefix="sm-fsync-") as work:
            folder = os.path.join(work, "out")
            os.mkdir(folder)
            output = os.path.join(folder, "out.xls")  # strace escapes other characters
            trace = os.path.join(work, "trace")
            result = subprocess.run([STRACE, "-o", trace, "-e", "trace=openat,write,fsync,fdatasync,linkat,rename,renameat,renameat2,close",
                                     CLI, STATEMENT, "-o", output], capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(trace, encoding="utf-8", errors="replace") as f:
                calls = [line.strip() for line in f if "= -1" not in line]
            self.assertEqual(os.listdir(folder), ["out.xls"])

        rename = next(i for i, c in enumerate(calls) if c.startswith("rename") and "out.xls" in c)
        # The descriptor of the output: the last file opened for writing in the folder before the rename.
        opened = [(i, re.search(r"= (\d+)$", c).group(1)) for i, c in enumerate(calls[:rename])
                  if c.startswith("openat(") and "O_WRONLY" in c and folder in c]
        self.assertTrue(opened, "the output was not opened for writing")
        at, fd = opened[-1]
        flushes = [i for i, c in enumerate(calls[:rename]) if i > at and re.match(r"f(data)?sync\(%s\)" % fd, c)]
        writes = [i for i, c in enumerate(calls[:rename]) if i > at and c.startswith("write(%s," % fd)]
        self.assertTrue(writes and flushes and flushes[-1] > writes[-1], "no fsync after the last write, before the rename")
        after = calls[rename + 1:]
        folder_fd = next((re.search(r"= (\d+)$", c).group(1) for c in after
                          if c.startswith("openat(") and "O_DIRECTORY" in c and folder in c), None)
        self.assertIsNotNone(folder_fd, "the folder is not opened after the rename")
        self.assertTrue(any(re.match(r"fsync\(%s\)" % folder_fd, c) for c in after), "the folder is not flushed")


if __name__ == "__main__":
    unittest.main()
