/*
 * Keeps a worksheet's column ranges as raw record bytes and answers hidden and format queries by
 * taking the first range, in stored order, that covers a column. Hiding one column edits that list
 * in place, and writing emits the ranges in the same order, so lookups and output agree on which
 * range wins.
 */
#include "xls/sheet/column_info.h"

#include "xls/base/error.h"
#include "xls/biff/records.h"

#include <algorithm>
#include <cstring>

namespace xls {

namespace {
constexpr uint16_t kHiddenFlag = 0x0001;
} // namespace

void ColumnInfos::add_record(const biff::Record& record) {
    const std::span<const uint8_t> data = record.data;
    if (!biff::long_enough(record)) damaged("列信息记录（COLINFO）", record.offset, "长度不足");
    Range r;
    // A shorter record leaves zeros in the tail of `data`; `length` makes write() emit only the
    // bytes taken here.
    r.length = uint16_t(std::min<size_t>(data.size(), r.data.size()));
    std::memcpy(r.data.data(), data.data(), r.length);
    ranges_.push_back(r);
}

const ColumnInfos::Range* ColumnInfos::covering(uint16_t column) const {
    for (const auto& r : ranges_)
        if (r.first() <= column && column <= r.last()) return &r;
    return nullptr;
}

bool ColumnInfos::hidden(uint16_t column) const {
    const Range* r = covering(column);
    return r && (r->flags() & kHiddenFlag);
}

std::optional<uint16_t> ColumnInfos::xf(uint16_t column) const {
    const Range* r = covering(column);
    if (!r) return std::nullopt;
    return r->xf();
}

bool ColumnInfos::hide(uint16_t column, uint16_t default_width) {
    auto it = std::find_if(ranges_.begin(), ranges_.end(),
                           [&](const Range& r) { return r.first() <= column && column <= r.last(); });
    if (it == ranges_.end()) {
        Range r;
        auto f = r.fields();
        f.set_u16<0>(column);
        f.set_u16<2>(column);
        f.set_u16<4>(default_width);
        f.set_u16<6>(15);
        f.set_u16<8>(kHiddenFlag);
        // No range covers the column, so inserting before the first one that starts beyond it
        // keeps a sorted list sorted; with none, this appends.
        auto at = std::find_if(ranges_.begin(), ranges_.end(), [&](const Range& x) { return x.first() > column; });
        ranges_.insert(at, r);
        return true;
    }
    if (it->flags() & kHiddenFlag) return false;
    // All three copies keep the width, format and `length`: hiding 5 in 3..8 gives 3..4, hidden
    // 5..5 and 6..8.
    Range before = *it, mid = *it, after = *it;
    uint16_t first = it->first(), last = it->last();
    mid.fields().set_u16<0>(column);
    mid.fields().set_u16<2>(column);
    mid.fields().set_u16<8>(uint16_t(mid.flags() | kHiddenFlag));
    std::vector<Range> parts;
    // Without this test, column 0 would wrap to 65535 in `column - 1`.
    if (first < column) {
        before.fields().set_u16<2>(uint16_t(column - 1));
        parts.push_back(before);
    }
    parts.push_back(mid);
    if (column < last) {
        after.fields().set_u16<0>(uint16_t(column + 1));
        parts.push_back(after);
    }
    // erase() invalidates `it` but returns the same position, so the parts keep the old range's
    // precedence over later overlapping ones.
    it = ranges_.erase(it);
    ranges_.insert(it, parts.begin(), parts.end());
    return true;
}

// In the order read: hiding keeps sorted ranges sorted, and where ranges overlap the reader takes
// the first that covers a column, so sorting them would change what reads as hidden.
void ColumnInfos::write(Bytes& out) const {
    for (const Range& r : ranges_) {
        biff::put_record(out, biff::rt::ColInfo, std::span(r.data.data(), r.length));
    }
}

} // namespace xls
