"""A small BIFF record walker for tests: which records a workbook stream holds, without
interpreting them. Uses xlrd's compound-file reader, so it is independent of our engine.

    records(path) -> [Record(substream, offset, type, name, data)]
    counts(path)  -> {name or hex type: count}
"""

import collections
import io
import struct

import xlrd.compdoc

Record = collections.namedtuple("Record", "substream offset type name data")

NAMES = {
    0x0006: "FORMULA", 0x000A: "EOF", 0x0012: "PROTECT", 0x001B: "HORIZONTALPAGEBREAKS",
    0x001C: "NOTE", 0x001D: "SELECTION", 0x002F: "FILEPASS", 0x003C: "CONTINUE", 0x003D: "WINDOW1",
    0x0041: "PANE", 0x0042: "CODEPAGE", 0x0055: "DEFCOLWIDTH", 0x005D: "OBJ", 0x007D: "COLINFO",
    0x0085: "BOUNDSHEET", 0x009B: "FILTERMODE", 0x009D: "AUTOFILTERINFO", 0x009E: "AUTOFILTER",
    0x00BD: "MULRK", 0x00BE: "MULBLANK", 0x00D7: "DBCELL", 0x00E0: "XF", 0x00E5: "MERGECELLS",
    0x00EB: "MSODRAWINGGROUP", 0x00EC: "MSODRAWING", 0x00ED: "MSODRAWINGSELECTION", 0x00FC: "SST",
    0x00FD: "LABELSST", 0x00FF: "EXTSST", 0x01AE: "SUPBOOK", 0x01B0: "CONDFMT", 0x01B1: "CF",
    0x01B2: "DVAL", 0x01B6: "TXO", 0x01B8: "HLINK", 0x01BE: "DV", 0x0200: "DIMENSIONS",
    0x0201: "BLANK", 0x0203: "NUMBER", 0x0204: "LABEL", 0x0205: "BOOLERR", 0x0207: "STRING",
    0x0208: "ROW", 0x020B: "INDEX", 0x0018: "NAME", 0x0017: "EXTERNSHEET", 0x0221: "ARRAY",
    0x023E: "WINDOW2", 0x027E: "RK", 0x04BC: "SHRFMLA", 0x0236: "TABLE", 0x0809: "BOF",
    0x0800: "HLINKTOOLTIP", 0x0862: "SHEETEXT", 0x0867: "FEATHEADR", 0x0868: "FEAT",
    0x0878: "FEATURE12", 0x0879: "CONDFMT12", 0x087A: "CF12", 0x087B: "CFEX", 0x088D: "DXF", 0x1002: "CHART",
    0x1003: "SERIES", 0x1051: "BRAI", 0x0031: "FONT", 0x041E: "FORMAT", 0x0293: "STYLE", 0x001A: "VERTICALPAGEBREAKS",
}


def workbook_stream(path):
    """The bytes of the "Workbook" stream (BIFF8) or, failing that, "Book" (BIFF5)."""
    with open(path, "rb") as f:
        data = f.read()
    doc = xlrd.compdoc.CompDoc(data, logfile=io.StringIO())
    for name in ("Workbook", "Book"):
        mem, base, size = doc.locate_named_stream(name)
        if mem is not None:
            return bytes(mem[base:base + size])
    raise ValueError("%s has no workbook stream" % path)


def records(path):
    """Every record of the workbook stream, in order; substream counts BOF records (0 = globals)."""
    stream = workbook_stream(path)
    out = []
    pos = 0
    substream = -1
    while pos + 4 <= len(stream):
        rtype, size = struct.unpack_from("<HH", stream, pos)
        if rtype == 0 and size == 0:
            break  # padding after the last EOF
        if rtype == 0x0809:
            substream += 1
        out.append(Record(substream, pos, rtype, NAMES.get(rtype, "0x%04X" % rtype),
                          stream[pos + 4:pos + 4 + size]))
        pos += 4 + size
    return out


def counts(path):
    return collections.Counter(r.name for r in records(path))


def _art_records(data, at, end, out):
    """OfficeArt records inside data[at:end], nested ones included: (type, instance, body)."""
    while end - at >= 8:
        ver_instance, rtype, length = struct.unpack_from("<HHI", data, at)
        out.append((rtype, ver_instance >> 4, data[at + 8:at + 8 + length]))
        if ver_instance & 0x000F == 0x000F:
            _art_records(data, at + 8, min(end, at + 8 + length), out)
        at += 8 + length
    return out


def drawing_counts(path):
    """What the drawing group says and what the sheets' drawings hold: {"saved": FDGG cspSaved,
    "sheets": [(FDG csp, shapes found)] for each sheet with a drawing}. A drawing's bytes are its
    MSODRAWING records with the CONTINUEs right after them (enough for the writers of the tests)."""
    group, drawings, prev = bytearray(), {}, None
    for r in records(path):
        if r.type == 0x00EB or (r.type == 0x003C and prev == 0x00EB):
            group += r.data
        elif r.type == 0x00EC or (r.type == 0x003C and prev == 0x00EC):
            drawings.setdefault(r.substream, bytearray()).extend(r.data)
        if r.type != 0x003C:
            prev = r.type
    saved = None
    for rtype, _, body in _art_records(bytes(group), 0, len(group), []):
        if rtype == 0xF006 and len(body) >= 12:
            saved = struct.unpack_from("<I", body, 8)[0]
    sheets = []
    for _, d in sorted(drawings.items()):
        art = _art_records(bytes(d), 0, len(d), [])
        csp = [struct.unpack_from("<I", b)[0] for t, _, b in art if t == 0xF008 and len(b) >= 8]
        sheets.append((csp[0] if csp else None, sum(1 for t, _, _ in art if t == 0xF00A)))
    return {"saved": saved, "sheets": sheets}
