#!/usr/bin/python3
"""Workbooks encrypted under the password every reader tries by itself, as LibreOffice saves a
protected workbook structure and as POI saves under that password: merged, they hold the expected
rows as LibreOffice reads them, open in LibreOffice, POI and Gnumeric without a password, stay
encrypted with the same FILEPASS and keep their protection. One with an open password of its own
is refused, saying so."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import biff  # noqa: E402
import lo_session  # noqa: E402
import merged_check  # noqa: E402
import readers  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
PROTECTED = os.path.join(SOURCE, "tests", "fixtures", "protected")
OTHER = os.path.join(SOURCE, "tests", "fixtures", "other")

# file and the readers that open it: LibreOffice and Gnumeric read RC4 alone, not the CryptoAPI form
# POI writes (they ask for a password, the input's as the output's)
LO_READERS = ("libreoffice", "poi", "gnumeric")
MERGED = [("lo_structure.xls", LO_READERS), ("lo_structure_password.xls", LO_READERS),
          ("poi_default_password.xls", ("poi",))]
REFUSED = [os.path.join(PROTECTED, "poi_open_password.xls"), os.path.join(OTHER, "encrypted.xls")]


def filepass(path):
    recs = biff.records(path)
    return [(r.name, r.data) for r in recs[:2]]


def structure_protected(path):
    office = lo_session.office()
    doc, _ = office.load(path)
    try:
        return doc.isProtected()
    finally:
        office.close(doc)


class ProtectedWorkbooks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="protected_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_encrypted_under_the_default_password_merge_and_stay_so(self):
        for name, opened_by in MERGED:
            with self.subTest(name):
                path = os.path.join(PROTECTED, name)
                output = os.path.join(self.dir, name)
                exp = merged_check.expected_of(path)
                result = merged_check.run_merge(self, CLI, path, output)
                self.assertEqual(result.returncode, 0, result.stderr)
                merged = len(exp["input"]) - len(exp["expected"]["rows"])
                self.assertGreater(merged, 0)
                self.assertIn(f"：合并 {merged} 行", result.stdout)
                read = readers.READERS[opened_by[0]]
                merged_check.check_merged(self, path, output, exp, 10, read=read)
                # the same salt and verifier: the stream is encrypted as it came
                self.assertEqual(filepass(output)[1][0], "FILEPASS")
                self.assertEqual(filepass(output), filepass(path))
                self.assertEqual(readers.complaints(output, opened_by), {r: [] for r in opened_by})
                if "libreoffice" in opened_by:
                    self.assertTrue(structure_protected(path))
                    self.assertTrue(structure_protected(output))
                first = readers.sheet(read(output), merged_check.TRADES)
                for other in opened_by[1:]:
                    cells = readers.sheet(readers.READERS[other](output), merged_check.TRADES)["cells"]
                    self.assertEqual({k: v for k, v in cells.items() if v[0] != "empty"},
                                     {k: v for k, v in first["cells"].items() if v[0] != "empty"}, other)

    def test_an_open_password_of_its_own_is_refused_saying_so(self):
        for path in REFUSED:
            with self.subTest(os.path.basename(path)):
                output = os.path.join(self.dir, "out.xls")
                result = merged_check.run_merge(self, CLI, path, output)
                self.assertEqual(result.returncode, 1)
                self.assertFalse(os.path.exists(output))
                self.assertIn(f"无法打开“{os.path.basename(path)}”：文件设有密码（文件打开密码）", result.stderr)
                self.assertIn("清空密码", result.stderr)
                self.assertEqual(filepass(path)[1][0], "FILEPASS")


if __name__ == "__main__":
    unittest.main()
