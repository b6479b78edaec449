"""LibreOffice's answer to a row deletion, for tests/unit/row_shift_libreoffice_test.cpp.

    row_shift_lo.py OUT_DIR

Builds a workbook in the office (formulas on the edited sheet and on another one, 3D references,
shared-looking runs of formulas, merged cells, names, a print area), saves it as OUT_DIR/before.xls,
opens that file again, deletes rows 6 and 7 of sheet "Data" and writes what the office then shows
to OUT_DIR/after.txt, one fact a line:

    F <sheet> <row> <col> <references in order, ';'-joined>     a formula cell (0-based)
    N <name> <references>                                       a defined name, the print area too
    M <sheet> <first row> <last row> <first col> <last col>     a merged range (xlrd reads it)
    C <sheet> <ranges>                                          a conditional format's ranges
    V <sheet> <row> <col> <references of the list source>       a cell with a validation list

(The office writes the N references of conditional formats as coordinates but reads them as
offsets, so their formulas are no oracle; only their ranges are compared.)

References are written "A1", "A1:B2" or "Sheet!A1" without $, and "#REF!" for a lost one.
Run with /usr/bin/python3 (it has uno and xlrd).
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lo_session  # noqa: E402
import readers  # noqa: E402
import xlrd  # noqa: E402

DATA_FORMULAS = {
    "C3": "=A3", "C4": "=A12", "C5": "=SUM(A2:A9)", "C8": "=SUM(A6:A12)", "C9": "=A7",
    "C10": "=SUM(A6:A7)", "C11": "=$A$12", "C12": "=$Other.B5", "C13": "=SUM(A5:A6)",
    "C14": "=A8*2+A2", "C15": "=SUM(A8:A20)", "C16": "=SUM(A$2:A15)", "C20": "=A19",
}
# Runs of one relative formula, which the office may write as shared formulas: the first keeps
# its offsets under the deletion, the second does not (some cells reach across the deleted rows).
for r in range(20, 26):
    DATA_FORMULAS["D%d" % r] = "=A%d+1" % (r - 1)
for r in range(8, 13):
    DATA_FORMULAS["J%d" % r] = "=A%d*3" % (r - 3)
OTHER_FORMULAS = {
    "B1": "=$Data.A10", "B2": "=SUM($Data.A2:A12)", "B3": "=$Data.A7", "B4": "=$Data.A3",
    "B6": "=SUM($Data.A6:A7)", "B7": "=B5+1",
}
MERGES = ["E3:E4", "E6:E7", "E8:E12", "F5:G9", "H7:I8"]
CONDITIONAL = {"F10:F15": "A10>5", "F4:F9": "$A4>3", "G6:G7": "A6>1"}
VALIDATION = {"H8:H12": "$A$20:$A$25", "I4:I9": "$A$2:$A$9"}
NAMES = {"nm": "$Data.$A$10:$A$12", "lost": "$Data.$A$6:$A$7", "elsewhere": "$Other.$B$1:$B$9"}

REF = re.compile(r"^(?:\$?'?([^'.!]+)'?\.)?\$?([A-Z]{1,3})\$?(\d+)(?::(?:\$?'?[^'.!]+'?\.)?\$?([A-Z]{1,3})\$?(\d+))?$")


def references(formula):
    """The references of a formula in order. A lost one (the office writes "#REF!" in place of
    each lost coordinate, "A#REF!" or "$Data.$A$#REF!") counts as one "#REF!"."""
    out = []
    for operand in re.findall(r"[^\s()+\-*/^&=<>,;]+", formula):
        if "#REF!" in operand:
            out.append("#REF!")
            continue
        m = REF.match(operand)
        if not m:
            continue  # a function name or a number
        sheet, c1, r1, c2, r2 = m.groups()
        text = c1 + r1 + (":%s%s" % (c2, r2) if c2 else "")
        out.append((sheet + "!" if sheet else "") + text)
    return ";".join(out)


def build(path):
    office = lo_session.office()
    doc = office.new_calc()
    try:
        sheets = doc.Sheets
        data = sheets.getByIndex(0)
        data.Name = "Data"
        sheets.insertNewByName("Other", 1)
        other = sheets.getByName("Other")
        for r in range(1, 31):
            data.getCellRangeByName("A%d" % r).Value = r
        other.getCellRangeByName("B5").Value = 5
        for cell, f in DATA_FORMULAS.items():
            data.getCellRangeByName(cell).Formula = f
        for cell, f in OTHER_FORMULAS.items():
            other.getCellRangeByName(cell).Formula = f
        for m in MERGES:
            data.getCellRangeByName(m).merge(True)
        from com.sun.star.table import CellAddress
        origin = CellAddress()
        for name, content in NAMES.items():
            doc.NamedRanges.addNewByName(name, content, origin, 0)
        from com.sun.star.sheet.ConditionOperator import FORMULA
        from com.sun.star.sheet.ValidationType import LIST
        for cells, f in CONDITIONAL.items():
            r = data.getCellRangeByName(cells)
            entries = r.ConditionalFormat
            entries.addNew((lo_session.prop("Operator", FORMULA), lo_session.prop("Formula1", f),
                            lo_session.prop("StyleName", "Accent")))
            r.ConditionalFormat = entries
        for cells, f in VALIDATION.items():
            r = data.getCellRangeByName(cells)
            v = r.Validation
            v.Type = LIST
            v.setFormula1(f)
            r.Validation = v
        data.setPrintAreas((data.getCellRangeByName("A1:I30").RangeAddress,))
        office.store(doc, path, "MS Excel 97")
    finally:
        office.close(doc)


def delete_and_dump(path, out_xls, out_txt):
    office = lo_session.office()
    doc, _ = office.load(path, read_only=False)
    lines = []
    try:
        doc.Sheets.getByName("Data").Rows.removeByIndex(5, 2)
        for sheet_name in ("Data", "Other"):
            sheet = doc.Sheets.getByName(sheet_name)
            cursor = sheet.createCursor()
            cursor.gotoEndOfUsedArea(False)
            last_row, last_col = cursor.RangeAddress.EndRow, cursor.RangeAddress.EndColumn
            formulas = sheet.getCellRangeByPosition(0, 0, last_col, last_row).getFormulaArray()
            for r, row in enumerate(formulas):
                for c, f in enumerate(row):
                    if f.startswith("="):
                        lines.append("F %s %d %d %s" % (sheet_name, r, c, references(f)))
        data = doc.Sheets.getByName("Data")
        for cf in data.ConditionalFormats.ConditionalFormats:
            lines.append("C Data %s" % cf.Range.RangeAddressesAsString.replace("Data.", ""))
        from com.sun.star.sheet.ValidationType import ANY
        for r in range(20):
            for c in range(10):
                v = data.getCellByPosition(c, r).Validation
                if v.Type != ANY:
                    lines.append("V Data %d %d %s" % (r, c, references(v.getFormula1())))
        for name in NAMES:
            lines.append("N %s %s" % (name, references(doc.NamedRanges.getByName(name).Content)))
        for a in doc.Sheets.getByName("Data").getPrintAreas():
            lines.append("N Print_Area Data!%s%d:%s%d" % (readers.col_letter(a.StartColumn), a.StartRow + 1,
                                                          readers.col_letter(a.EndColumn), a.EndRow + 1))
        office.store(doc, out_xls, "MS Excel 97")
    finally:
        office.close(doc)
    book = xlrd.open_workbook(out_xls, formatting_info=True)
    for s in book.sheets():
        for rlo, rhi, clo, chi in s.merged_cells:
            lines.append("M %s %d %d %d %d" % (s.name, rlo, rhi - 1, clo, chi - 1))
    with open(out_txt, "w", encoding="utf-8") as f:
        f.write("\n".join(sorted(lines)) + "\n")


def main():
    out = sys.argv[1]
    before = os.path.join(out, "before.xls")
    build(before)
    delete_and_dump(before, os.path.join(out, "after_lo.xls"), os.path.join(out, "after.txt"))


if __name__ == "__main__":
    main()
