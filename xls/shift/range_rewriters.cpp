// Records that name ranges of the edited sheet: merged cells, hyperlinks, comments, conditional
// formats, data validation, page breaks and shared features.

#include "xls/base/byte_writer.h"
#include "xls/biff/xl_string.h"
#include "xls/shift/rewriter_parts.h"
#include "xls/shift/row_map.h"
#include "xls/shift/rewriters.h"

#include <algorithm>

namespace xls {

namespace {

// The first row of [first, last] that survives; the range is known to keep one.
uint32_t first_surviving_row(const RowMap& rows, uint32_t first, uint32_t last) {
    for (uint32_t r = first; r <= last; ++r)
        if (rows.row(r)) return r;
    return first;
}

// The site of a formula that serves a set of ranges (CF, DV): its top-left cell, or when that row
// went, the first row that survived (with the old top as origin of relative coordinates).
FormulaSite site_of_ranges(const std::vector<CellRange>& old_ranges, const RowMap& rows) {
    uint32_t origin = UINT32_MAX, anchor = UINT32_MAX;
    for (const auto& c : old_ranges) {
        uint32_t lo = std::min(c.first_row, c.last_row), hi = std::max(c.first_row, c.last_row);
        origin = std::min(origin, lo);
        if (rows.range(lo, hi)) anchor = std::min(anchor, first_surviving_row(rows, lo, hi));
    }
    FormulaSite site;
    site.form = FormulaForm::Relative;
    site.old_row = anchor;
    site.new_row = *rows.row(anchor);
    if (anchor != origin) site.origin_row = origin;
    return site;
}

// A payload that starts with one Ref8U range at `at`; nullopt when all its rows went.
std::optional<Bytes> shift_leading_range(std::span<const uint8_t> payload, size_t at, const char* what,
                                         const RowShiftContext& ctx) {
    Bytes out(payload.begin(), payload.end());
    if (!ctx.on_edited_sheet() || ctx.rows().identity()) return out;
    ByteReader r(payload, what);
    r.seek(at);
    auto moved = shift_ranges({read_ref8(r)}, ctx.rows());
    if (moved.empty()) return std::nullopt;
    Bytes ref;
    put_ref8(ref, moved.front());
    WritableBytes(out, what).set_bytes(at, ref);
    return out;
}

// Rewrites a CF or CF12 rule's formulas: rgce1 at `at`, rgce2 right after it.
void shift_rule_formulas(Bytes& rule, size_t at, size_t cce1, size_t cce2, FormulaSite site, const RowShiftContext& ctx) {
    shift_formula_in(rule, at, cce1, at + cce1, site, ctx);
    shift_formula_in(rule, at + cce1, cce2, at + cce1 + cce2, site, ctx);
}

// A list of ranges (count at `list_at`, then Ref8U) before and after the deletion.
struct ShiftedSqref {
    std::vector<CellRange> old_ranges, ranges;
};
ShiftedSqref shift_sqref(std::span<const uint8_t> payload, size_t list_at, const char* what, const RowMap& rows) {
    ByteReader r(payload, what);
    r.seek(list_at);
    ShiftedSqref s;
    s.old_ranges = read_ref8_list(r);
    s.ranges = shift_ranges(s.old_ranges, rows);
    return s;
}

} // namespace

std::optional<Bytes> shift_merged_cells(std::span<const uint8_t> mergecells, const RowShiftContext& ctx) {
    if (!ctx.on_edited_sheet() || ctx.rows().identity()) return Bytes(mergecells.begin(), mergecells.end());
    ByteReader r(mergecells, "MERGECELLS 记录");
    std::vector<CellRange> kept;
    for (const CellRange& c : read_ref8_list(r)) {
        auto moved = shift_ranges({c}, ctx.rows());
        if (moved.empty()) continue;
        // A merged range the deletion left with a single cell is no merge at all.
        bool single = moved.front().first_row == moved.front().last_row && c.first_col == c.last_col;
        if (single && c.first_row != c.last_row) continue;
        kept.push_back(moved.front());
    }
    if (kept.empty()) return std::nullopt;
    Bytes out;
    put_ref8_list(out, kept);
    put_bytes(out, mergecells.subspan(r.offset()));
    return out;
}

std::optional<Bytes> shift_hyperlink(std::span<const uint8_t> hlink, const RowShiftContext& ctx) {
    return shift_leading_range(hlink, 0, "HLINK 记录", ctx);
}

std::optional<Bytes> shift_hyperlink_tooltip(std::span<const uint8_t> tooltip, const RowShiftContext& ctx) {
    return shift_leading_range(tooltip, 2, "HLINKTOOLTIP 记录", ctx);
}

std::optional<Bytes> shift_note(std::span<const uint8_t> note, const RowShiftContext& ctx) {
    ByteReader r(note, "NOTE 记录");
    uint16_t row = r.u16();
    Bytes out(note.begin(), note.end());
    if (!ctx.on_edited_sheet()) return out;
    auto moved = ctx.rows().row(row);
    if (!moved) return std::nullopt;
    WritableFields<2>::of(out)->set_u16<0>(uint16_t(*moved));  // the reader saw its row
    return out;
}

bool shift_conditional_formats(Bytes& condfmt, std::vector<Bytes>& rules, const RowShiftContext& ctx) {
    if (!ctx.on_edited_sheet() || ctx.rows().identity()) return true;  // CF formulas have no 3D references
    // CONDFMT: ccf (2), nID (2), refBound (8), sqref.
    ShiftedSqref s = shift_sqref(condfmt, 12, "CONDFMT 记录", ctx.rows());
    if (s.ranges.empty()) return false;
    FormulaSite site = site_of_ranges(s.old_ranges, ctx.rows());

    Bytes head(condfmt.begin(), condfmt.begin() + 4);
    put_ref8(head, bounding_range(s.ranges));
    put_ref8_list(head, s.ranges);
    condfmt = std::move(head);

    for (Bytes& rule : rules) {
        // CF: ct, cp, cce1, cce2, rgbdxf, rgce1, rgce2: the formulas close the record.
        ByteReader r(rule, "CF 记录");
        r.skip(2);
        size_t cce1 = r.u16(), cce2 = r.u16();
        if (cce1 + cce2 > r.remaining()) r.fail("公式长度超出记录末尾");
        shift_rule_formulas(rule, rule.size() - cce1 - cce2, cce1, cce2, site, ctx);
    }
    return true;
}

namespace {

// The formulas of the thresholds (CFVO) of a colour scale (ct 3), data bar (4) or icon set (6), as
// (offset, cce), `r` standing after the CF12's template parameters.
std::vector<std::pair<size_t, size_t>> threshold_formulas(ByteReader& r, uint8_t ct) {
    constexpr size_t kColor = 16;  // CFColor: xclrType, value, numTint
    std::vector<std::pair<size_t, size_t>> out;
    auto threshold = [&] {
        uint8_t type = r.u8();
        size_t cce = r.u16();
        out.emplace_back(r.offset(), cce);
        r.skip(cce);
        if (cce == 0 && type != 2 && type != 3) r.skip(8);  // a number, unless it is the minimum or maximum
    };
    if (ct == 3) {
        r.skip(3);
        size_t points = r.u8(), colors = r.u8();
        r.skip(1);
        for (size_t i = 0; i < points; ++i) { threshold(); r.skip(8); }
        r.skip(colors * (8 + kColor));
    } else if (ct == 4) {
        r.skip(6 + kColor);
        threshold();
        threshold();
    } else if (ct == 6) {
        r.skip(3);
        size_t states = r.u8();
        r.skip(2);
        for (size_t i = 0; i < states; ++i) { threshold(); r.skip(1 + 4); }
    }
    return out;
}

// One CF12: its formulas, thresholds included, as seen from `site`.
void shift_rule12(Bytes& rule, FormulaSite site, const RowShiftContext& ctx) {
    // CF12: FrtRefHeader (12), ct, cp, cce1, cce2, DXFN12, rgce1, rgce2, cce + fmlaActive, ...;
    // rule[12] (ct) is there once the reader got past cce2.
    ByteReader r(rule, "CF12 记录");
    r.skip(14);
    size_t cce1 = r.u16(), cce2 = r.u16();
    uint32_t cbdxf = r.u32();
    if (cbdxf == 0) r.skip(2);
    else if (cbdxf > r.remaining()) r.fail("格式长度超出记录末尾");
    else r.skip(cbdxf);
    size_t at = r.offset();
    r.skip(cce1 + cce2);
    size_t cce_active = r.u16();
    size_t active_at = r.offset();
    r.skip(cce_active);
    std::vector<std::pair<size_t, size_t>> thresholds;
    if (uint8_t ct = rule[12]; ct == 3 || ct == 4 || ct == 6) {
        // fStopIfTrue, iPriority, icfTemplate, cbTemplateParm, rgbTemplateParms; then the type's own.
        r.skip(1 + 2 + 2 + 1 + 16);
        thresholds = threshold_formulas(r, ct);
    }
    shift_rule_formulas(rule, at, cce1, cce2, site, ctx);
    shift_formula_in(rule, active_at, cce_active, active_at + cce_active, site, ctx);
    for (auto [rgce_at, cce] : thresholds) shift_formula_in(rule, rgce_at, cce, rgce_at + cce, site, ctx);
}

} // namespace

bool shift_conditional_formats12(Bytes& condfmt12, std::vector<Bytes>& rules12, const RowShiftContext& ctx) {
    if (!ctx.on_edited_sheet() || ctx.rows().identity()) return true;
    // CONDFMT12: FrtRefHeaderU (12, its ref8 the bounds), ccf (2), nID (2), refBound (8), sqref.
    ShiftedSqref s = shift_sqref(condfmt12, 24, "CONDFMT12 记录", ctx.rows());
    if (s.ranges.empty()) return false;
    FormulaSite site = site_of_ranges(s.old_ranges, ctx.rows());
    CellRange bound = bounding_range(s.ranges);

    Bytes head(condfmt12.begin(), condfmt12.begin() + 4);
    put_ref8(head, bound);
    head.insert(head.end(), condfmt12.begin() + 12, condfmt12.begin() + 16);
    put_ref8(head, bound);
    put_ref8_list(head, s.ranges);
    condfmt12 = std::move(head);

    for (Bytes& rule : rules12) shift_rule12(rule, site, ctx);
    return true;
}

void shift_extension_rule12(Bytes& cf12, std::span<const uint8_t> condfmt, bool condfmt12, const RowShiftContext& ctx) {
    if (!ctx.on_edited_sheet() || ctx.rows().identity()) return;
    ShiftedSqref s = shift_sqref(condfmt, condfmt12 ? 24 : 12, condfmt12 ? "CONDFMT12 记录" : "CONDFMT 记录", ctx.rows());
    if (s.ranges.empty()) return;  // it goes with its conditional format
    shift_rule12(cf12, site_of_ranges(s.old_ranges, ctx.rows()), ctx);
}

void set_conditional_format_ext_bounds(Bytes& cfex, std::span<const uint8_t> shifted_condfmt, bool condfmt12) {
    // CFEX: FrtRefHeaderU (rt, grbitFrt, ref8), ...; the bounds sit at 4 in CONDFMT, 16 in CONDFMT12.
    size_t from = condfmt12 ? 16 : 4;
    if (cfex.size() < 12) damaged("CFEX 记录", cfex.size(), "数据被截断");
    if (shifted_condfmt.size() < from + 8) damaged(condfmt12 ? "CONDFMT12 记录" : "CONDFMT 记录", shifted_condfmt.size(), "数据被截断");
    std::copy_n(shifted_condfmt.begin() + from, 8, cfex.begin() + 4);
}

std::optional<Bytes> shift_data_validation(std::span<const uint8_t> dv, const RowShiftContext& ctx) {
    Bytes out(dv.begin(), dv.end());
    if (ctx.rows().identity()) return out;
    // DV: flags (4), four strings, two formulas (cce, unused, rgce), sqref.
    ByteReader r(dv, "DV 记录");
    r.skip(4);
    for (int i = 0; i < 4; ++i) skip_xl_string(r, LengthField::Word);
    size_t f1 = r.offset();
    size_t cce1 = r.u16();
    r.skip(2 + cce1);
    size_t f2 = r.offset();
    size_t cce2 = r.u16();
    r.skip(2 + cce2);
    size_t sqref_at = r.offset();
    ShiftedSqref s = shift_sqref(dv, sqref_at, "DV 记录", ctx.rows());
    FormulaSite site;
    if (ctx.on_edited_sheet()) {
        if (s.ranges.empty()) return std::nullopt;
        site = site_of_ranges(s.old_ranges, ctx.rows());
    } else {
        // Another sheet's validation may still name the edited sheet through 3D references.
        s.ranges = s.old_ranges;
        if (s.ranges.empty()) return out;
        site.form = FormulaForm::Relative;
        site.old_row = site.new_row = bounding_range(s.ranges).first_row;
    }

    out.resize(sqref_at);
    shift_formula_in(out, f1 + 4, cce1, f1 + 4 + cce1, site, ctx);
    shift_formula_in(out, f2 + 4, cce2, f2 + 4 + cce2, site, ctx);
    put_ref8_list(out, s.ranges);
    return out;
}

void set_validation_count(Bytes& dval, uint32_t count) {
    // DVAL: flags (2), xLeft (4), yTop (4), idObj (4), idvMac (4).
    auto f = WritableFields<18>::of(dval);
    if (!f) damaged("DVAL 记录", dval.size(), "数据被截断");
    f->set_u32<14>(count);
}

std::optional<Bytes> shift_row_page_breaks(std::span<const uint8_t> breaks, const RowShiftContext& ctx) {
    Bytes in(breaks.begin(), breaks.end());
    if (!ctx.on_edited_sheet() || ctx.rows().identity()) return in;
    ByteReader r(breaks, "HORIZONTALPAGEBREAKS 记录");
    uint16_t count = r.u16();
    Bytes kept;
    uint16_t left = 0;
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t row = r.u16();
        auto cols = r.bytes(4);
        auto moved = ctx.rows().row(row);
        if (!moved || *moved == 0) continue;
        put_u16(kept, uint16_t(*moved));
        put_bytes(kept, cols);
        ++left;
    }
    if (left == 0 && count > 0) return std::nullopt;
    Bytes out;
    put_u16(out, left);
    put_bytes(out, kept);
    put_bytes(out, breaks.subspan(r.offset()));
    return out;
}

