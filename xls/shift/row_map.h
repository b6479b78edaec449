#pragma once
// Where each row of a sheet went after a batch of row deletions. Edits are recorded as a set of
// deleted rows (in the sheet's original numbering) and applied to every row-anchored structure once,
// at save, so that a deletion costs O(1) however many structures the sheet has.

#include "xls/base/cell_value.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <utility>
#include <vector>

namespace xls {

class RowMap {
public:
    RowMap() = default;  // identity
    explicit RowMap(const std::vector<bool>& deleted_original_rows);
    // The same, when every deleted row is known to lie below `end`: spares the scan for the last.
    RowMap(const std::vector<bool>& deleted_original_rows, size_t end);

    bool identity() const { return !rows_; }

    // New row of an original row; nullopt when that row was deleted. Inline: every reference of
    // every formula asks.
    std::optional<uint32_t> row(uint32_t old_row) const {
        if (identity() || old_row >= kMaxRows) return old_row;
        if (old_row < rows_->deleted.size() && rows_->deleted[old_row]) return std::nullopt;
        return old_row - removed_below(old_row);
    }

    // A range of original rows [first, last] after the deletions: shrunk by the rows it lost,
    // nullopt when it lost all of them. A range over all rows (a whole column) stays whole.
    std::optional<std::pair<uint32_t, uint32_t>> range(uint32_t first, uint32_t last) const;

private:
    uint32_t removed_below(uint32_t row) const {
        return row < removed_before_.size() ? removed_before_[row] : removed_before_.back();
    }

    // Shared by copies: a save hands the same map to every structure that follows the rows.
    struct Rows {
        std::vector<bool> deleted;             // up to the last deleted row
        std::vector<uint32_t> removed_before;  // deleted rows below index i (exclusive), one more entry
    };
    std::shared_ptr<const Rows> rows_;
    std::span<const uint32_t> removed_before_;
};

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
