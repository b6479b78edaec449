/*
 * Moves the cell ranges and embedded formulas of a record payload to their rows after a deletion.
 * Range lists are read from the payload, passed through the row map and written back, and may come
 * out shorter or empty. Formulas first get a site from their old row, then have their tokens
 * rewritten inside the payload, which is rebuilt only if the data after the tokens changes size.
 */
#include "xls/base/byte_writer.h"
#include "xls/shift/rewriter_parts.h"

#include "xls/shift/row_map.h"

#include <algorithm>

namespace xls {

std::vector<CellRange> shift_ranges(const std::vector<CellRange>& ranges, const RowMap& rows) {
    std::vector<CellRange> out;
    out.reserve(ranges.size());
    for (CellRange c : ranges) {
        // With row 5 deleted, 4..6 becomes 4..5 and a reversed 6..4 becomes 5..4, so stored order
        // survives.
        auto moved = moved_rows(rows, c.first_row, c.last_row);
        if (!moved) continue;
        c.first_row = moved->first;
        c.last_row = moved->second;
        out.push_back(c);
    }
    return out;
}

CellRange read_ref8(ByteReader& r) {
    CellRange c;
    c.first_row = r.u16();
    c.last_row = r.u16();
    c.first_col = r.u16();
    c.last_col = r.u16();
    return c;
}

void put_ref8(Bytes& out, const CellRange& c) {
    // The casts lose nothing for rows read from 16-bit fields, since shifting only ever lowers a
    // row.
    put_u16(out, uint16_t(c.first_row));
    put_u16(out, uint16_t(c.last_row));
    put_u16(out, c.first_col);
    put_u16(out, c.last_col);
}

CellRange read_refu(ByteReader& r) {
    CellRange c;
    c.first_row = r.u16();
    c.last_row = r.u16();
    c.first_col = r.u8();
    c.last_col = r.u8();
    return c;
}

void put_refu(Bytes& out, const CellRange& c) {
    put_u16(out, uint16_t(c.first_row));
    put_u16(out, uint16_t(c.last_row));
    put_u8(out, uint8_t(c.first_col));
    put_u8(out, uint8_t(c.last_col));
}

std::vector<CellRange> read_ref8_list(ByteReader& r) {
    uint16_t count = r.u16();
    // Checked before the vector is sized, so a corrupt count cannot cause a large allocation.
    if (size_t(count) * 8 > r.remaining()) r.fail("区域数超出记录长度");
    std::vector<CellRange> out(count);
    for (auto& c : out) c = read_ref8(r);
    return out;
}

void put_ref8_list(Bytes& out, const std::vector<CellRange>& ranges) {
    put_u16(out, uint16_t(ranges.size()));
    for (const auto& c : ranges) put_ref8(out, c);
}

CellRange bounding_range(const std::vector<CellRange>& ranges) {
    // Needs at least one range. Both ends enter each min and max because ranges may be reversed:
    // 5..4 with 7..8 gives 4..8.
    CellRange b = ranges.front();
    for (const auto& c : ranges) {
        b.first_row = std::min({b.first_row, c.first_row, c.last_row});
        b.last_row = std::max({b.last_row, c.first_row, c.last_row});
        b.first_col = std::min({b.first_col, c.first_col, c.last_col});
        b.last_col = std::max({b.last_col, c.first_col, c.last_col});
    }
    return b;
}

FormulaSite site_at(uint32_t old_row, FormulaForm form, const RowShiftContext& ctx) {
    // Rows of other substreams do not move, so old and new row are equal.
    if (!ctx.on_edited_sheet()) return {old_row, old_row, form, std::nullopt};
    auto row = ctx.rows().row(old_row);
    if (!row) throw Error(ErrorKind::Internal, "内部错误：公式所在的行已删除，应先移除该公式（第 " + std::to_string(old_row + 1) + " 行）");
    return {old_row, *row, form, std::nullopt};
}

bool shift_formula_in(Bytes& payload, size_t rgce_at, size_t cce, size_t extra_end, FormulaSite site,
                      const RowShiftContext& ctx) {
    // The subtractions below rely on these bounds, or the sizes would wrap.
    if (rgce_at + cce > extra_end || extra_end > payload.size()) damaged("公式所在的记录", rgce_at, "公式长度超出记录末尾");
    const std::span<uint8_t> all(payload);
    const size_t extra_at = rgce_at + cce, extra_size = extra_end - extra_at;
    std::optional<Bytes> extra;
    if (!shift_formula_in_place(all.subspan(rgce_at, cce), all.subspan(extra_at, extra_size), site, ctx, extra)) return false;
    if (!extra) return true;
    if (extra->size() == extra_size) {
        WritableBytes(payload, "公式所在的记录").set_bytes(extra_at, *extra);
        return true;
    }
    // The prefix already holds the moved tokens. With extra_at 22, extra_end 30 and 40 bytes in
    // all, 4 new extra bytes give 22 + 4 + 10 = 36, so offsets past extra_end go stale.
    Bytes out;
    out.reserve(payload.size());
    out.insert(out.end(), payload.begin(), payload.begin() + ptrdiff_t(extra_at));
    put_bytes(out, *extra);
    out.insert(out.end(), payload.begin() + ptrdiff_t(extra_end), payload.end());
    payload = std::move(out);
    return true;
}

} // namespace xls
