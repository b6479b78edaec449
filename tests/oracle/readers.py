"""Independent readers of .xls files, giving one shape of result, so that a test can compare what
xlrd, LibreOffice, Apache POI and Gnumeric see in a workbook (ours or a fixture).

    book = read_xlrd(path)          # xlrd 1.2, formatting_info=True
    book = read_libreoffice(path)   # LibreOffice over UNO; one office per process, started on first use
    book = read_poi(path)           # Apache POI HSSF; one JVM per process, started on first use
    book = read_gnumeric(path)      # Gnumeric's ssconvert (to .xlsx, then parsed here)
    problems = complaints(path)     # {"xlrd": [...], "libreoffice": [...], "poi": [...], "gnumeric": [...]}
    libreoffice_delete_rows(path, out, "Data", [(12, 1)])   # LibreOffice deletes rows, saves .xls

A book is a dict {"reader", "path", "sheets": [sheet, ...]} in workbook order; a sheet is a dict:
    name            the sheet's name
    cells           {(row, col): (kind, value)}, 0-based, only cells holding a value; kind is
                    "number" (float), "text" (str), "bool" (bool) or "error" (str such as "#REF!");
                    a formula cell gives its cached result
    merged          sorted list of (first_row, first_col, last_row, last_col), inclusive, 0-based
    hidden_columns  set of 0-based columns
    row_heights     {row: height in twips} for rows whose height is set (custom height)
    hidden_rows     set of 0-based rows
    col_widths      {col: width in 1/256 character} where given (xlrd exact; LibreOffice and
                    Gnumeric through .xlsx, so rounded); None when the reader does not tell (POI)
    formulas        {(row, col): formula text in Excel syntax, without "="}; None for xlrd, which
                    cannot decompile cell formulas
Besides: xlrd's book has "biff_version"; LibreOffice's and Gnumeric's have "names" ({name, or
"Sheet!name" for a sheet's own: formula}); LibreOffice's has "filter" (the import filter it chose);
POI's and Gnumeric's have "warnings"; POI's and LibreOffice's sheets have "comments" ({(row, col):
(text, author)}), POI's
"hyperlinks" (sorted (first_row, first_col, last_row, last_col, address)). Every reader raises ReadError when the file does not open.
The readers take about 3 ms (xlrd), 10 ms (POI, after a 1-2 s start), 60 ms (Gnumeric) and
100-200 ms (LibreOffice, after a 1.5 s start) for a small workbook. Run with /usr/bin/python3.
"""

import atexit
import hashlib
import io
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import zipfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

POI_JARS = ["/usr/share/java/poi.jar", "/usr/share/java/commons-collections4.jar",
            "/usr/share/java/commons-math3.jar", "/usr/share/java/commons-codec.jar"]
READ_TIMEOUT = 60  # seconds for one file in one reader


class ReadError(Exception):
    """A reader could not open the file; the message gives the reader's own reason."""


# -- small helpers -------------------------------------------------------------------------------

def a1(ref):
    """"D11" -> (10, 3)."""
    m = re.fullmatch(r"\$?([A-Za-z]{1,3})\$?(\d+)", ref)
    if not m:
        raise ValueError("not an A1 reference: %r" % ref)
    col = 0
    for ch in m.group(1).upper():
        col = col * 26 + ord(ch) - 64
    return int(m.group(2)) - 1, col - 1


def col_letter(col):
    s = ""
    col += 1
    while col:
        col, rem = divmod(col - 1, 26)
        s = chr(65 + rem) + s
    return s


def sheet(book, name):
    for s in book["sheets"]:
        if s["name"] == name:
            return s
    raise KeyError("no sheet %r in %s (sheets: %s)" % (name, book["path"], [s["name"] for s in book["sheets"]]))


def cell(sheet_, ref):
    """The (kind, value) at an A1 reference, or None for an empty cell."""
    return sheet_["cells"].get(a1(ref))


def value(sheet_, ref):
    c = cell(sheet_, ref)
    return None if c is None else c[1]


