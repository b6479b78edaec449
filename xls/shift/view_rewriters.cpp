// The sheet's view under row deletion: top rows, frozen panes and the selection.

#include "xls/base/byte_writer.h"
#include "xls/shift/rewriter_parts.h"
#include "xls/shift/row_map.h"
#include "xls/shift/rewriters.h"

#include <algorithm>
#include <cstring>

namespace xls {

namespace {

Bytes move_row_field(std::span<const uint8_t> payload, size_t at, const char* what, const RowShiftContext& ctx) {
    ByteReader r(payload, what);
    r.seek(at);
    uint16_t row = r.u16();
    Bytes out(payload.begin(), payload.end());
    if (ctx.on_edited_sheet()) WritableBytes(out, what).set_u16(at, uint16_t(row_taking_place(ctx.rows(), row)));
    return out;
}

bool holds(const CellRange& c, uint32_t row, uint32_t col) {
    return row >= c.first_row && row <= c.last_row && col >= c.first_col && col <= c.last_col;
}

} // namespace

Bytes shift_window(std::span<const uint8_t> window2, const RowShiftContext& ctx) {
    // WINDOW2: grbit (2), rwTop (2), ...
    return move_row_field(window2, 2, "WINDOW2 记录", ctx);
}

Bytes shift_pane(std::span<const uint8_t> pane, bool frozen, const RowShiftContext& ctx) {
    // PANE: x (2), y (2), rwTop (2), colLeft (2), pnnAcc (1), unused (1).
    Bytes out = move_row_field(pane, 4, "PANE 记录", ctx);
    if (frozen && ctx.on_edited_sheet()) {
        // Frozen: y counts the rows above the split, which lose the deleted ones among them. One
        // row stays frozen at least, so that the pane is still a pane.
        auto split = WritableFields<4>::of(out);  // x, y
        if (const uint16_t y = split ? split->u16<2>() : 0; y > 0)
            split->set_u16<2>(uint16_t(std::max<uint32_t>(1, row_taking_place(ctx.rows(), y))));
    }
    return out;
}

Bytes shift_selection(std::span<const uint8_t> selection, const RowShiftContext& ctx) {
    Bytes out(selection.begin(), selection.end());
    if (!ctx.on_edited_sheet() || ctx.rows().identity()) return out;
    // SELECTION: pnn (1), rwAct (2), colAct (2), irefAct (2), cref (2), RefU ranges.
    ByteReader r(selection, "SELECTION 记录");
    uint8_t pane = r.u8();
    uint32_t row = r.u16();
    uint16_t col = r.u16();
    uint16_t active = r.u16();
    uint16_t count = r.u16();
    if (size_t(count) * 6 > r.remaining()) r.fail("区域数超出记录长度");
    std::vector<CellRange> old_ranges(count);
    for (auto& c : old_ranges) c = read_refu(r);
    auto rest = selection.subspan(r.offset());

    // Which old range survives as which new one, to keep the active range when it lives.
    std::vector<CellRange> ranges;
    std::optional<uint16_t> new_active;
    for (uint16_t i = 0; i < count; ++i) {
        auto moved = shift_ranges({old_ranges[i]}, ctx.rows());
        if (moved.empty()) continue;
        if (i == active) new_active = uint16_t(ranges.size());
        ranges.push_back(moved.front());
    }
    row = row_taking_place(ctx.rows(), row);
    if (!new_active || !holds(ranges[*new_active], row, col)) {
        new_active.reset();
        for (uint16_t i = 0; i < ranges.size() && !new_active; ++i)
            if (holds(ranges[i], row, col)) new_active = i;
    }
    if (!new_active) {
        if (ranges.empty()) ranges.push_back(CellRange{row, row, col, col});
        else { row = ranges.front().first_row; col = ranges.front().first_col; }
        new_active = 0;
    }

    out.clear();
    put_u8(out, pane);
    put_u16(out, uint16_t(row));
    put_u16(out, col);
    put_u16(out, *new_active);
    put_u16(out, uint16_t(ranges.size()));
    for (const auto& c : ranges) put_refu(out, c);
    put_bytes(out, rest);
    return out;
}

Bytes shift_custom_view(std::span<const uint8_t> view, const RowShiftContext& ctx) {
    Bytes out(view.begin(), view.end());
    if (!ctx.on_edited_sheet() || ctx.rows().identity()) return out;
    // USERSVIEWBEGIN: guid (16), iTabid, wScale, icvHdr, pnnSel, grbit (4 each), ref8TopLeft (the
    // top-left pane's rows and columns), operNumX and operNumY (8 each), colRPane, rwBPane.
    constexpr uint32_t kFrozen = 0x8000;
    constexpr uint16_t kNoSplit = 0xFFFF;
    ByteReader r(view, "USERSVIEWBEGIN 记录");
    r.seek(32);
    uint32_t grbit = r.u32();
    uint32_t first = r.u16(), last = r.u16();
    r.skip(4 + 8);
    double frozen_rows = r.f64();
    r.skip(2);
    uint16_t bottom_pane = r.u16();
    const RowMap& rows = ctx.rows();
    uint32_t new_first = row_taking_place(rows, first);
    auto f = *WritableFields<64>::of(out);  // the reader saw its 64 bytes
    f.set_u16<36>(uint16_t(new_first));
    f.set_u16<38>(uint16_t(std::max(new_first, row_taking_place(rows, last))));
    if (bottom_pane != kNoSplit) f.set_u16<62>(uint16_t(row_taking_place(rows, bottom_pane)));
    if ((grbit & kFrozen) && frozen_rows >= 1 && frozen_rows < kMaxRows && frozen_rows == double(uint32_t(frozen_rows))) {
        // Frozen: operNumY counts the rows above the split, as PANE's y does.
        double y = std::max<uint32_t>(1, row_taking_place(rows, uint32_t(frozen_rows)));
        f.set_f64<52>(y);
    }
    return out;
}

} // namespace xls
