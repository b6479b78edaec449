#include "xls/stream/stream_splice.h"

#include "xls/stream/workbook_stream.h"

#include <algorithm>

namespace xls {

namespace {

namespace rt = biff::rt;

class OffsetMap {
public:
    explicit OffsetMap(const std::vector<StreamSplice>& splices) {
        int64_t delta = 0;
        for (const StreamSplice& s : splices) {
            delta += int64_t(s.insert.size()) - int64_t(s.remove);
            ends_.push_back(s.at + s.remove);
            deltas_.push_back(delta);
        }
    }
    // Where a byte of the old stream stands in the new one; a record that starts where a splice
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

// INDEX and DBCELL records of a sheet's own substream (not of a chart inside it).
void position_records(std::span<const uint8_t> stream, const SheetSubstream& sh, std::vector<biff::Record>& out) {
    biff::RecordCursor cursor(stream.subspan(0, sh.end), sh.bof, "工作表");
    int depth = 0;
    while (!cursor.at_end()) {
        biff::Record r = cursor.next();
        if (r.type == rt::Bof) ++depth;
        if (r.type == rt::Eof && --depth <= 0) break;
        if (depth == 1 && (r.type == rt::Index || r.type == rt::DbCell)) out.push_back(r);
    }
}

} // namespace

bool splice_records(Bytes& stream, const WorkbookStream& layout, const std::vector<StreamSplice>& splices) {
    if (splices.empty()) return true;
    std::vector<biff::Record> positions;
    for (const SheetSubstream& sh : layout.sheets())
        if (sh.has_substream) position_records(stream, sh, positions);

    Bytes out;
    out.reserve(stream.size() + splices.size() * 16);
    size_t from = 0;
    for (const StreamSplice& s : splices) {
        out.insert(out.end(), stream.begin() + from, stream.begin() + s.at);
        out.insert(out.end(), s.insert.begin(), s.insert.end());
        from = s.at + s.remove;
    }
    out.insert(out.end(), stream.begin() + from, stream.end());
    const OffsetMap map(splices);

    for (const SheetSubstream& sh : layout.sheets()) {
        if (!sh.has_substream) continue;
        const biff::Record& bs = layout.globals()[sh.boundsheet_record];
        set_u32(out.data() + map(bs.offset) + biff::kRecordHeader, uint32_t(map(sh.bof)));
    }
    for (const biff::Record& r : positions) {
        uint8_t* d = out.data() + map(r.offset) + biff::kRecordHeader;
        if (r.type == rt::Index) {
            move_index_positions(d, r.length, map);
            continue;
        }
        if (!biff::long_enough(r)) continue;
        // The first row of the block, back from the DBCELL; then each row's first cell, from the
        // end of that first ROW (20 bytes) and from one another.
        size_t first_row = r.offset - std::min<size_t>(r.offset, get_u32(d));
        set_u32(d, uint32_t(map(r.offset) - map(first_row)));
        size_t old_anchor = first_row + 20, new_anchor = map(first_row) + 20;
        for (size_t f = 4; f + 2 <= r.length; f += 2) {
            size_t old_cell = old_anchor + get_u16(d + f);
            size_t new_cell = map(old_cell);
            if (new_cell < new_anchor || new_cell - new_anchor > 0xFFFF) return false;
            set_u16(d + f, uint16_t(new_cell - new_anchor));
            old_anchor = old_cell;
            new_anchor = new_cell;
        }
    }
    stream.swap(out);
    return true;
}

} // namespace xls