def _new_sheet(name):
    return {"name": name, "cells": {}, "merged": [], "hidden_columns": set(), "row_heights": {},
            "hidden_rows": set(), "col_widths": {}, "formulas": {}}


# -- xlrd ----------------------------------------------------------------------------------------

def read_xlrd(path):
    book, _ = _xlrd_open(path)
    return book


def _xlrd_open(path):
    import xlrd
    from xlrd.biffh import error_text_from_code

    log = io.StringIO()
    try:
        wb = xlrd.open_workbook(path, formatting_info=True, logfile=log, ragged_rows=True)
    except Exception as e:
        raise ReadError("xlrd: %s: %s" % (e.__class__.__name__, e))
    out = {"reader": "xlrd", "path": path, "sheets": [], "biff_version": wb.biff_version}
    try:
        for ws in wb.sheets():
            s = _new_sheet(ws.name)
            s["formulas"] = None
            for r in range(ws.nrows):
                for c, (ctype, v) in enumerate(zip(ws.row_types(r), ws.row_values(r))):
                    if ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
                        s["cells"][(r, c)] = ("number", float(v))
                    elif ctype == xlrd.XL_CELL_TEXT:
                        s["cells"][(r, c)] = ("text", v)
                    elif ctype == xlrd.XL_CELL_BOOLEAN:
                        s["cells"][(r, c)] = ("bool", bool(v))
                    elif ctype == xlrd.XL_CELL_ERROR:
                        s["cells"][(r, c)] = ("error", error_text_from_code.get(v, "#ERR%d" % v))
            s["merged"] = sorted((rlo, clo, rhi - 1, chi - 1) for rlo, rhi, clo, chi in ws.merged_cells)
            for c, info in ws.colinfo_map.items():
                if info.hidden:
                    s["hidden_columns"].add(c)
                s["col_widths"][c] = info.width
            for r, info in ws.rowinfo_map.items():
                if info.height_mismatch:
                    s["row_heights"][r] = info.height
                if info.hidden:
                    s["hidden_rows"].add(r)
            out["sheets"].append(s)
    except Exception as e:
        raise ReadError("xlrd: %s: %s" % (e.__class__.__name__, e))
    return out, [line for line in log.getvalue().splitlines() if line.strip()]


# -- .xlsx parsing (what LibreOffice and Gnumeric write for us) -----------------------------------

_NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
       "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
       "pr": "http://schemas.openxmlformats.org/package/2006/relationships"}


def _true(v):
    return v in ("1", "true")


def _text_of(el):
    return "".join(t.text or "" for t in el.iter("{%s}t" % _NS["m"]))


def parse_xlsx(path, reader, source):
    with zipfile.ZipFile(path) as z:
        wbx = ET.fromstring(z.read("xl/workbook.xml"))
        rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
        targets = {r.get("Id"): r.get("Target") for r in rels.findall("pr:Relationship", _NS)}
        shared = []
        if "xl/sharedStrings.xml" in z.namelist():
            for si in ET.fromstring(z.read("xl/sharedStrings.xml")).findall("m:si", _NS):
                # phonetic runs (rPh) are not part of the text
                shared.append("".join(_text_of(part) for part in si
                                      if part.tag in ("{%s}t" % _NS["m"], "{%s}r" % _NS["m"])))
        out = {"reader": reader, "path": source, "sheets": [], "names": {}}
        sheet_names = []
        for sh in wbx.findall("m:sheets/m:sheet", _NS):
            name = sh.get("name")
            sheet_names.append(name)
            target = targets[sh.get("{%s}id" % _NS["r"])]
            target = target.lstrip("/")
            if not target.startswith("xl/"):
                target = "xl/" + target
            out["sheets"].append(_parse_sheet(ET.fromstring(z.read(target)), name, shared))
        for dn in wbx.findall("m:definedNames/m:definedName", _NS):
            key = dn.get("name")
            if dn.get("localSheetId") is not None:
                key = "%s!%s" % (sheet_names[int(dn.get("localSheetId"))], key)
            out["names"][key] = dn.text or ""
    return out


