// FORMULA, SHRFMLA, ARRAY and TABLE under row deletion.

#include "xls/base/byte_writer.h"
#include "xls/biff/formula_record.h"
#include "xls/biff/formula_tokens.h"
#include "xls/shift/rewriter_parts.h"
#include "xls/shift/row_map.h"
#include "xls/shift/rewriters.h"

namespace xls {

namespace {

namespace bf = biff::formula;
namespace bs = biff::shared_formula;
namespace ba = biff::array_formula;
// TABLE: RefU (6), flags (2), row input cell (4), column input cell (4).
constexpr uint16_t kTableTwoInputs = 0x0008;

// Makes sure the token bytes counted by the length field really follow it, so callers can slice
// out the tokens and treat whatever is left behind them as extra data. `what` only names the
// record in the error.
size_t checked_cce(std::span<const uint8_t> payload, size_t cce_at, const char* what) {
    ByteReader r(payload, what);
    r.seek(cce_at);
    size_t cce = r.u16();
    if (cce > r.remaining()) r.fail("公式长度超出记录末尾");
    return cce;
}

// A shared formula read at one cell of its range: N references become plain coordinates.
Bytes resolve_shared_tokens(std::span<const uint8_t> rgce, std::span<const uint8_t> extra, uint32_t row, uint32_t col) {
    // The token offsets come from the untouched input but are used on the copy. That holds because
    // fields are overwritten at their own width, so no token moves.
    FormulaLayout layout = parse_formula_layout(rgce, extra, "共享公式");
    Bytes out(rgce.begin(), rgce.end());
    WritableBytes tokens(out, "共享公式");
    auto resolve = [&](size_t token, ptg::CornerAt corner) {
        const ReferenceCorner c = corner_of(out, token, corner);
        // A relative row is a signed 16-bit distance from the cell: at row 5, a stored 0xFFFE is
        // -2 and gives row 3. The mask wraps around the sheet edge, so -1 at row 0 gives 65535.
        if (c.row_relative()) tokens.set_u16(token + corner.row, uint16_t((row + int16_t(c.row)) & 0xFFFF));
        if (c.col_relative()) {
            // Columns wrap at 256 and their distance is the signed low byte: 0xFF at column 2
            // gives 1, at column 0 gives 255. The relative bits are carried over, because they
            // share the field with the column.
            uint16_t column = uint16_t((col + int8_t(uint8_t(c.col_field & 0xFF))) & 0xFF);
            tokens.set_u16(token + corner.col, uint16_t((c.col_field & ptg::kRelativeBits) | column));
        }
    };
    for (const FormulaToken& t : layout.tokens) {
        const uint8_t base = ptg::base_id(t.id);
        const ptg::ReferenceFields fields = ptg::reference_fields(base);
        if (fields.corners == 0) continue;
        // N references read at a cell become plain ones; 3D ones keep their id.
        if (base == ptg::RefN) tokens.set_u8(t.offset, uint8_t(ptg::class_bits(t.id) | (ptg::Ref & 0x1F)));
        if (base == ptg::AreaN) tokens.set_u8(t.offset, uint8_t(ptg::class_bits(t.id) | (ptg::Area & 0x1F)));
        // `base` is still the id from before the rewrite above, so a former RefN or AreaN goes on
        // to be resolved; only tokens that were plain from the start stop here.
        if (base == ptg::Ref || base == ptg::Area) continue;
        resolve(t.offset, fields.first);
        if (fields.corners == 2) resolve(t.offset, fields.last);
    }
    return out;
}

} // namespace

void shift_formula_cell_in_place(Bytes& formula, const RowShiftContext& ctx) {
    size_t cce = checked_cce(formula, bf::kTokensLengthAt, "FORMULA 记录");
    FormulaSite site = site_at(ByteReader(formula, "FORMULA 记录").u16(), FormulaForm::Cell, ctx);
    shift_formula_in(formula, bf::kTokensAt, cce, formula.size(), site, ctx);
}

Bytes shift_formula_cell(std::span<const uint8_t> formula, const RowShiftContext& ctx) {
    Bytes out(formula.begin(), formula.end());
    shift_formula_cell_in_place(out, ctx);
    return out;
}

// For callers that cannot move bytes. On false the new extra data has another length and was not
// stored, while the tokens may already be rewritten, so the buffer must not be used as if
// untouched.
bool shift_formula_cell_keeping_size(std::span<uint8_t> formula, const RowShiftContext& ctx) {
    const size_t cce = checked_cce(formula, bf::kTokensLengthAt, "FORMULA 记录");
    const FormulaSite site = site_at(ByteReader(formula, "FORMULA 记录").u16(), FormulaForm::Cell, ctx);
    const std::span<uint8_t> extra = formula.subspan(bf::kTokensAt + cce);
    std::optional<Bytes> new_extra;
    shift_formula_in_place(formula.subspan(bf::kTokensAt, cce), extra, site, ctx, new_extra);
    if (!new_extra) return true;
    if (new_extra->size() != extra.size()) return false;
    WritableBytes(extra, "FORMULA 记录").set_bytes(0, *new_extra);
    return true;
}

// Kept comes with a new payload, Dropped means no row of the range survives, and Unshare means the
// cells need formulas of their own. The last two carry an empty payload.
SharedFormulaShift shift_shared_formula(std::span<const uint8_t> shrfmla, const RowShiftContext& ctx) {
    ByteReader r(shrfmla, "SHRFMLA 记录");
    CellRange range = read_refu(r);
    size_t cce = checked_cce(shrfmla, bs::kTokensLengthAt, "SHRFMLA 记录");
    SharedFormulaShift result{SharedFormulaFate::Kept, Bytes(shrfmla.begin(), shrfmla.end())};
    if (ctx.rows().identity()) return result;
    if (range.first_row > range.last_row) r.fail("区域的首行大于末行");

    CellRange moved = range;
    if (ctx.on_edited_sheet()) {
        auto rows = moved_rows(ctx.rows(), range.first_row, range.last_row);
        if (!rows) return {SharedFormulaFate::Dropped, {}};
        // Losing the first row ends the sharing even if others survive: for rows 5 to 9, deleting
        // row 5 gives Unshare, while deleting row 7 can still give a shared range of 5 to 8.
        if (!ctx.rows().row(range.first_row)) return {SharedFormulaFate::Unshare, {}};
        moved.first_row = rows->first;
        moved.last_row = rows->second;
    }

    // One token stream must do for every cell: rewrite it at each surviving row of the range and
    // keep it shared only when all agree.
    std::span<const uint8_t> rgce = shrfmla.subspan(bs::kTokensAt, cce), extra = shrfmla.subspan(bs::kTokensAt + cce);
    // The outer optional tells whether a row has been compared yet. The inner one is what
    // shift_formula returned: empty means the tokens stay as they are, and the original bytes are
    // copied below.
    std::optional<std::optional<FormulaBytes>> agreed;
    for (uint32_t row = range.first_row; row <= range.last_row; ++row) {
        // Say rows 10 to 14 each refer five rows up and row 8 is deleted. Cell 10 becomes 9 and
        // still reads row 5, a distance of -4; cell 14 becomes 13 and reads row 8, a distance of
        // -5. No single stream fits both, so the result is Unshare.
        if (ctx.on_edited_sheet() && !ctx.rows().row(row)) continue;
        std::optional<FormulaBytes> here;
        try {
            here = shift_formula(rgce, extra, site_at(row, FormulaForm::Relative, ctx), ctx);
        } catch (const Error& e) {
            // A rewrite that is unsupported in relative form only rules out sharing; other errors
            // are passed on.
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
    out.insert(out.end(), shrfmla.begin() + 6, shrfmla.begin() + bs::kTokensAt);
    if (agreed && agreed->has_value()) {
        put_bytes(out, (*agreed)->rgce);
        put_bytes(out, (*agreed)->extra);
    } else {
        out.insert(out.end(), shrfmla.begin() + bs::kTokensAt, shrfmla.end());
    }
    result.payload = std::move(out);
    return result;
}

// Builds a standalone FORMULA from the cell's header and the shared tokens resolved at its row and
// column; the cell's own tokens are left out. No deletion is applied here, so both records must
// still use the same row numbering, and any shift comes afterwards.
Bytes unshare_formula_cell(std::span<const uint8_t> formula, std::span<const uint8_t> shrfmla) {
    size_t own_cce = checked_cce(formula, bf::kTokensLengthAt, "FORMULA 记录");
    (void)own_cce;
    size_t cce = checked_cce(shrfmla, bs::kTokensLengthAt, "SHRFMLA 记录");
    ByteReader cell(formula, "FORMULA 记录");
    const uint16_t row = cell.u16(), col = cell.u16();
    Bytes rgce = resolve_shared_tokens(shrfmla.subspan(bs::kTokensAt, cce), shrfmla.subspan(bs::kTokensAt + cce), row, col);

    Bytes out(formula.begin(), formula.begin() + bf::kTokensLengthAt);  // checked_cce read the cce after these
    auto fields = WritableFields<bf::kTokensLengthAt>::of(out);
    // With its own tokens in place the cell no longer belongs to a shared formula, so the flag has
    // to go too.
    fields->set_u16<bf::kFlagsAt>(uint16_t(fields->u16<bf::kFlagsAt>() & ~bf::kShared));
    put_u16(out, uint16_t(rgce.size()));
    put_bytes(out, rgce);
    put_bytes(out, shrfmla.subspan(bs::kTokensAt + cce));
    return out;
}

// Gives nullopt when the whole range is deleted and throws Unsupported when only part of it is.
// Seen from another sheet the range stays put and only the tokens are shifted.
std::optional<Bytes> shift_array_formula(std::span<const uint8_t> array, const RowShiftContext& ctx) {
    ByteReader r(array, "ARRAY 记录");
    CellRange range = read_refu(r);
    size_t cce = checked_cce(array, ba::kTokensLengthAt, "ARRAY 记录");
    Bytes out(array.begin(), array.end());
    if (ctx.rows().identity()) return out;
    if (range.first_row > range.last_row) r.fail("区域的首行大于末行");

    CellRange moved = range;
    if (ctx.on_edited_sheet()) {
        auto rows = moved_rows(ctx.rows(), range.first_row, range.last_row);
        if (!rows) return std::nullopt;
        // Rows 4 to 6 with row 5 deleted come back as 4 to 5, a span of 1 instead of 2, and are
        // refused. With row 1 deleted they become 3 to 5 and pass.
        if (rows->second - rows->first != range.last_row - range.first_row)
            throw Error(ErrorKind::Unsupported,
                        "删除的行只涉及数组公式的一部分（第 " + std::to_string(range.first_row + 1) + " 至 " +
                            std::to_string(range.last_row + 1) + " 行），无法更改数组公式的一部分");
        moved.first_row = rows->first;
        moved.last_row = rows->second;
    }
    // The site takes the first row in the old numbering, as with a FORMULA cell; the moved range
    // is written over the first six bytes only afterwards.
    shift_formula_in(out, ba::kTokensAt, cce, out.size(), site_at(range.first_row, FormulaForm::Cell, ctx), ctx);
    Bytes head;
    put_refu(head, moved);
    WritableBytes(out, "ARRAY 记录").set_bytes(0, head);
    return out;
}

// A TABLE is handled without tokens: only its range and input cells follow the rows, so from
// another sheet it is returned unchanged.
std::optional<Bytes> shift_data_table(std::span<const uint8_t> table, const RowShiftContext& ctx) {
    ByteReader r(table, "TABLE 记录");
    CellRange range = read_refu(r);
    uint16_t flags = r.u16();
    r.skip(8);
    Bytes out(table.begin(), table.end());
    if (ctx.rows().identity() || !ctx.on_edited_sheet()) return out;
    if (range.first_row > range.last_row) r.fail("区域的首行大于末行");

    auto rows = moved_rows(ctx.rows(), range.first_row, range.last_row);
    if (!rows) return std::nullopt;
    if (rows->second - rows->first != range.last_row - range.first_row)
        throw Error(ErrorKind::Unsupported, "删除的行只涉及模拟运算表的一部分（第 " + std::to_string(range.first_row + 1) +
                                                " 行起），无法保持模拟运算表正确");
    // Input cells: the first always, the second only for a table of two inputs.
    WritableBytes fields(out, "TABLE 记录");
    for (size_t at : {size_t(8), size_t(12)}) {
        if (at == 12 && !(flags & kTableTwoInputs)) break;
        // Offsets 8 and 12 are the row halves of the input cells; the column halves at 10 and 14
        // are unaffected by deleting rows.
        auto row = ctx.rows().row(fields.u16(at));
        if (!row) throw Error(ErrorKind::Unsupported, "模拟运算表的输入单元格所在行被删除，无法保持模拟运算表正确");
        fields.set_u16(at, uint16_t(*row));
    }
    CellRange moved = range;
    moved.first_row = rows->first;
    moved.last_row = rows->second;
    Bytes head;
    put_refu(head, moved);
    fields.set_bytes(0, head);
    return out;
}

} // namespace xls
