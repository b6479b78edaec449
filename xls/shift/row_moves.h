#pragma once
// Small row arithmetic shared by the record rewriters of row_shift.h.

#include "xls/shift/row_map.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace xls {

// The new row of whatever stands where `old_row` stood: the row itself when it survives, else the
// first surviving row after it (the number of surviving rows before it). For top rows and the
// active cell, which must always name some row.
inline uint32_t row_taking_place(const RowMap& rows, uint32_t old_row) {
    if (auto r = rows.row(old_row)) return *r;
    if (old_row == 0) return 0;
    auto before = rows.range(0, old_row - 1);
    return before ? before->second + 1 : 0;
}

// A row range in either order, moved and shrunk, given back in the order it came; nullopt when
// every row of it went. Rows 0..65535 (a whole column) stay whole.
inline std::optional<std::pair<uint32_t, uint32_t>> moved_rows(const RowMap& rows, uint32_t a, uint32_t b) {
    uint32_t lo = std::min(a, b), hi = std::max(a, b);
    auto r = rows.range(lo, hi);
    if (!r) return std::nullopt;
    if (a <= b) return r;
    return std::pair{r->second, r->first};
}

} // namespace xls
