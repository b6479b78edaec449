// FORMULA, SHRFMLA, ARRAY and TABLE under row deletion.

#include "xls/biff/formula_tokens.h"
#include "xls/shift/rewriter_parts.h"
#include "xls/shift/row_map.h"
#include "xls/shift/rewriters.h"

namespace xls {

namespace {

// FORMULA: cell (6), cached value (8), grbit (2), chn (4), cce (2), rgce, rgcb.
constexpr size_t kFormulaGrbit = 14, kFormulaCce = 20, kFormulaRgce = 22;
// Bits of grbit: the first asks for the formula to be recalculated, the second marks a FORMULA
// whose tokens are in a SHRFMLA.
constexpr uint16_t kAlwaysCalc = 0x0001, kSharedFormula = 0x0008;
// SHRFMLA: RefU (6), reserved (1), cUse (1), cce (2), rgce, rgcb.
constexpr size_t kSharedCce = 8, kSharedRgce = 10;
// ARRAY: RefU (6), grbit (2), chn (4), cce (2), rgce, rgcb.
constexpr size_t kArrayGrbit = 6, kArrayCce = 12, kArrayRgce = 14;
// TABLE: RefU (6), flags (2), row input cell (4), column input cell (4).
constexpr uint16_t kTableTwoInputs = 0x0008;

constexpr uint16_t kRowRelative = 0x8000, kColRelative = 0x4000;

// Reads the token length and refuses one that runs past the record, so callers can cut rgce and
// rgcb with subspan. A FORMULA of 30 bytes has 8 left after offset 22, so a cce of 9 fails.
size_t checked_cce(std::span<const uint8_t> payload, size_t cce_at, const char* what) {
    ByteReader r(payload, what);
    r.seek(cce_at);
    size_t cce = r.u16();
    if (cce > r.remaining()) r.fail("公式长度超出记录末尾");
    return cce;
}

void set_flag(std::span<uint8_t> payload, size_t at, uint16_t flag, const char* what) {
    if (payload.size() < at + 2) damaged(what, payload.size(), "数据被截断");
    set_u16(&payload[at], uint16_t(get_u16(&payload[at]) | flag));
}

// A shared formula read at one cell of its range: N references become plain coordinates.
Bytes resolve_shared_tokens(std::span<const uint8_t> rgce, std::span<const uint8_t> extra, uint32_t row, uint32_t col) {
    FormulaLayout layout = parse_formula_layout(rgce, extra, "共享公式");
    Bytes out(rgce.begin(), rgce.end());
    auto resolve = [&](size_t row_at, size_t col_at) {
        uint16_t c = get_u16(&out[col_at]);
        // A relative row is a signed 16-bit distance and wraps at 65536: at row 10 a stored 0xFFFE
        // means -2 and gives row 8.
        if (c & kRowRelative) set_u16(&out[row_at], uint16_t((row + int16_t(get_u16(&out[row_at]))) & 0xFFFF));
        if (c & kColRelative) {
            // Columns use a signed byte and wrap at 256: column 1 with 0xFE gives 255. The two
            // flags are put back so the reference still counts as relative.
            uint16_t column = uint16_t((col + int8_t(uint8_t(c & 0xFF))) & 0xFF);
            set_u16(&out[col_at], uint16_t((c & 0xC000) | column));
        }
    };
    for (const FormulaToken& t : layout.tokens) {
        const size_t at = t.offset;
        switch (ptg::base_id(t.id)) {
        case ptg::RefN:
            // Only the base id changes; the class bits stay, and both forms have the same length,
            // so later token offsets hold.
            out[at] = uint8_t(ptg::class_bits(t.id) | (ptg::Ref & 0x1F));
            resolve(at + 1, at + 3);
            break;
        case ptg::AreaN:
            out[at] = uint8_t(ptg::class_bits(t.id) | (ptg::Area & 0x1F));
            resolve(at + 1, at + 5);
            resolve(at + 3, at + 7);
            break;
        case ptg::Ref3d:
            resolve(at + 3, at + 5);
            break;
        case ptg::Area3d:
            resolve(at + 3, at + 7);
            resolve(at + 5, at + 9);
            break;
        default:
            break;
        }
    }
    return out;
}

} // namespace

// The row is taken from the start of the record and must be the one before the deletion, as the
// context maps old rows to new.
void shift_formula_cell_in_place(Bytes& formula, const RowShiftContext& ctx) {
    size_t cce = checked_cce(formula, kFormulaCce, "FORMULA 记录");
    FormulaSite site = site_at(ByteReader(formula, "FORMULA 记录").u16(), FormulaForm::Cell, ctx);
    shift_formula_in(formula, kFormulaRgce, cce, formula.size(), site, ctx);
}

Bytes shift_formula_cell(std::span<const uint8_t> formula, const RowShiftContext& ctx) {
    Bytes out(formula.begin(), formula.end());
    shift_formula_cell_in_place(out, ctx);
    return out;
}

// Works within a fixed buffer: false means the data after the tokens would change length. The
// tokens may have been rewritten by then, so the buffer can no longer be taken for the original
// formula.
bool shift_formula_cell_keeping_size(std::span<uint8_t> formula, const RowShiftContext& ctx) {
    const size_t cce = checked_cce(formula, kFormulaCce, "FORMULA 记录");
    const FormulaSite site = site_at(ByteReader(formula, "FORMULA 记录").u16(), FormulaForm::Cell, ctx);
    const std::span<uint8_t> extra = formula.subspan(kFormulaRgce + cce);
    std::optional<Bytes> new_extra;
    shift_formula_in_place(formula.subspan(kFormulaRgce, cce), extra, site, ctx, new_extra);
    if (!new_extra) return true;
    if (new_extra->size() != extra.size()) return false;
    std::copy(new_extra->begin(), new_extra->end(), extra.begin());
    return true;
}

void mark_formula_for_recalculation(std::span<uint8_t> formula) { set_flag(formula, kFormulaGrbit, kAlwaysCalc, "FORMULA 记录"); }
void mark_array_for_recalculation(std::span<uint8_t> array) { set_flag(array, kArrayGrbit, kAlwaysCalc, "ARRAY 记录"); }

// Answers Kept with a payload, Dropped when no row of the range survives, or Unshare when one
// token stream cannot be kept for all cells; unshare_formula_cell() can then build a formula of
// its own for a cell.
SharedFormulaShift shift_shared_formula(std::span<const uint8_t> shrfmla, const RowShiftContext& ctx) {
    ByteReader r(shrfmla, "SHRFMLA 记录");
    CellRange range = read_refu(r);
    size_t cce = checked_cce(shrfmla, kSharedCce, "SHRFMLA 记录");
    SharedFormulaShift result{SharedFormulaFate::Kept, Bytes(shrfmla.begin(), shrfmla.end())};
    if (ctx.rows().identity()) return result;
    if (range.first_row > range.last_row) r.fail("区域的首行大于末行");

    CellRange moved = range;
    if (ctx.on_edited_sheet()) {
        auto rows = moved_rows(ctx.rows(), range.first_row, range.last_row);
        if (!rows) return {SharedFormulaFate::Dropped, {}};
        // Losing the first row ends sharing even when others survive: rows 5 to 9 without row 5
        // give Unshare.
        if (!ctx.rows().row(range.first_row)) return {SharedFormulaFate::Unshare, {}};
        moved.first_row = rows->first;
        moved.last_row = rows->second;
    }

    // One token stream must do for every cell: rewrite it at each surviving row of the range and
    // keep it shared only when all agree.
    std::span<const uint8_t> rgce = shrfmla.subspan(kSharedRgce, cce), extra = shrfmla.subspan(kSharedRgce + cce);
    // The outer optional is empty until a surviving row has been tried; the inner one is empty
    // when that row gave no rewritten formula, which must then hold for the other surviving rows
    // too.
    std::optional<std::optional<FormulaBytes>> agreed;
    for (uint32_t row = range.first_row; row <= range.last_row; ++row) {
        if (ctx.on_edited_sheet() && !ctx.rows().row(row)) continue;
        std::optional<FormulaBytes> here;
        try {
            // Example: rows 10 to 12 each refer two rows up, and row 9 goes. Row 10 moves to 9 and
            // still means row 8, a distance of 1, while row 12 moves to 11 and means 9, a distance
            // of 2; they disagree.
            here = shift_formula(rgce, extra, site_at(row, FormulaForm::Relative, ctx), ctx);
        } catch (const Error& e) {
            // Unsupported only rules out the shared form here; damage and other errors still go up
            // to the caller.
            if (e.kind() == ErrorKind::Unsupported) return {SharedFormulaFate::Unshare, {}};
            throw;
        }
        if (!agreed) {
            agreed = std::move(here);
            continue;
        }
        bool same = agreed->has_value() == here.has_value() &&
                    (!here || ((*agreed)->rgce == here->rgce && (*agreed)->extra == here->extra));
        if (!same) return {SharedFormulaFate::Unshare, {}};
    }

    Bytes out;
    put_refu(out, moved);
    // Copies cce as it stands, so the rewritten tokens must have the old length.
    out.insert(out.end(), shrfmla.begin() + 6, shrfmla.begin() + kSharedRgce);
    if (agreed && agreed->has_value()) {
        put_bytes(out, (*agreed)->rgce);
        put_bytes(out, (*agreed)->extra);
    } else {
        out.insert(out.end(), shrfmla.begin() + kSharedRgce, shrfmla.end());
    }
    result.payload = std::move(out);
    return result;
}

Bytes unshare_formula_cell(std::span<const uint8_t> formula, std::span<const uint8_t> shrfmla) {
    // The cell's own tokens are discarded; the call is for the length check, which also ensures
    // that the first 20 bytes copied below exist.
    size_t own_cce = checked_cce(formula, kFormulaCce, "FORMULA 记录");
    (void)own_cce;
    size_t cce = checked_cce(shrfmla, kSharedCce, "SHRFMLA 记录");
    ByteReader cell(formula, "FORMULA 记录");
    const uint16_t row = cell.u16(), col = cell.u16();
    Bytes rgce = resolve_shared_tokens(shrfmla.subspan(kSharedRgce, cce), shrfmla.subspan(kSharedRgce + cce), row, col);

    Bytes out(formula.begin(), formula.begin() + kFormulaCce);
    set_u16(&out[kFormulaGrbit], uint16_t(get_u16(&out[kFormulaGrbit]) & ~kSharedFormula));
    put_u16(out, uint16_t(rgce.size()));
    put_bytes(out, rgce);
    put_bytes(out, shrfmla.subspan(kSharedRgce + cce));
    return out;
}

std::optional<Bytes> shift_array_formula(std::span<const uint8_t> array, const RowShiftContext& ctx) {
    ByteReader r(array, "ARRAY 记录");
    CellRange range = read_refu(r);
    size_t cce = checked_cce(array, kArrayCce, "ARRAY 记录");
    Bytes out(array.begin(), array.end());
    if (ctx.rows().identity()) return out;
    if (range.first_row > range.last_row) r.fail("区域的首行大于末行");

    CellRange moved = range;
    if (ctx.on_edited_sheet()) {
        auto rows = moved_rows(ctx.rows(), range.first_row, range.last_row);
        if (!rows) return std::nullopt;
        // An array moves or goes as a whole: rows 5 to 9 without row 7 would span 3 instead of 4,
        // and that is refused.
        if (rows->second - rows->first != range.last_row - range.first_row)
            throw Error(ErrorKind::Unsupported,
                        "删除的行只涉及数组公式的一部分（第 " + std::to_string(range.first_row + 1) + " 至 " +
                            std::to_string(range.last_row + 1) + " 行），无法更改数组公式的一部分");
        moved.first_row = rows->first;
        moved.last_row = rows->second;
    }
    // References are rewritten as seen from the old first row; the new range then goes over the
    // first 6 bytes, which lie before the tokens whatever their length becomes.
    shift_formula_in(out, kArrayRgce, cce, out.size(), site_at(range.first_row, FormulaForm::Cell, ctx), ctx);
    Bytes head;
    put_refu(head, moved);
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

std::optional<Bytes> shift_data_table(std::span<const uint8_t> table, const RowShiftContext& ctx) {
    ByteReader r(table, "TABLE 记录");
    CellRange range = read_refu(r);
    uint16_t flags = r.u16();
    r.skip(8);
    Bytes out(table.begin(), table.end());
    // A TABLE holds no tokens, and its input cells are on its own sheet, so a deletion elsewhere
    // changes nothing.
    if (ctx.rows().identity() || !ctx.on_edited_sheet()) return out;
    if (range.first_row > range.last_row) r.fail("区域的首行大于末行");

    auto rows = moved_rows(ctx.rows(), range.first_row, range.last_row);
    if (!rows) return std::nullopt;
    if (rows->second - rows->first != range.last_row - range.first_row)
        throw Error(ErrorKind::Unsupported, "删除的行只涉及模拟运算表的一部分（第 " + std::to_string(range.first_row + 1) +
                                                " 行起），无法保持模拟运算表正确");
    // Input cells: the first always, the second only for a table of two inputs.
    for (size_t at : {size_t(8), size_t(12)}) {
        if (at == 12 && !(flags & kTableTwoInputs)) break;
        // Input rows move like any other: with rows 3 and 4 gone, row 12 becomes 10. A deleted
        // input row would leave the table without its source, so it is refused.
        auto row = ctx.rows().row(get_u16(&out[at]));
        if (!row) throw Error(ErrorKind::Unsupported, "模拟运算表的输入单元格所在行被删除，无法保持模拟运算表正确");
        set_u16(&out[at], uint16_t(*row));
    }
    CellRange moved = range;
    moved.first_row = rows->first;
    moved.last_row = rows->second;
    Bytes head;
    put_refu(head, moved);
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

} // namespace xls
