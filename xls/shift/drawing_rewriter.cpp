// Client anchors of the sheet's drawing (OfficeArt records inside MSODRAWING) under row deletion.

#include "xls/base/byte_reader.h"
#include "xls/base/byte_writer.h"
#include "xls/shift/row_map.h"
#include "xls/shift/rewriters.h"

namespace xls {

namespace {

constexpr uint16_t kClientAnchor = 0xF010;
constexpr uint32_t kSheetAnchorSize = 18;   // OfficeArtClientAnchorSheet
constexpr uint16_t kDontMove = 0x0001, kDontSize = 0x0002;
constexpr int kMaxDepth = 32;               // containers nest a few levels; more is hostile

// OfficeArtClientAnchorSheet: flags, colL, dxL, rwT, dyT, colR, dxR, rwB, dyB (2 bytes each).
using SheetAnchor = WritableFields<kSheetAnchorSize>;

void shift_anchor(SheetAnchor a, const RowMap& rows) {
    uint16_t flags = a.u16<0>();
    if (flags & kDontMove) return;
    uint32_t top = a.u16<6>(), bottom = a.u16<14>();
    if (!(flags & kDontSize)) {
        // Moves and sizes with its cells: loses the rows deleted under it.
        if (auto t = rows.row(top)) a.set_u16<6>(uint16_t(*t));
        else { a.set_u16<6>(uint16_t(row_taking_place(rows, top))); a.set_u16<8>(0); }
        if (auto b = rows.row(bottom)) a.set_u16<14>(uint16_t(*b));
        else { a.set_u16<14>(uint16_t(row_taking_place(rows, bottom))); a.set_u16<16>(0); }
        return;
    }
    // Moves but keeps its size: up by the rows deleted above its top.
    uint32_t up = top - row_taking_place(rows, top);
    a.set_u16<6>(uint16_t(top - up));
    a.set_u16<14>(uint16_t(bottom >= up ? bottom - up : 0));
}

void walk(std::span<uint8_t> records, const RowMap& rows, int depth) {
    if (depth > kMaxDepth) throw Error(ErrorKind::Unsupported, "工作表的图形数据嵌套过深，删除行后无法调整图形位置");
    ByteReader r(records, "图形数据");
    while (r.remaining() >= 8) {
        size_t at = r.offset();
        uint16_t ver_instance = r.u16();
        uint16_t type = r.u16();
        uint32_t length = r.u32();
        if (length > r.remaining())
            throw Error(ErrorKind::Unsupported, "工作表的图形数据不完整，删除行后无法调整图形位置（偏移 " + std::to_string(at) + "）");
        auto body = records.subspan(r.offset(), length);
        if ((ver_instance & 0x000F) == 0x000F) walk(body, rows, depth + 1);
        else if (type == kClientAnchor && length == kSheetAnchorSize) shift_anchor(*SheetAnchor::of(body), rows);
        r.skip(length);
    }
}

} // namespace

void shift_drawing_anchors(std::span<uint8_t> drawing, const RowShiftContext& ctx) {
    if (!ctx.on_edited_sheet() || ctx.rows().identity()) return;
    walk(drawing, ctx.rows(), 0);
}

} // namespace xls
