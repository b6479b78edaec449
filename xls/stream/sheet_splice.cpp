#include "xls/stream/sheet_splice.h"

#include "xls/biff/records.h"
#include "xls/biff/substream_depth.h"
#include "xls/stream/workbook_stream.h"

#include <algorithm>

namespace xls {

namespace {

namespace rt = biff::rt;

class OffsetMap {
public:
    explicit OffsetMap(const std::vector<SheetSplice>& splices) {
        int64_t delta = 0;
        for (const SheetSplice& s : splices) {
            delta += int64_t(s.insert.size()) - int64_t(s.remove);
            ends_.push_back(s.at + s.remove);
            deltas_.push_back(delta);
        }
    }
    // Where a byte of the old sheet stands in the new one; a record that starts where a splice
    // ends comes after what the splice put in.
    size_t operator()(size_t old) const {
        auto it = std::upper_bound(ends_.begin(), ends_.end(), old);
        if (it == ends_.begin()) return old;
        return size_t(int64_t(old) + deltas_[size_t(it - ends_.begin()) - 1]);
    }

private:
    std::vector<size_t> ends_;
    std::vector<int64_t> deltas_;
};

// INDEX and DBCELL records of the sheet's own substream (not of a chart inside it).
std::vector<biff::Record> position_records(std::span<const uint8_t> sheet) {
    std::vector<biff::Record> out;
    biff::RecordCursor cursor(sheet, 0, "工作表");
    biff::SubstreamDepth depth;
    while (auto r = cursor.try_next()) {
        if (depth.of(r->type) == 1 && (r->type == rt::Index || r->type == rt::DbCell)) out.push_back(*r);
        if (depth.closed()) break;
    }
    return out;
}

} // namespace

bool splice_sheet(Bytes& held, size_t at, uint64_t bof, const std::vector<SheetSplice>& splices) {
    if (splices.empty()) return true;
    const std::span<const uint8_t> sheet = std::span<const uint8_t>(held).subspan(at);
    const std::vector<biff::Record> positions = position_records(sheet);

    Bytes out;
    out.reserve(sheet.size() + splices.size() * 16);
    size_t from = 0;
    for (const SheetSplice& s : splices) {
        out.insert(out.end(), sheet.begin() + ptrdiff_t(from), sheet.begin() + ptrdiff_t(s.at));
        out.insert(out.end(), s.insert.begin(), s.insert.end());
        from = s.at + s.remove;
    }
    out.insert(out.end(), sheet.begin() + ptrdiff_t(from), sheet.end());
    const OffsetMap map(splices);

    for (const biff::Record& r : positions) {
        const std::span<uint8_t> d = checked_data(out, map(r.offset) + biff::kRecordHeader, r.length, "工作表记录");
        if (r.type == rt::Index) {
            move_index_positions(d, [&](uint32_t v) {
                return v >= bof && v - bof <= sheet.size() ? uint32_t(bof + map(v - bof)) : v;
            });
            continue;
        }
        const auto dbcell = biff::fields_of<rt::DbCell>(r);
        if (!dbcell) continue;
        // The first row of the block, back from the DBCELL; then each row's first cell, from the
        // end of that first ROW (20 bytes) and from one another. Read as they were, written moved.
        size_t first_row = r.offset - std::min<size_t>(r.offset, dbcell->u32<0>());
        WritableBytes cell_offsets(d, "DBCELL 记录");
        cell_offsets.set_u32(0, uint32_t(map(r.offset) - map(first_row)));
        size_t old_anchor = first_row + 20, new_anchor = map(first_row) + 20;
        ByteReader offsets(r.data, "DBCELL 记录", r.offset + biff::kRecordHeader);
        offsets.skip(4);
        for (size_t f = 4; f + 2 <= r.length; f += 2) {
            size_t old_cell = old_anchor + offsets.u16();
            size_t new_cell = map(old_cell);
            if (new_cell < new_anchor || new_cell - new_anchor > 0xFFFF) return false;
            cell_offsets.set_u16(f, uint16_t(new_cell - new_anchor));
            old_anchor = old_cell;
            new_anchor = new_cell;
        }
    }
    held.resize(at);
    held.insert(held.end(), out.begin(), out.end());
    return true;
}

} // namespace xls
