// Formulas outside the edited sheet's cells that name it: defined names and chart links.

#include "xls/biff/formula_record.h"
#include "xls/biff/formula_tokens.h"
#include "xls/shift/rewriter_parts.h"
#include "xls/shift/rewriters.h"

namespace xls {

namespace {

constexpr uint8_t kFilterDatabase = 0x0D;

// Counts only the 3D error tokens, the ones a deleted 3D reference or area turns into, so counts
// taken before and after a shift show whether it lost any.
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
    namespace dn = biff::defined_name;
    ByteReader r(name, "NAME 记录");
    uint16_t grbit = r.u16();
    r.skip(dn::kNameLengthAt - r.offset());
    uint8_t cch = r.u8();
    size_t cce = r.u16();
    r.skip(dn::kNameAt - r.offset());
    uint8_t flags = r.u8();
    size_t name_at = r.offset();
    // cch counts characters: with bit 0 of the flags set, a name of 5 takes 10 bytes.
    r.skip(size_t(cch) * ((flags & 0x01) ? 2 : 1));
    size_t rgce_at = r.offset();
    if (cce > r.remaining()) r.fail("公式长度超出记录末尾");

    Bytes out(name.begin(), name.end());
    FormulaSite site;
    // In this form the shifter leaves references with relative rows as they are; only absolute
    // rows move.
    site.form = FormulaForm::Name;
    if (!shift_formula_in(out, rgce_at, cce, out.size(), site, ctx)) return out;

    bool filter_range = (grbit & dn::kBuiltin) && cch == 1 && name[name_at] == kFilterDatabase;
    // Tokens keep their size, so the same offset and cce select the formula in both copies.
    // Comparing counts lets a filter name that already held #REF! through: 1 before and 1 after
    // does not throw.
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
    // The tokens start at 8, after the fixed fields. Changed or not, out is the record to return,
    // so the result is ignored.
    shift_formula_in(out, 8, cce, 8 + cce, FormulaSite{}, ctx);
    return out;
}

} // namespace xls
