#!/usr/bin/python3
"""A cell stored twice (fixtures/other/cell_twice.xls, xlwt with records moved onto C3, onto C5
inside a MULRK and onto H11 inside a MULRK): the merge sees what every reader shows, the later record, and the saved sheet holds each
cell once."""

import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import xlrd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import biff  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "other", "cell_twice.xls")
TRADES = "成交明细"
SINGLE_CELL_TYPES = {0x0203, 0x027E, 0x00FD, 0x0201, 0x0205, 0x0006, 0x0204}  # NUMBER RK LABELSST BLANK BOOLERR FORMULA LABEL
MULTI_CELL_TYPES = {0x00BD: 6, 0x00BE: 2}  # MULRK, MULBLANK: bytes a cell


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def records_per_cell(path, sheet_index):
    """(row, col) -> how many cell records of the sheet cover it."""
    covered = {}
    for r in biff.records(path):
        if r.substream != sheet_index + 1 or len(r.data) < 6:
            continue
        row, first = struct.unpack_from("<HH", r.data)
        if r.type in SINGLE_CELL_TYPES:
            cols = [first]
        elif r.type in MULTI_CELL_TYPES:
            last = struct.unpack_from("<H", r.data, len(r.data) - 2)[0]
            cols = range(first, last + 1)
        else:
            continue
        for c in cols:
            covered[(row, c)] = covered.get((row, c), 0) + 1
    return covered


class CellStoredTwice(unittest.TestCase):
    def test_the_later_record_is_merged_and_saved_once(self):
        before = xlrd.open_workbook(FIXTURE).sheet_by_name(TRADES)
        # What an independent reader shows: the later records.
        self.assertEqual((before.cell_value(2, 2), before.cell_value(10, 7)), (200, 30))
        self.assertEqual(max(records_per_cell(FIXTURE, 0).values()), 2)
        input_digest = digest(FIXTURE)

        with tempfile.TemporaryDirectory(prefix="sm-cell-twice-") as folder:
            output = os.path.join(folder, "out.xls")
            result = subprocess.run([CLI, FIXTURE, "-o", output], capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            after = xlrd.open_workbook(output).sheet_by_name(TRADES)
            self.assertEqual(after.cell_value(2, 2), 200)
            # Rows 11 and 12 are one run: lots 30 + 1, the fees 4.5 + 1.5.
            self.assertEqual(after.cell_value(10, 7), 31)
            self.assertEqual(after.cell_value(10, 10), 6)
            # The MULRK cut around C5 keeps its other cells.
            self.assertEqual([after.cell_value(4, c) for c in (1, 2, 3)], [1, 20, 3])
            self.assertEqual(after.cell_value(11, 3), "m2409")
            self.assertEqual(set(records_per_cell(output, 0).values()), {1})
        self.assertEqual(digest(FIXTURE), input_digest)


if __name__ == "__main__":
    unittest.main()
