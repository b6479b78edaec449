#include "xls/shift/row_map.h"

#include <algorithm>

namespace xls {

RowMap::RowMap(const std::vector<bool>& deleted_original_rows) : RowMap(deleted_original_rows, deleted_original_rows.size()) {}

RowMap::RowMap(const std::vector<bool>& deleted_original_rows, size_t end) {
    // Kept up to the last deleted row only: below it every row moves by the same count.
    end = std::min<size_t>({end, deleted_original_rows.size(), kMaxRows});
    while (end > 0 && !deleted_original_rows[end - 1]) --end;
    if (end == 0) return;
    auto rows = std::make_shared<Rows>();
    rows->deleted.assign(deleted_original_rows.begin(), deleted_original_rows.begin() + ptrdiff_t(end));
    rows->removed_before.resize(end + 1);
    rows->removed_before[0] = 0;
    for (size_t i = 0; i < end; ++i) rows->removed_before[i + 1] = rows->removed_before[i] + (rows->deleted[i] ? 1 : 0);
    removed_before_ = rows->removed_before;
    rows_ = std::move(rows);
}

std::optional<std::pair<uint32_t, uint32_t>> RowMap::range(uint32_t first, uint32_t last) const {
    if (identity() || (first == 0 && last >= kMaxRows - 1)) return std::pair{first, last};
    if (first > last) return std::nullopt;
    if (last >= kMaxRows) last = kMaxRows - 1;
    uint32_t lost = removed_below(last + 1) - removed_below(first);
    if (lost == last - first + 1) return std::nullopt;
    // The first surviving row of the range lands where the range's first row would have.
    uint32_t new_first = first - removed_below(first);
    return std::pair{new_first, new_first + (last - first + 1 - lost) - 1};
}

} // namespace xls
