"""Reads a merged workbook back with xlrd and compares it with a fixture's expected rows.

usage: read_back.py MERGED.xls EXPECTED.json
Exits 0 when the trade-details sheet holds the expected cells and hides the expected columns.
"""

import json
import math
import sys

import xlrd


def column_index(letters):
    index = 0
    for ch in letters:
        index = index * 26 + ord(ch) - ord("A") + 1
    return index - 1


def same(want, got):
    if isinstance(want, (int, float)) and not isinstance(want, bool):
        return isinstance(got, float) and math.isclose(want, got, rel_tol=1e-9, abs_tol=1e-9)
    return want == got


def main(merged, expected_json):
    fixture = json.load(open(expected_json, encoding="utf-8"))
    book = xlrd.open_workbook(merged, formatting_info=True)
    problems = []
    if book.sheet_names() != fixture["sheets"]:
        problems.append(f"sheets {book.sheet_names()} != {fixture['sheets']}")
    sheet = book.sheet_by_name(fixture["sheet"])
    for letters in fixture["hidden_columns"]:
        info = sheet.colinfo_map.get(column_index(letters))
        if not info or not info.hidden:
            problems.append(f"column {letters} is not hidden")
    for row, cells in fixture["expected"]["rows"].items():
        r = int(row) - 1
        for letters, want in cells.items():
            c = column_index(letters)
            got = sheet.cell_value(r, c) if r < sheet.nrows and c < sheet.row_len(r) else None
            if not same(want, got):
                problems.append(f"{letters}{row}: {got!r} != {want!r}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
