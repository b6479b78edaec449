#pragma once
// The rows of a worksheet's cell table, kept so that deleting a row costs O(1) amortised when the
// deletions stay at one place or move forward: the rows stand in a gap buffer whose gap follows
// the place of the last edit. Rows before the gap store their row number; rows after it store
// their number plus `shift_`, so moving every row below a deletion up by one is `++shift_`.
//
// A row names its cell records by one byte range (in the parsed substream, or in the table's own
// buffer when the sheet did not store them row by row) and, once edited, a block of the edit
// buffer with the records that replace or add cells.

#include "xls/base/byte_writer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace xls {

// One cell record run (a record with the ones it owns: FORMULA with its STRING, SHRFMLA, ARRAY,
// TABLE; any CONTINUE), or the columns of a MULRK or MULBLANK that still stand: in the row's range,
// or in the edit buffer.
struct CellRecord {
    uint32_t offset = 0;
    uint32_t length = 0;       // bytes of the whole run, headers included
    uint16_t first_col = 0;
    uint16_t last_col = 0;     // beyond first_col only for MULRK and MULBLANK
    bool edited = false;       // bytes in the edit buffer
    bool cut = false;          // only [first_col, last_col] of the record's columns stand
};

constexpr uint32_t kNoRowRecord = UINT32_MAX;
constexpr uint32_t kNoEdits = UINT32_MAX;

struct SheetRow {
    uint32_t key = 0;          // row number, offset by the gap (see CellTable)
    uint32_t original = 0;     // row number before any deletion; a new row gets the one that was there
    uint32_t row_record = kNoRowRecord;  // offset of its ROW record in the parsed substream
    uint32_t cells_at = 0;     // its cell records, one after another
    uint32_t cells_size = 0;
    uint32_t edits = kNoEdits; // its block in the edit buffer
    bool edited() const { return edits != kNoEdits; }
    // Edits replace or add cells, never take one away.
    bool has_cells() const { return cells_size > 0 || edited(); }
};
static_assert(sizeof(SheetRow) == 24, "a row of a 65,536-row sheet in 24 bytes");

// Records that edits made. Each edited row keeps its new records, one cell each, in column order
// in one block; blocks stand in chunks that never move, so growing copies nothing already there,
// and a block given back is used again.
class EditBuffer {
public:
    static constexpr uint32_t kNone = kNoEdits;

    // The records of a block.
    std::span<const uint8_t> records(uint32_t block) const {
        const uint8_t* b = at(block);
        return {b + kHeader, get_u16(b)};
    }
    // Offset of the first byte of records(block).
    static uint32_t records_offset(uint32_t block) { return block + kHeader; }
    std::span<const uint8_t> bytes(uint32_t offset, uint32_t length) const { return {at(offset), length}; }

    // Puts `rec` (one cell, at `column`) into the block (kNone: a new one) in column order, over
    // the record of that column if there is one; returns the block, which may have moved.
    uint32_t put(uint32_t block, std::span<const uint8_t> rec, uint16_t column);
    void free_block(uint32_t block);

private:
    static constexpr uint32_t kHeader = 4;  // u16 bytes used, u16 log2 of the block's size
    static constexpr uint32_t kChunkBits = 16;
    static constexpr uint32_t kSmallestBits = 6, kLargestBits = 15;

    const uint8_t* at(uint32_t offset) const { return chunks_[offset >> kChunkBits].get() + (offset & ((1u << kChunkBits) - 1)); }
    uint8_t* at(uint32_t offset) { return chunks_[offset >> kChunkBits].get() + (offset & ((1u << kChunkBits) - 1)); }
    uint32_t allocate(uint32_t size_bits);

    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    uint32_t used_ = 1u << kChunkBits;  // in the last chunk
    std::array<std::vector<uint32_t>, kLargestBits - kSmallestBits + 1> free_;
};

class CellTable {
public:
    // `rows` in row order. `cells` holds the rows' cell records when the sheet's own did not
    // stand row by row; empty when the rows' ranges are in the parsed substream.
    void assign(std::vector<SheetRow> rows, Bytes cells);
    std::span<const uint8_t> own_cells() const { return own_cells_; }

    // Not safe to call from two threads at once: it keeps hints of where it last found rows.
    SheetRow* find(uint32_t row) { return const_cast<SheetRow*>(std::as_const(*this).find(row)); }
    const SheetRow* find(uint32_t row) const {
        // The merge reads a row and the next one by turns, a dozen cells each between deletions.
        for (const Found& f : found_)
            if (f.row == row) return &rows_[f.index];
        const SheetRow* r = find_near(row);
        if (r) {
            found_[found_next_] = Found{row, size_t(r - rows_.data())};
            found_next_ ^= 1;
        }
        return r;
    }
    // The row, made empty with `original` when it has no entry yet.
    SheetRow& find_or_insert(uint32_t row, uint32_t original);
    // Removes the row's entry, if any, and moves every later row up by one.
    void erase_and_shift(uint32_t row);

    size_t row_count() const { return rows_.size() - (gap_end_ - gap_begin_); }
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
    const SheetRow* find_near(uint32_t row) const {
        // Else the last row found by search and its neighbours.
        for (size_t i : {last_found_, last_found_ - 1, last_found_ + 1}) {
            if (i < rows_.size() && (i < gap_begin_ || i >= gap_end_) && row_number(rows_[i]) == row) return &rows_[last_found_ = i];
        }
        return find_elsewhere(row);
    }
    const SheetRow* find_elsewhere(uint32_t row) const;
    // Rows move and renumber only here; what find() remembers goes with them.
    void forget_found() const { found_ = {}; }
    bool is_after_gap(const SheetRow& r) const { return &r >= rows_.data() + gap_end_; }
    // Puts the gap where rows before it are numbered below `row` and rows after it from `row` on.
    void move_gap_to(uint32_t row);
    void grow_gap();

    std::vector<SheetRow> rows_;
    size_t gap_begin_ = 0, gap_end_ = 0;
    uint32_t shift_ = 0;
    Bytes own_cells_;
    mutable size_t last_found_ = 0;  // a hint only: checked before use, so moves cannot make it wrong
    struct Found {
        uint32_t row = UINT32_MAX;  // none
        size_t index = 0;
    };
    mutable std::array<Found, 2> found_;  // the last two rows found, until rows move
    mutable size_t found_next_ = 0;
};

} // namespace xls