def _parse_sheet(root, name, shared):
    m = "{%s}" % _NS["m"]
    s = _new_sheet(name)
    for col in root.iter(m + "col"):
        lo, hi = int(col.get("min")) - 1, int(col.get("max")) - 1
        for c in range(lo, min(hi, 1023) + 1):
            if _true(col.get("hidden")):
                s["hidden_columns"].add(c)
            if _true(col.get("customWidth")) and col.get("width"):
                s["col_widths"][c] = round(float(col.get("width")) * 256)
    for row in root.iter(m + "row"):
        r = int(row.get("r")) - 1
        if _true(row.get("customHeight")) and row.get("ht"):
            s["row_heights"][r] = round(float(row.get("ht")) * 20)
        if _true(row.get("hidden")):
            s["hidden_rows"].add(r)
        for c in row.findall(m + "c"):
            pos = a1(c.get("r"))
            t = c.get("t", "n")
            f = c.find(m + "f")
            if f is not None and f.text:
                s["formulas"][pos] = f.text
            v = c.find(m + "v")
            if t == "inlineStr":
                is_ = c.find(m + "is")
                if is_ is not None:
                    s["cells"][pos] = ("text", _text_of(is_))
                continue
            if v is None or v.text is None:
                if t == "str" and f is not None:
                    s["cells"][pos] = ("text", "")
                continue
            if t == "s":
                s["cells"][pos] = ("text", shared[int(v.text)])
            elif t == "str":
                s["cells"][pos] = ("text", v.text)
            elif t == "b":
                s["cells"][pos] = ("bool", v.text.strip() in ("1", "true"))
            elif t == "e":
                s["cells"][pos] = ("error", v.text)
            else:
                s["cells"][pos] = ("number", float(v.text))
    for mc in root.iter(m + "mergeCell"):
        first, _, last = mc.get("ref").partition(":")
        (r1, c1), (r2, c2) = a1(first), a1(last or first)
        s["merged"].append((r1, c1, r2, c2))
    s["merged"].sort()
    return s


# -- LibreOffice -------------------------------------------------------------------------------

def read_libreoffice(path, password=None):
    book, _ = _lo_open(path, password)
    return book


def _lo_open(path, password=None):
    """(book, events): events are what the office reported while loading, and the filter it chose."""
    import lo_session

    office = lo_session.office()
    try:
        doc, events = office.load(path, password=password)
    except lo_session.LoadFailed as e:
        raise ReadError("LibreOffice: %s" % e)
    try:
        filt = office.filter_of(doc)
        with tempfile.TemporaryDirectory(prefix="sm-lo-read-") as tmp:
            out = os.path.join(tmp, "book.xlsx")
            office.store(doc, out, "Calc MS Excel 2007 XML")
            book = parse_xlsx(out, "libreoffice", path)
        _exact_numbers(doc, book)
        _comments(doc, book)
    except lo_session.LoadFailed as e:
        raise ReadError("LibreOffice: %s" % e)
    finally:
        office.close(doc)
    book["filter"] = filt
    return book, list(events)


