"""Every file of the shared corpus, opened and saved unchanged by the engine (xlstool copy), has the
outcome committed in tests/corpus/expected_outcomes.tsv: a round trip whose copy passes
`xlstool check` (or keeps exactly the original's own structure problems, where the table says so)
and reads back in xlrd and in LibreOffice with the same sheets, names, cell values, merged ranges
and hidden columns as the original; or a refusal with the expected kind of error, naming the file.

Columns of the table: file (under corpus/), outcome (`roundtrip` or `refused:<kind>`), check
(`clean`, or `as-original` for a copy that carries the original's problems byte for byte), xlrd
(`same`; `refuses-both` where xlrd cannot read the original either; `copy-only` where xlrd refuses
the original's container but reads the copy, which is then held against LibreOffice's view of the
original), libreoffice (`same`; `numbers-unsettled` where LibreOffice's own loads of the original
disagree on computed numbers, which are then compared by kind only), and the reason for anything
but a clean round trip that both readers read the same.

Files are examined in parallel, one LibreOffice per worker. LibreOffice reads every round-trip file
(about 2 minutes on 2 cores); SM_CORPUS_WORKERS sets the number of workers."""

import multiprocessing
import multiprocessing.util
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import readers  # noqa: E402

SOURCE = os.environ.get("SM_SOURCE_DIR", os.path.join(HERE, "..", ".."))
XLSTOOL = os.environ.get("SM_XLSTOOL", os.path.join(SOURCE, "build", "tools", "xlstool", "xlstool"))
CORPUS = os.path.join(SOURCE, "..", "shared", "corpus")
TABLE = os.path.join(SOURCE, "tests", "corpus", "expected_outcomes.tsv")
TOOL_TIMEOUT = 120  # seconds for one xlstool run

# xlstool's kinds of refusal as the table names them
REFUSALS = {"读写失败": "io", "不是工作簿": "not-workbook", "旧格式": "old-format", "已加密": "encrypted", "已损坏": "damaged",
            "不支持": "unsupported"}
OUTCOMES = re.compile(r"roundtrip|refused:(io|not-workbook|old-format|encrypted|damaged|unsupported)")


def expected_table():
    """{file: {"outcome", "check", "xlrd", "libreoffice", "reason"}} in the table's order."""
    rows = {}
    with open(TABLE, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if cols[0] == "file":
                continue  # header
            if len(cols) != 6:
                raise ValueError("%s:%d: %d columns, 6 wanted" % (TABLE, n, len(cols)))
            rows[cols[0]] = dict(zip(("outcome", "check", "xlrd", "libreoffice", "reason"), cols[1:]))
    return rows


def corpus_files():
    out = []
    for root, _, names in os.walk(CORPUS):
        for name in names:
            if name.lower().endswith(".xls"):
                out.append(os.path.relpath(os.path.join(root, name), CORPUS).replace(os.sep, "/"))
    return sorted(out)


# -- what a reader shows -------------------------------------------------------------------------

def _same_nan(cells):
    return {k: (kind, "NaN" if isinstance(v, float) and v != v else v) for k, (kind, v) in cells.items()}


def _view(book):
    return [(s["name"], _same_nan(s["cells"]), s["merged"], sorted(s["hidden_columns"])) for s in book["sheets"]]


def xlrd_view(path):
    """Sheets (name, cells, merged ranges, hidden columns) and defined names as xlrd reads them."""
    import xlrd

    sheets = _view(readers.read_xlrd(path))
    wb = xlrd.open_workbook(path, formatting_info=True, on_demand=True, logfile=open(os.devnull, "w"))
    names = sorted((n.name, n.scope, n.hidden, bytes(n.raw_formula)) for n in wb.name_obj_list)
    return {"sheets": sheets, "names": names}


# LibreOffice recalculates these on every load, so two loads of one file differ there.
VOLATILE = re.compile(r"\b(NOW|TODAY|RAND|RANDBETWEEN)\(", re.I)


def libreoffice_view(path):
    book = readers.read_libreoffice(path)
    for s in book["sheets"]:
        for pos, formula in s["formulas"].items():
            if VOLATILE.search(formula):
                s["cells"].pop(pos, None)
    return {"sheets": _view(book), "names": sorted(book["names"].items())}


def _values_only(view):
    """Sheet names and cell values: what two different readers agree on."""
    return [(name, cells) for name, cells, _, _ in view["sheets"]]


def numbers_by_kind(view):
    sheets = [(name, {k: (kind, None if kind == "number" else v) for k, (kind, v) in cells.items()}, merged, hidden)
              for name, cells, merged, hidden in view["sheets"]]
    return dict(view, sheets=sheets)


def difference(a, b):
    """A short description of where two views differ; None when they are the same."""
    if a == b:
        return None
    if a.get("names") != b.get("names"):
        return "names %s -> %s" % (a.get("names"), b.get("names"))
    sa, sb = a["sheets"], b["sheets"]
    if [s[0] for s in sa] != [s[0] for s in sb]:
        return "sheets %s -> %s" % ([s[0] for s in sa], [s[0] for s in sb])
    for x, y in zip(sa, sb):
        for what, i in (("cells", 1), ("merged", 2), ("hidden columns", 3)):
            if x[i] != y[i]:
                if what == "cells":
                    keys = sorted(set(x[1]) | set(y[1]))
                    diff = [(k, x[1].get(k), y[1].get(k)) for k in keys if x[1].get(k) != y[1].get(k)]
                    return "sheet %r: %d cells differ, first %s" % (x[0], len(diff), diff[:3])
                return "sheet %r: %s %s -> %s" % (x[0], what, x[i], y[i])
    return "views differ"


# -- one file ------------------------------------------------------------------------------------

def _tool(*args):
    try:
        return subprocess.run([XLSTOOL, *args], capture_output=True, text=True, timeout=TOOL_TIMEOUT)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, -1, "", "xlstool: hung: no answer in %d s" % TOOL_TIMEOUT)


