"""What every merged statement must show, whatever its layout or writer, as the oracle tests of the
merge check it: the input byte for byte as it was, and in the output read back by xlrd the same
sheets, every other sheet and the rows above the fills unchanged, the hidden columns added, the
merged ranges kept and the trade rows as the fixture's expectation (its .json) gives them."""

import hashlib
import json
import subprocess

import readers

TRADES = "成交明细"
TRACE = "7" * 22
OTHER_SHEET_KEYS = ("cells", "merged", "hidden_columns", "row_heights", "hidden_rows", "col_widths")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def expected_of(path):
    with open(path[:-4] + ".json", encoding="utf-8") as f:
        return json.load(f)


def kind_of(v):
    return "text" if isinstance(v, str) else "number"


def run_merge(test, cli, path, output, *options):
    """settlement-merge-cli on `path` into `output`; the input must not change."""
    before = digest(path)
    result = subprocess.run([cli, *options, path, "-o", output], capture_output=True, text=True, timeout=300)
    test.assertEqual(digest(path), before)
    return result


def check_merged(test, path, output, exp, first_row, read=readers.read_xlrd):
    """`first_row`: the 0-based row of the first fill. Returns the input and the output as xlrd
    (or `read`) read them, for the caller's own checks."""
    before, after = read(path), read(output)
    test.assertEqual([s["name"] for s in after["sheets"]], exp["sheets"])
    for b, a in zip(before["sheets"], after["sheets"]):
        if b["name"] != TRADES:
            for key in OTHER_SHEET_KEYS:
                test.assertEqual(a[key], b[key], (b["name"], key))
    b, a = readers.sheet(before, TRADES), readers.sheet(after, TRADES)
    hidden = {readers.a1(letter + "1")[1] for letter in exp["hidden_columns"]}
    test.assertEqual(a["hidden_columns"], b["hidden_columns"] | hidden)
    test.assertEqual(a["merged"], b["merged"])
    test.assertEqual({k: v for k, v in a["cells"].items() if k[0] < first_row},
                     {k: v for k, v in b["cells"].items() if k[0] < first_row})
    want = {}
    for r, cells in exp["expected"]["rows"].items():
        for letter, v in cells.items():
            want[readers.a1(f"{letter}{r}")] = (kind_of(v), v)
    test.assertEqual({k: v for k, v in a["cells"].items() if k[0] >= first_row}, want)
    return before, after