def _exact_numbers(doc, book):
    """LibreOffice's .xlsx export rounds numbers to 15 digits; take the doubles from the office,
    a block of rows at a time so that a sparse sheet does not ask for millions of cells."""
    sheets = doc.Sheets
    for i, s in enumerate(book["sheets"]):
        if i >= sheets.Count:
            break
        blocks = {}
        for (r, c), (kind, _) in s["cells"].items():
            if kind == "number":
                blocks.setdefault(r // 256, []).append((r, c))
        ws = sheets.getByIndex(i)
        for block, cells in blocks.items():
            top = block * 256
            bottom = max(r for r, _ in cells)
            left = min(c for _, c in cells)
            right = max(c for _, c in cells)
            data = ws.getCellRangeByPosition(left, top, right, bottom).getDataArray()
            for r, c in cells:
                v = data[r - top][c - left]
                if isinstance(v, float):
                    s["cells"][(r, c)] = ("number", v)


def _comments(doc, book):
    sheets = doc.Sheets
    for i, s in enumerate(book["sheets"]):
        s["comments"] = {}
        if i >= sheets.Count:
            continue
        notes = sheets.getByIndex(i).Annotations
        for k in range(notes.Count):
            note = notes.getByIndex(k)
            s["comments"][(note.Position.Row, note.Position.Column)] = (note.String, note.Author)


def libreoffice_delete_rows(path, out, sheet_name, deletions, filter_name="MS Excel 97"):
    """LibreOffice's answer to a row deletion, for differential tests: opens `path`, deletes on
    sheet `sheet_name` each (first_row, count) of `deletions` (1-based rows of the original sheet;
    applied bottom-up, so they may come in any order and must not overlap), saves to `out` and
    returns what the office reported while loading."""
    import lo_session

    office = lo_session.office()
    try:
        doc, events = office.load(path, read_only=False)
    except lo_session.LoadFailed as e:
        raise ReadError("LibreOffice: %s" % e)
    try:
        rows = doc.Sheets.getByName(sheet_name).Rows
        for first, count in sorted(deletions, reverse=True):
            rows.removeByIndex(first - 1, count)
        office.store(doc, out, filter_name)
    except lo_session.LoadFailed as e:
        raise ReadError("LibreOffice: %s" % e)
    finally:
        office.close(doc)
    return list(events)


# -- Apache POI ----------------------------------------------------------------------------------

class _PoiProcess:
    """One JVM running PoiRead in its line mode: a path in, a line of JSON out."""

    def __init__(self):
        self.proc = None

    def _classes(self):
        src = os.path.join(HERE, "PoiRead.java")
        with open(src, "rb") as f:
            digest = hashlib.sha1(f.read() + ":".join(POI_JARS).encode()).hexdigest()[:12]
        target = os.path.join(tempfile.gettempdir(), "sm-poiread-" + digest)
        if not os.path.exists(os.path.join(target, "PoiRead.class")):
            tmp = tempfile.mkdtemp(prefix="sm-poiread-build-")
            subprocess.run(["javac", "-nowarn", "-encoding", "UTF-8", "-cp", ":".join(POI_JARS), "-d", tmp, src],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                os.rename(tmp, target)  # atomic; another process may have won the race
            except OSError:
                shutil.rmtree(tmp, ignore_errors=True)
        return target

    def start(self):
        if self.proc and self.proc.poll() is None:
            return
        cp = ":".join([self._classes()] + POI_JARS)
        self.proc = subprocess.Popen(
            ["java", "-Xshare:auto", "-XX:TieredStopAtLevel=1", "-Xmx512m",
             "-Dorg.apache.poi.util.POILogger=org.apache.poi.util.SystemOutLogger", "-Dpoi.log.level=5",
             # unset, these make POI log an error of its own on first use
             "-DHSSFWorkbook.SheetInitialCapacity=3", "-DHSSFSheet.RowInitialCapacity=20",
             "-DHSSFRow.ColInitialCapacity=5",
             "-Djava.awt.headless=true", "-cp", cp, "PoiRead"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=5)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def read(self, path):
        self.start()
        try:
            self.proc.stdin.write((os.path.abspath(path) + "\n").encode("utf-8"))
            self.proc.stdin.flush()
            ready, _, _ = select.select([self.proc.stdout], [], [], READ_TIMEOUT)
            line = self.proc.stdout.readline() if ready else b""
        except (BrokenPipeError, OSError):
            line = b""
        if not line:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
            raise ReadError("POI: no answer for %s (JVM died or hung)" % path)
        return json.loads(line.decode("utf-8"))


_poi = None


def _poi_result(path):
    global _poi
    if _poi is None:
        _poi = _PoiProcess()
        atexit.register(_poi.stop)
    return _poi.read(path)


def read_poi(path):
    res = _poi_result(path)
    if "error" in res:
        raise ReadError("POI: %s" % res["error"])
    return _poi_book(res, path)


def _poi_book(res, path):
    out = {"reader": "poi", "path": path, "sheets": [], "warnings": res["warnings"]}
    for js in res["sheets"]:
        s = _new_sheet(js["name"])
        s["col_widths"] = None
        for r, c, kind, v, formula in js["cells"]:
            if kind == "number" and isinstance(v, str):
                v = float(v)
            s["cells"][(r, c)] = (kind, v)
            if formula is not None:
                s["formulas"][(r, c)] = formula
        s["merged"] = sorted(tuple(m) for m in js["merged"])
        s["hidden_columns"] = set(js["hidden_columns"])
        s["row_heights"] = {r: h for r, h in js["row_heights"]}
        s["hidden_rows"] = set(js["hidden_rows"])
        s["comments"] = {(r, c): (text, author) for r, c, text, author in js["comments"]}
        s["hyperlinks"] = sorted((r1, c1, r2, c2, address) for r1, c1, r2, c2, address in js["hyperlinks"])
        out["sheets"].append(s)
    return out


# -- Gnumeric ------------------------------------------------------------------------------------

def _ssconvert(path, out):
    env = dict(os.environ, HOME=os.path.dirname(out), NO_AT_BRIDGE="1")
    env.pop("DISPLAY", None)
    try:
        p = subprocess.run(["ssconvert", "--import-type=Gnumeric_Excel:excel",
                            "--export-type=Gnumeric_Excel:xlsx2", path, out],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=READ_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, ["ssconvert hung on %s" % path]
    lines = [line for line in p.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
    # desktop noise that has nothing to do with the file
    lines = [line for line in lines if not re.search(r"dconf|Gtk-WARNING|GLib-GIO|at-spi|dbus", line)]
    if p.returncode != 0 or not os.path.exists(out):
        return None, lines or ["ssconvert failed with status %d" % p.returncode]
    return out, lines


def read_gnumeric(path):
    with tempfile.TemporaryDirectory(prefix="sm-gnm-read-") as tmp:
        out, lines = _ssconvert(path, os.path.join(tmp, "book.xlsx"))
        if out is None:
            raise ReadError("Gnumeric: %s" % "; ".join(lines))
        book = parse_xlsx(out, "gnumeric", path)
        book["warnings"] = lines
        return book


# -- complaints ------------------------------------------------------------------------------------

ALL_READERS = ("xlrd", "libreoffice", "poi", "gnumeric")
MAX_MESSAGES = 20  # per reader; a broken string table alone can make Gnumeric say thousands


def complaints(path, readers=ALL_READERS):
    """What each reader says about a file it should open as a plain BIFF8 workbook: an empty list
    for a reader that opened it without a word. A failure to open, a warning, and for LibreOffice
    a load through any filter other than "MS Excel 97" all count. LibreOffice repairs most damage
    in silence (a wrong sheet offset, a short string table); POI and Gnumeric are the strict ones."""
    out = {}
    empty = os.path.getsize(path) == 0
    for reader in readers:
        msgs = ["the file is empty"] if empty else []
        try:
            if reader == "xlrd":
                book, log = _xlrd_open(path)
                msgs += log
                if book["biff_version"] != 80:
                    msgs.append("BIFF version %s" % book["biff_version"])
            elif reader == "libreoffice":
                book, events = _lo_open(path)
                msgs += events
                if book["filter"] != "MS Excel 97":
                    msgs.append("opened with filter %r" % book["filter"])
            elif reader == "poi":
                res = _poi_result(path)
                msgs += res["warnings"]
                if "error" in res:
                    msgs.append(res["error"])
            elif reader == "gnumeric":
                with tempfile.TemporaryDirectory(prefix="sm-gnm-check-") as tmp:
                    _, lines = _ssconvert(path, os.path.join(tmp, "book.xlsx"))
                    msgs += lines
            else:
                raise ValueError("unknown reader %r" % reader)
        except ReadError as e:
            msgs.append(str(e))
        if len(msgs) > MAX_MESSAGES:
            msgs = msgs[:MAX_MESSAGES] + ["... and %d more" % (len(msgs) - MAX_MESSAGES)]
        out[reader] = msgs
    return out


READERS = {"xlrd": read_xlrd, "libreoffice": read_libreoffice, "poi": read_poi, "gnumeric": read_gnumeric}
