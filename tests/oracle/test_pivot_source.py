#!/usr/bin/python3
"""A pivot table on another sheet over 成交明细!A10:M50, by LibreOffice: after the merge its source
has lost the deleted rows as it has after LibreOffice's own deletion of them, and LibreOffice's
refresh of it shows the contracts of the fills and their lots, without the 合计 row or the blank
rows below coming in. A workbook encrypted under the default password (its structure protected),
whose pivot cache is encrypted too, merges and opens as well."""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lo_session  # noqa: E402
import merged_check  # noqa: E402
import readers  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
CLI = os.environ.get("SM_CLI", os.path.join(SOURCE, "build", "cli", "settlement-merge-cli"))
PIVOT = os.path.join(SOURCE, "tests", "fixtures", "pivot")
# the fixture and the readers that open it: xlrd reads no encrypted workbook, and LibreOffice shows
# no pivot table of an encrypted one (its own), so the refresh is shown on the plain one alone
FIXTURES = [("pivot_lo.xls", readers.ALL_READERS, True), ("pivot_protected_lo.xls", ("libreoffice", "poi", "gnumeric"), False)]
PIVOT_SHEET = "透视"


def refreshed_pivot(path):
    """The pivot's source (first and last row, 0-based) and its cells after a refresh."""
    office = lo_session.office()
    doc, _ = office.load(path)
    try:
        table = doc.Sheets.getByName(PIVOT_SHEET).getDataPilotTables().getByIndex(0)
        source = table.getSourceRange()
        table.refresh()
        out = table.getOutputRange()
        cells = doc.Sheets.getByIndex(out.Sheet).getCellRangeByPosition(
            out.StartColumn, out.StartRow, out.EndColumn, out.EndRow).getDataArray()
        return (source.StartRow, source.EndRow), [list(row) for row in cells]
    finally:
        office.close(doc)


def runs(rows):
    """Sorted rows as (first, count) runs."""
    out = []
    for r in sorted(rows):
        if out and out[-1][0] + out[-1][1] == r:
            out[-1] = (out[-1][0], out[-1][1] + 1)
        else:
            out.append((r, 1))
    return out


class PivotSource(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pivot_source_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_the_source_follows_the_merge_as_after_libreoffice_deleting_the_rows(self):
        for name, opened_by, refreshed in FIXTURES:
            with self.subTest(name):
                self.check(os.path.join(PIVOT, name), opened_by, refreshed)

    def check(self, fixture, opened_by, refreshed):
        exp = merged_check.expected_of(fixture)
        output = os.path.join(self.dir, "merged.xls")
        result = merged_check.run_merge(self, CLI, fixture, output)
        self.assertEqual(result.returncode, 0, result.stderr)
        merged_check.check_merged(self, fixture, output, exp, 10, read=readers.READERS[opened_by[0]])
        self.assertEqual(readers.complaints(output, opened_by), {r: [] for r in opened_by})
        if not refreshed:
            return

        fills = {int(r) for r, cells in exp["input"].items() if cells.get("D")}
        self.assertEqual(fills, set(range(11, 51)))
        deleted = fills - set(exp["expected"]["source_rows"].values())
        self.assertTrue(deleted)
        theirs = os.path.join(self.dir, "libreoffice.xls")
        readers.libreoffice_delete_rows(fixture, theirs, merged_check.TRADES, runs(deleted))

        source, ours = refreshed_pivot(output)
        their_source, their_cells = refreshed_pivot(theirs)
        self.assertEqual(source, (9, 49 - len(deleted)))
        self.assertEqual(source, their_source)
        # the same contracts, in the same order: no blank and no 合计 item
        self.assertEqual([row[0] for row in ours], [row[0] for row in their_cells])
        contracts = sorted({cells["D"] for cells in exp["input"].values() if cells.get("D")})
        self.assertEqual(sorted(row[0] for row in ours[1:-1]), contracts)
        # lots by contract as the merged rows hold them (the merge adds them up), the total too
        lots = {}
        for cells in exp["expected"]["rows"].values():
            if cells.get("D"):
                lots[cells["D"]] = lots.get(cells["D"], 0) + cells["H"]
        self.assertEqual({row[0]: row[1] for row in ours[1:-1]}, lots)
        self.assertEqual(ours[-1][1], sum(cells["H"] for r, cells in exp["input"].items() if int(r) in fills))


if __name__ == "__main__":
    unittest.main()
