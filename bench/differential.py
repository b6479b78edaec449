#!/usr/bin/env python3
"""Two builds against each other, byte for byte: every workbook given is edited by both builds'
xlstool with the same scripts of edits (hide, numbers and texts into runs, blanks, formulas and
empty cells, a cell set again and again, row deletions at several places and at the last row) and
merged by both builds' settlement-merge-cli; outputs, standard output, standard error and exit
status must agree.

    bench/differential.py REF_BUILD NEW_BUILD DIR_OR_FILE...

Prints the counts and every disagreement; exit status 1 when there is one."""

import concurrent.futures
import hashlib
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "oracle"))
import readers  # noqa: E402


def scripts(last):
    """Edit scripts; `last` is the 1-based number of the sheet's last row with a cell."""
    letters = readers.col_letter
    grid = [f"set:{letters(c)}{r}={r + c / 10}" for r in range(1, 41, 3) for c in range(10)]
    texts = [f"text:{letters(c)}{r}=t{r}{c}" for r in range(2, 31, 4) for c in range(10, 16)]
    wide = [f"set:{letters(c)}7={c}" for c in range(256)] + [f"text:{letters(c)}7=w" for c in range(0, 256, 3)]
    return {
        "hide": ["hide:C", "hide:A"],
        "run-split": ["set:B2=1.25", "set:C2=2", "set:D2=3", "set:E2=-4.5", "set:G11=7", "set:H11=8"],
        "texts": ["text:A1=abc", "text:B3=中文", "set:C3=4", "text:D11=x"],
        "again": ["set:C5=1", "text:C5=x", "set:C5=2", "set:C5=3.5", "text:C5=yy", "text:C5=zz", "set:D5=1", "set:D5=2"],
        "grid": grid,
        "text-grid": texts,
        "wide-row": wide,
        "delrows": [f"delrow:{last}", "delrow:1", "delrow:5", "delrow:5", "delrow:12"],
        "edit-then-delete": ["set:B4=1", "set:C4=2", "delrow:4", "set:B4=9", "text:C4=q", "delrow:3", "delrow:4", "set:A4=7"],
        "delete-then-edit": ["delrow:2", "delrow:2", "delrow:10", "delrow:20", "delrow:30", "set:A2=1", "set:H12=2.5",
                             f"delrow:{max(1, last - 6)}"],
        "last-row": ["hide:B", f"set:B{last}=5", f"text:C{last}=end", f"set:IV{last}=1", f"set:A{last + 2}=3", f"delrow:{last}"],
        "past-the-end": [f"delrow:{last + 1}", f"set:A{last + 3}=1", f"delrow:{last + 2}"],
    }


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


def outcome(cmd, out):
    if os.path.exists(out):
        os.remove(out)
    rc, so, se = run(cmd)
    digest = None
    if os.path.exists(out):
        with open(out, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        os.remove(out)
    return rc, so, se, digest


def worksheets(xlstool, path):
    rc, so, _ = run([xlstool, "records", path])
    if rc != 0:
        return []
    names = re.findall(r'^== sheet \d+ "(.*)" \(worksheet', so.decode("utf-8", "replace"), re.M)
    picked = names[:1]
    if "成交明细" in names and "成交明细" not in picked:
        picked.append("成交明细")
    return picked


def last_row(xlstool, path, sheet):
    rc, so, _ = run([xlstool, "cells", path, sheet])
    rows = [int(line.split("\t", 1)[0]) for line in so.decode("utf-8", "replace").splitlines() if line[:1].isdigit()]
    return max(rows) + 1 if rc == 0 and rows else 1


def check_file(ref, new, path):
    """(cases run, cases that wrote a file, disagreements) for one workbook."""
    tool = lambda build: os.path.join(build, "tools/xlstool/xlstool")
    cli = lambda build: os.path.join(build, "cli/settlement-merge-cli")
    cases, written, bad = 0, 0, []
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.xls")

        def compare(label, make):
            nonlocal cases, written
            cases += 1
            a, b = outcome(make(ref), out), outcome(make(new), out)
            written += a[3] is not None
            if a != b:
                what = [n for n, x, y in zip(("status", "stdout", "stderr", "output"), a, b) if x != y]
                bad.append(f"{path} [{label}]: {', '.join(what)} differ\n    ref: {a[2][:300]!r}\n    new: {b[2][:300]!r}")

        compare("copy", lambda b: [tool(b), "copy", path, out])
        compare("merge", lambda b: [cli(b), "-o", out, path])
        for sheet in worksheets(tool(ref), path):
            last = last_row(tool(ref), path, sheet)
            for name, ops in scripts(last).items():
                compare(f"{sheet}:{name}", lambda b: [tool(b), "edit", path, out, sheet, *ops])
    return cases, written, bad


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    ref, new = sys.argv[1], sys.argv[2]
    files = []
    for arg in sys.argv[3:]:
        if os.path.isdir(arg):
            for root, _, names in os.walk(arg):
                files += [os.path.join(root, n) for n in names if n.lower().endswith(".xls")]
        else:
            files.append(arg)
    files.sort()
    total, saved, failures = 0, 0, []
    with concurrent.futures.ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS", "6"))) as pool:
        for cases, written, bad in pool.map(lambda f: check_file(ref, new, f), files):
            total += cases
            saved += written
            failures += bad
    for f in failures:
        print(f)
    print(f"{len(files)} files, {total} cases ({saved} wrote a file, the rest refused), "
          f"{total - len(failures)} identical, {len(failures)} differ")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
