/*
 * Maps row numbers from before a deletion of rows to those after it: the constructor counts, for
 * each row, the removed rows above it, and the lookups subtract those counts, giving nullopt when
 * nothing survives.
 */
#include "xls/row_map.h"

#include <algorithm>

namespace xls {

RowMap::RowMap(const std::vector<bool>& deleted_original_rows) {
    if (std::find(deleted_original_rows.begin(), deleted_original_rows.end(), true) == deleted_original_rows.end()) return;
    deleted_ = deleted_original_rows;
    deleted_.resize(kMaxRows, false);
    removed_before_.resize(kMaxRows + 1);
    removed_before_[0] = 0;
    for (uint32_t i = 0; i < kMaxRows; ++i) removed_before_[i + 1] = removed_before_[i] + (deleted_[i] ? 1 : 0);
}

std::optional<uint32_t> RowMap::row(uint32_t old_row) const {
    if (identity() || old_row >= kMaxRows) return old_row;
    if (deleted_[old_row]) return std::nullopt;
    return old_row - removed_before_[old_row];
}

std::optional<std::pair<uint32_t, uint32_t>> RowMap::range(uint32_t first, uint32_t last) const {
    if (identity() || (first == 0 && last >= kMaxRows - 1)) return std::pair{first, last};
    if (first > last) return std::nullopt;
    if (last >= kMaxRows) last = kMaxRows - 1;
    // With rows 2 and 3 deleted, the range 1 to 5 loses 2 - 0 = 2 of its 5 rows and becomes 1 to
    // 3.
    uint32_t lost = removed_before_[last + 1] - removed_before_[first];
    if (lost == last - first + 1) return std::nullopt;
    // The first surviving row of the range lands where the range's first row would have.
    uint32_t new_first = first - removed_before_[first];
    return std::pair{new_first, new_first + (last - first + 1 - lost) - 1};
}

} // namespace xls