std::optional<Bytes> shift_shared_feature(std::span<const uint8_t> feat, const RowShiftContext& ctx) {
    Bytes out(feat.begin(), feat.end());
    if (!ctx.on_edited_sheet() || ctx.rows().identity()) return out;
    // FEAT: FrtHeader (12), isf (2), reserved (1), reserved (4), cref (2), cbFeatData (4),
    // reserved (2), refs, rgbFeat.
    ByteReader r(feat, "FEAT 记录");
    r.skip(12);
    uint16_t isf = r.u16();
    if (isf == 5) throw Error(ErrorKind::Unsupported, "工作表含有表格（列表），删除行后无法保持其正确");
    r.skip(5);
    uint16_t cref = r.u16();
    r.skip(6);
    if (size_t(cref) * 8 > r.remaining()) r.fail("区域数超出记录长度");
    std::vector<CellRange> refs(cref);
    for (auto& c : refs) c = read_ref8(r);
    auto moved = shift_ranges(refs, ctx.rows());
    if (moved.empty() && !refs.empty()) return std::nullopt;
    Bytes head(feat.begin(), feat.begin() + 19);
    put_u16(head, uint16_t(moved.size()));
    head.insert(head.end(), feat.begin() + 21, feat.begin() + 27);
    for (const auto& c : moved) put_ref8(head, c);
    head.insert(head.end(), feat.begin() + r.offset(), feat.end());
    return head;
}

Bytes shift_phonetic_ranges(std::span<const uint8_t> phonetic, const RowShiftContext& ctx) {
    Bytes out(phonetic.begin(), phonetic.end());
    if (!ctx.on_edited_sheet()) return out;
    // PHONETICINFO: ifnt (2), phs (2), sqref. An empty list is valid: the record stays.
    ByteReader r(phonetic, "PHONETICINFO 记录");
    r.skip(4);
    auto ranges = shift_ranges(read_ref8_list(r), ctx.rows());
    out.resize(4);
    put_ref8_list(out, ranges);
    put_bytes(out, phonetic.subspan(r.offset()));
    return out;
}

} // namespace xls
