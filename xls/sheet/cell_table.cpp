#include "xls/sheet/cell_table.h"

#include <algorithm>
#include <utility>

namespace xls {

void CellTable::assign(std::vector<SheetRow> rows, std::vector<CellRecord> cells) {
    rows_ = std::move(rows);
    shared_ = std::move(cells);
    gap_begin_ = gap_end_ = rows_.size();
    shift_ = 0;
}

const SheetRow* CellTable::find_elsewhere(uint32_t row) const {
    // After a deletion the next read is of the row that moved up to the gap.
    if (gap_end_ < rows_.size() && row_number(rows_[gap_end_]) == row) return &rows_[last_found_ = gap_end_];
    const SheetRow* found = nullptr;
    auto before_end = rows_.begin() + ptrdiff_t(gap_begin_);
    if (gap_begin_ > 0 && rows_[gap_begin_ - 1].key >= row) {
        auto it = std::lower_bound(rows_.begin(), before_end, row, [](const SheetRow& r, uint32_t v) { return r.key < v; });
        if (it != before_end && it->key == row) found = &*it;
    } else {
        uint64_t key = uint64_t(row) + shift_;
        auto after_begin = rows_.begin() + ptrdiff_t(gap_end_);
        auto it = std::lower_bound(after_begin, rows_.end(), key, [](const SheetRow& r, uint64_t v) { return r.key < v; });
        if (it != rows_.end() && it->key == key) found = &*it;
    }
    if (found) last_found_ = size_t(found - rows_.data());
    return found;
}

void CellTable::move_gap_to(uint32_t row) {
    while (gap_begin_ > 0 && rows_[gap_begin_ - 1].key >= row) {
        SheetRow& from = rows_[--gap_begin_];
        SheetRow& to = rows_[--gap_end_];
        if (&from != &to) to = std::move(from);
        to.key += shift_;
    }
    while (gap_end_ < rows_.size() && rows_[gap_end_].key - shift_ < row) {
        SheetRow& from = rows_[gap_end_++];
        SheetRow& to = rows_[gap_begin_++];
        uint32_t key = from.key - shift_;
        if (&from != &to) to = std::move(from);
        to.key = key;
    }
}

void CellTable::grow_gap() {
    size_t extra = std::max<size_t>(16, rows_.size() / 2);
    std::vector<SheetRow> grown(rows_.size() + extra);
    for (size_t i = 0; i < gap_begin_; ++i) grown[i] = std::move(rows_[i]);
    for (size_t i = gap_end_; i < rows_.size(); ++i) grown[i + extra] = std::move(rows_[i]);
    gap_end_ += extra;
    rows_ = std::move(grown);
}

SheetRow& CellTable::find_or_insert(uint32_t row, uint32_t original) {
    if (SheetRow* r = find(row)) return *r;
    move_gap_to(row);
    if (gap_begin_ == gap_end_) grow_gap();
    SheetRow& r = rows_[gap_begin_++];
    r = SheetRow{};
    r.key = row;
    r.original = original;
    r.own = true;
    return r;
}

void CellTable::erase_and_shift(uint32_t row) {
    move_gap_to(row);
    if (gap_end_ < rows_.size() && rows_[gap_end_].key - shift_ == row) rows_[gap_end_++] = SheetRow{};
    ++shift_;
}

std::vector<CellRecord>& CellTable::own_cells(SheetRow& r) {
    if (!r.own) {
        auto s = std::span<const CellRecord>(shared_).subspan(r.first, r.count);
        // Room for the pieces that a few edits split off a run: no second, larger copy per row.
        r.cells.reserve(s.size() + 8);
        r.cells.assign(s.begin(), s.end());
        r.own = true;
    }
    return r.cells;
}

} // namespace xls
