"""Form controls after row deletions: the cell a control is linked to and the range a list is
filled from, read back by LibreOffice (over UNO, the control model's value binding and list
source) from our file and from LibreOffice's own deletion of the same rows. The fixture
(tests/fixtures/other/controls_lo.xls) has its controls on sheet Other, three of them linked to
cells of sheet Data through 3D references and one to a cell of its own sheet."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lo_session  # noqa: E402
from test_differential_rows import check_problems, engine_edit, lo_edit  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "other", "controls_lo.xls")
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures", "gen"))
import make_controls  # noqa: E402

# sheet, deletions (as shown, from 1, one after the other), the controls whose links change, and
# those whose linked cell's row goes. Such a link Excel shows as #REF!, and so do we (LibreOffice
# reads it as no link); LibreOffice's own deletion keeps the cell that took its place.
CASES = [
    ("Data", ["delrow:3", "delrow:7"], {"check_data", "list_data", "scroll_data"}, set()),
    ("Data", ["delrow:20"], set(), set()),
    ("Other", ["delrow:2"], {"check_own"}, set()),
    # The list's fill range loses its first row too.
    ("Data", ["delrow:10", "delrow:4"], {"check_data", "list_data", "scroll_data"}, {"check_data"}),
]

def control_links(path):
    """{control name: (linked cell (sheet, row, col) or None, list range (sheet, r1, c1, r2, c2) or None)}"""
    office = lo_session.office()
    doc, _ = office.load(path)
    links = {}
    try:
        for s in range(doc.Sheets.Count):
            page = doc.Sheets.getByIndex(s).DrawPage
            for i in range(page.Count):
                shape = page.getByIndex(i)
                if not shape.supportsService("com.sun.star.drawing.ControlShape"):
                    continue
                model = shape.Control
                binding = model.getValueBinding()
                cell = None
                if binding is not None:
                    a = binding.BoundCell
                    cell = (a.Sheet, a.Row, a.Column)
                source = None
                if hasattr(model, "getListEntrySource") and model.getListEntrySource() is not None:
                    r = model.getListEntrySource().CellRange
                    source = (r.Sheet, r.StartRow, r.StartColumn, r.EndRow, r.EndColumn)
                links[model.Name] = (cell, source)
    finally:
        office.close(doc)
    return links


class ControlLinks(unittest.TestCase):
    def test_fixture_holds_the_generators_links(self):
        want = {name: (cell, source) for name, _, cell, source in make_controls.CONTROLS}
        self.assertEqual(control_links(FIXTURE), want)

    def test_links_follow_their_rows_as_in_the_office(self):
        before = control_links(FIXTURE)
        with tempfile.TemporaryDirectory() as tmp:
            for n, (sheet, ops, moving, lost) in enumerate(CASES):
                with self.subTest(sheet=sheet, ops=ops):
                    ours, theirs = os.path.join(tmp, "%d-engine.xls" % n), os.path.join(tmp, "%d-lo.xls" % n)
                    done = engine_edit(FIXTURE, ours, sheet, ops)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(check_problems(ours) - check_problems(FIXTURE), set())
                    lo_edit(FIXTURE, theirs, sheet, ops)
                    got, want = control_links(ours), control_links(theirs)
                    for name in lost:
                        self.assertEqual(want[name][0], before[name][0], "LibreOffice no longer keeps a lost link")
                        want[name] = (None, want[name][1])
                    self.assertEqual(got, want)
                    self.assertEqual({k for k in before if got[k] != before[k]}, moving)

if __name__ == "__main__":
    unittest.main()