def examine(job):
    """Runs one file through copy, check and both readers. Returns (file, [problem, ...])."""
    name, want = job
    src = os.path.join(CORPUS, name)
    problems = []
    with tempfile.TemporaryDirectory(prefix="sm-corpus-") as tmp:
        out = os.path.join(tmp, "copy.xls")
        res = _tool("copy", src, out)
        # xlstool says "xlstool（<kind>）：<message>" on a refusal
        m = re.match(r"xlstool（(.+?)）：", res.stderr)
        got = "roundtrip" if res.returncode == 0 else "refused:%s" % (REFUSALS.get(m.group(1), "?") if m else "?")
        if res.returncode not in (0, 1):
            got = "status %d (%s)" % (res.returncode, res.stderr.strip()[:200])
        if got != want["outcome"]:
            return name, ["outcome %s, expected %s: %s" % (got, want["outcome"], res.stderr.strip()[:300])]
        if got != "roundtrip":
            if "“%s”" % os.path.basename(name) not in res.stderr:
                problems.append("the refusal does not name the file: %s" % res.stderr.strip())
            return name, problems

        checked = _tool("check", out)
        if want["check"] == "clean":
            if checked.returncode != 0:
                problems.append("check of the copy: %s" % checked.stderr.strip())
        else:
            original = _tool("check", src)
            if checked.returncode == 0:
                problems.append("check of the copy passes now: the table should say clean")
            elif checked.stdout != original.stdout:
                new = sorted(set(checked.stdout.splitlines()) - set(original.stdout.splitlines()))
                problems.append("check of the copy differs from the original's: %s" % (new[:3] or "problems dropped"))

        try:
            lo_before = libreoffice_view(src)
            lo_after = libreoffice_view(out)
            if want["libreoffice"] == "numbers-unsettled":
                d = difference(numbers_by_kind(lo_before), numbers_by_kind(lo_after))
            else:
                d = difference(lo_before, lo_after)
            if d:
                problems.append("LibreOffice: %s" % d)
        except readers.ReadError as e:
            problems.append(str(e))
            lo_before = None

        if want["xlrd"] == "same":
            try:
                d = difference(xlrd_view(src), xlrd_view(out))
                if d:
                    problems.append("xlrd: %s" % d)
            except readers.ReadError as e:
                problems.append(str(e))
        else:
            try:
                xlrd_view(src)
                problems.append("xlrd reads the original now: the table should say same")
            except readers.ReadError:
                pass
            try:
                after = xlrd_view(out)
                if want["xlrd"] == "refuses-both":
                    problems.append("xlrd reads the copy but not the original")
                elif lo_before is not None and _values_only(after) != _values_only(lo_before):
                    problems.append("xlrd's copy against LibreOffice's original: %s"
                                    % difference({"sheets": after["sheets"]}, {"sheets": lo_before["sheets"]}))
            except readers.ReadError as e:
                if want["xlrd"] == "copy-only":
                    problems.append("xlrd refuses the copy: %s" % e)
    return name, problems


def _stop_office():
    import lo_session

    if lo_session._office is not None:
        lo_session._office.stop()


def _start_worker():
    # A pool's worker leaves without running atexit; its finalizers do run on a normal exit.
    multiprocessing.util.Finalize(None, _stop_office, exitpriority=10)


def workers():
    n = os.environ.get("SM_CORPUS_WORKERS")
    return int(n) if n else max(1, min(os.cpu_count() or 1, 8))


class CorpusRoundTrip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(CORPUS):
            if os.environ.get("CI") == "true":
                raise AssertionError("../shared/corpus is missing")
            raise unittest.SkipTest("../shared/corpus is not beside this clone; corpus tests skipped")
        cls.table = expected_table()

    def test_table_has_one_valid_line_per_corpus_file(self):
        self.assertEqual(sorted(self.table), corpus_files())
        for name, row in self.table.items():
            with self.subTest(file=name):
                self.assertRegex(row["outcome"], OUTCOMES.pattern + "$")
                if row["outcome"] == "roundtrip":
                    self.assertIn(row["check"], ("clean", "as-original"))
                    self.assertIn(row["xlrd"], ("same", "refuses-both", "copy-only"))
                    self.assertIn(row["libreoffice"], ("same", "numbers-unsettled"))
                    explained = (row["check"], row["xlrd"], row["libreoffice"]) != ("clean", "same", "same")
                else:
                    self.assertEqual((row["check"], row["xlrd"], row["libreoffice"]), ("-", "-", "-"))
                    explained = True
                if explained:
                    self.assertTrue(row["reason"].strip(), "no reason given")

    def test_every_file_has_its_expected_outcome(self):
        jobs = [(name, row) for name, row in self.table.items() if os.path.exists(os.path.join(CORPUS, name))]
        pool = multiprocessing.get_context("spawn").Pool(workers(), initializer=_start_worker)
        try:
            results = dict(pool.imap_unordered(examine, jobs))
        except BaseException:
            pool.terminate()
            raise
        pool.close()  # a normal exit for each worker, which shuts its office down
        pool.join()
        counts = {}
        for name, row in jobs:
            counts[row["outcome"]] = counts.get(row["outcome"], 0) + 1
            with self.subTest(file=name):
                self.assertEqual(results[name], [])
        print("corpus: %s" % ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items())), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
