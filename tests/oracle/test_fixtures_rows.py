"""The row-deletion workbooks hold the features their manifest names, every independent reader
opens them quietly and sees the same layout, and LibreOffice's row deletion (the differential
oracle) does what a deletion must."""

import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS = os.path.join(HERE, "..", "fixtures", "rows")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "gen"))

import biff  # noqa: E402
import readers  # noqa: E402
import rows_layout  # noqa: E402

with open(os.path.join(ROWS, "manifest.json"), encoding="utf-8") as f:
    MANIFEST = json.load(f)


def path_of(name):
    return os.path.join(ROWS, name)


class RowFixtures(unittest.TestCase):
    def test_each_holds_its_features(self):
        for name, info in MANIFEST["fixtures"].items():
            with self.subTest(name):
                counts = biff.counts(path_of(name))
                for feature in info["features"]:
                    self.assertGreater(counts[MANIFEST["feature_records"][feature]], 0, feature)

    def test_readers_open_quietly_and_agree_on_the_layout(self):
        merges = sorted([(0, 0, 0, 7)] + [readers.a1(a) + readers.a1(b) for a, b in rows_layout.MERGES])
        merges = [(r1, c1, r2, c2) for r1, c1, r2, c2 in merges]
        for name, info in MANIFEST["fixtures"].items():
            with self.subTest(name):
                said = readers.complaints(path_of(name))
                for reader, msgs in said.items():
                    if reader not in info.get("noisy_readers", []):
                        self.assertEqual(msgs, [], reader)
                for reader in ("xlrd", "libreoffice", "poi"):
                    data = readers.sheet(readers.READERS[reader](path_of(name)), "Data")
                    self.assertEqual(data["merged"], merges, reader)
                    self.assertEqual(data["row_heights"].get(7), 600, reader)
                    self.assertIn(8, data["hidden_rows"], reader)
                    for n in range(rows_layout.FIRST, rows_layout.LAST + 1):
                        a, b, c, f = rows_layout.row_values(n)
                        got = [readers.value(data, "%s%d" % (col, n)) for col in "ABF"]
                        self.assertEqual(got, [a, b, f], (reader, n))
                    self.assertEqual(readers.value(data, "C39"), 7, reader)

    def test_formulas_read_back_alike(self):
        for name in MANIFEST["fixtures"]:
            with self.subTest(name):
                lo = readers.sheet(readers.read_libreoffice(path_of(name)), "Refs")["formulas"]
                poi = readers.sheet(readers.read_poi(path_of(name)), "Refs")["formulas"]
                # Each writer puts a formula's text in column B beside it; not every writer writes
                # them all.
                shown = readers.sheet(readers.read_xlrd(path_of(name)), "Refs")
                wanted = {readers.a1(ref): f for ref, f in rows_layout.REFS
                          if "3:5" not in f and readers.value(shown, "B" + ref[1:]) == f}
                self.assertGreaterEqual(len(wanted), 5, name)
                for pos, formula in wanted.items():
                    self.assertIn(pos, poi, (name, pos))
                    self.assertIn(pos, lo, (name, pos))
                    self.assertEqual(poi[pos], formula)
                    self.assertEqual(lo[pos], formula)


class LibreOfficeDeletion(unittest.TestCase):
    """The differential oracle itself: one deletion on the LibreOffice workbook, checked by hand."""

    def test_deleting_row_12(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.xls")
            events = readers.libreoffice_delete_rows(path_of("rows_lo.xls"), out, "Data", [(12, 1)])
            self.assertEqual(events, [])
            book = readers.read_libreoffice(out)
            data, refs = readers.sheet(book, "Data"), readers.sheet(book, "Refs")
            self.assertEqual(readers.value(data, "G5"), "#REF!")
            self.assertEqual(readers.value(refs, "A3"), "#REF!")
            self.assertEqual(data["formulas"][readers.a1("B30")], "SUM(B3:B29)")
            self.assertEqual(data["formulas"][readers.a1("G7")], "SUM(B10:B11)")
            self.assertEqual(readers.value(data, "B30"), 4060 - 100)
            self.assertIn((31, 0, 33, 1), data["merged"])  # A33:B35 moved up to A32:B34
            self.assertEqual(book["names"]["Prices"], "Data!$B$3:$B$29")
            self.assertEqual(readers.complaints(out), {r: [] for r in readers.ALL_READERS})
            self.assertEqual(readers.sheet(readers.read_xlrd(out), "Data")["merged"], data["merged"])


if __name__ == "__main__":
    unittest.main()
