// Formulas outside the edited sheet's cells that name it: defined names and chart links; and the
// records this engine refuses to move.

#include "xls/biff/formula_tokens.h"
#include "xls/shift/rewriter_parts.h"
#include "xls/shift/rewriters.h"

namespace xls {

namespace {

constexpr uint16_t kBuiltinName = 0x0020;
constexpr uint8_t kFilterDatabase = 0x0D;

size_t error_references(std::span<const uint8_t> rgce) {
    size_t n = 0;
    for (const auto& t : parse_formula_layout(rgce, {}, "名称公式").tokens) {
        uint8_t b = ptg::base_id(t.id);
        n += b == ptg::RefErr3d || b == ptg::AreaErr3d;
    }
    return n;
}

} // namespace

Bytes shift_defined_name(std::span<const uint8_t> name, const RowShiftContext& ctx) {
    // NAME: grbit (2), chKey (1), cch (1), cce (2), reserved (2), itab (2), reserved (4),
    // name (flags byte + cch characters), rgce, rgcb.
    ByteReader r(name, "NAME 记录");
    uint16_t grbit = r.u16();
    r.skip(1);
    uint8_t cch = r.u8();
    size_t cce = r.u16();
    r.skip(8);
    uint8_t flags = r.u8();
    size_t name_at = r.offset();
    r.skip(size_t(cch) * ((flags & 0x01) ? 2 : 1));
    size_t rgce_at = r.offset();
    if (cce > r.remaining()) r.fail("公式长度超出记录末尾");

    Bytes out(name.begin(), name.end());
    FormulaSite site;
    site.form = FormulaForm::Name;
    if (!shift_formula_in(out, rgce_at, cce, out.size(), site, ctx)) return out;

    bool filter_range = (grbit & kBuiltinName) && cch == 1 && name[name_at] == kFilterDatabase;
    if (filter_range && error_references(std::span(out).subspan(rgce_at, cce)) >
                            error_references(name.subspan(rgce_at, cce)))
        throw Error(ErrorKind::Unsupported, "自动筛选区域的所有行都被删除，无法保持自动筛选正确");
    return out;
}

Bytes shift_chart_link(std::span<const uint8_t> ai, const RowShiftContext& ctx) {
    // AI: id (1), rt (1), grbit (2), ifmt (2), cce (2), rgce.
    ByteReader r(ai, "AI 记录");
    r.skip(6);
    size_t cce = r.u16();
    if (cce > r.remaining()) r.fail("公式长度超出记录末尾");
    Bytes out(ai.begin(), ai.end());
    shift_formula_in(out, 8, cce, 8 + cce, FormulaSite{}, ctx);
    return out;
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

std::optional<std::string> unshiftable_record(uint16_t type) {
    const char* what = nullptr;
    switch (type) {
    case 0x00B0: case 0x00B1: case 0x00B2: case 0x00B4: case 0x00B5: case 0x00B6: case 0x00C5:
    case 0x00F0: case 0x00F1: case 0x00F2: case 0x00F4: case 0x00F5: case 0x00F6: case 0x00F7:
    case 0x00F8: case 0x00F9: case 0x00FB: case 0x0100: case 0x080C: case 0x080D: case 0x0810:
    case 0x0864: case 0x0858:
        what = "数据透视表"; break;
    case 0x0871: case 0x0872: case 0x0877: case 0x0878:
        what = "表格（列表对象）"; break;
    case 0x01AD: case 0x0802: case 0x0803: case 0x0805: case 0x0806: case 0x0807:
        what = "外部数据查询区域"; break;
    case 0x00AF:  // SCENARIO; SCENMAN alone (no scenario) names no cell
        what = "方案管理器中的方案"; break;
    case 0x0051: case 0x0052: case 0x01B5:  // DCONREF, DCONNAME, DCONBIN; DCON alone names none
        what = "合并计算的数据源区域"; break;
    case 0x0895:
        what = "排序状态"; break;
    case 0x086C:
        what = "监视窗口中的单元格"; break;
    case 0x0801:
        what = "网页发布区域"; break;
    case 0x015F:
        what = "标签区域"; break;
    default:
        return std::nullopt;
    }
    return std::string("工作表含有") + what + "，删除行后无法保持其正确，因此不能删除行";
}

} // namespace xls
