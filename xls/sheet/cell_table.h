#pragma once
// The rows of a worksheet's cell table, kept so that deleting a row costs O(1) amortised when the
// deletions stay at one place or move forward: the rows stand in a gap buffer whose gap follows
// the place of the last edit. Rows before the gap store their row number; rows after it store
// their number plus `shift_`, so moving every row below a deletion up by one is `++shift_`.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace xls {

// One cell record (or a record run: FORMULA with its STRING, SHRFMLA, ARRAY, TABLE) in place:
// in the parsed substream, or in the model's buffer of records that edits made.
struct CellRecord {
    uint32_t offset = 0;
    uint32_t length : 31 = 0;  // bytes, headers included
    uint32_t edited : 1 = 0;   // bytes in the edit buffer
    uint16_t first_col = 0;
    uint16_t last_col = 0;     // beyond first_col only for MULRK and MULBLANK
};

constexpr uint32_t kNoRowRecord = UINT32_MAX;

struct SheetRow {
    uint32_t key = 0;          // row number, offset by the gap (see CellTable)
    uint32_t original = 0;     // row number before any deletion; a new row gets the one that was there
    uint32_t row_record = kNoRowRecord;  // offset of its ROW record in the parsed substream
    uint32_t first = 0;        // its cells in the table's shared array ...
    uint32_t count = 0;
    bool own = false;          // ... or, once edited, in `cells`
    bool cells_changed = false;
    std::vector<CellRecord> cells;
};

class CellTable {
public:
    // `rows` in row order, each with its slice of `cells`.
    void assign(std::vector<SheetRow> rows, std::vector<CellRecord> cells);

    // Not safe to call from two threads at once: it keeps a hint of where it last found a row.
    SheetRow* find(uint32_t row) { return const_cast<SheetRow*>(std::as_const(*this).find(row)); }
    const SheetRow* find(uint32_t row) const {
        // The merge reads a row and the next one by turns: try the last row found and its neighbours.
        for (size_t i : {last_found_, last_found_ - 1, last_found_ + 1}) {
            if (i < rows_.size() && (i < gap_begin_ || i >= gap_end_) && row_number(rows_[i]) == row) return &rows_[last_found_ = i];
        }
        return find_elsewhere(row);
    }
    // The row, made empty with `original` when it has no entry yet.
    SheetRow& find_or_insert(uint32_t row, uint32_t original);
    // Removes the row's entry, if any, and moves every later row up by one.
    void erase_and_shift(uint32_t row);

    std::span<const CellRecord> cells(const SheetRow& r) const {
        return r.own ? std::span<const CellRecord>(r.cells) : std::span<const CellRecord>(shared_).subspan(r.first, r.count);
    }
    // The row's cells as its own vector, to edit.
    std::vector<CellRecord>& own_cells(SheetRow& r);

    uint32_t row_number(const SheetRow& r) const { return is_after_gap(r) ? r.key - shift_ : r.key; }

    // Rows in order: fn(row number, row).
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (size_t i = 0; i < gap_begin_; ++i) fn(rows_[i].key, rows_[i]);
        for (size_t i = gap_end_; i < rows_.size(); ++i) fn(rows_[i].key - shift_, rows_[i]);
    }
    // The last row in order that satisfies pred, or nullptr.
    template <class Pred>
    const SheetRow* last_where(Pred&& pred) const {
        for (size_t i = rows_.size(); i > gap_end_; --i)
            if (pred(rows_[i - 1])) return &rows_[i - 1];
        for (size_t i = gap_begin_; i > 0; --i)
            if (pred(rows_[i - 1])) return &rows_[i - 1];
        return nullptr;
    }

private:
    const SheetRow* find_elsewhere(uint32_t row) const;
    bool is_after_gap(const SheetRow& r) const { return &r >= rows_.data() + gap_end_; }
    // Puts the gap where rows before it are numbered below `row` and rows after it from `row` on.
    void move_gap_to(uint32_t row);
    void grow_gap();

    std::vector<SheetRow> rows_;
    size_t gap_begin_ = 0, gap_end_ = 0;
    uint32_t shift_ = 0;
    std::vector<CellRecord> shared_;
    mutable size_t last_found_ = 0;  // a hint only: checked before use, so moves cannot make it wrong
};

} // namespace xls
