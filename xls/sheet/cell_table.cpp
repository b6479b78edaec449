/*
 * Stores a sheet's rows and the cell records that edits add to them. CellTable finds, inserts and
 * deletes rows by number around a gap in one sorted array, while EditBuffer keeps an edited row's
 * records in a block whose size is a power of two. Inserting and deleting first bring the gap to
 * the row, which drops the remembered lookups, and only then change the array or `shift_`.
 */
#include "xls/sheet/cell_table.h"

#include "xls/base/error.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace xls {

uint32_t EditBuffer::allocate(uint32_t size_bits) {
    std::vector<uint32_t>& free = free_[size_bits - kSmallestBits];
    uint32_t block;
    if (!free.empty()) {
        block = free.back();
        free.pop_back();
    } else {
        const uint32_t size = 1u << size_bits;
        // A block never straddles two chunks: the rest of the current chunk is given up when it is
        // too small. `used_` starts as a full chunk, so the first call comes through here too.
        if (used_ + size > (1u << kChunkBits)) {
            // The chunk count stops one short of the 32-bit range, so no block's offset can equal
            // kNone.
            if (chunks_.size() >= (size_t(1) << (32 - kChunkBits)) - 1) throw Error(ErrorKind::OutOfMemory, "编辑过多，内存不足");
            // Not zeroed: a block is read only as far as its records were written.
            chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(1u << kChunkBits));
            used_ = 0;
        }
        block = uint32_t((chunks_.size() - 1) << kChunkBits) + used_;
        used_ += size;
    }
    set_u16(at(block), 0);
    set_u16(at(block) + 2, uint16_t(size_bits));
    return block;
}

void EditBuffer::free_block(uint32_t block) {
    // The size in the header outlasts the block's use and picks the list where allocate() looks
    // for that size.
    free_[get_u16(at(block) + 2) - kSmallestBits].push_back(block);
}

uint32_t EditBuffer::put(uint32_t block, std::span<const uint8_t> rec, uint16_t column) {
    if (block == kNone) block = allocate(kSmallestBits);
    uint8_t* b = at(block);
    const size_t used = get_u16(b);
    uint8_t* first = b + kHeader;
    // Where the column's record stands, or where it goes.
    size_t from = 0;
    while (from < used && get_u16(first + from + 6) < column) from += kHeader + get_u16(first + from + 2);
    // `from` to `to` is the span to replace; it stays empty when the column has no record yet,
    // which makes this an insertion.
    size_t to = from;
    if (to < used && get_u16(first + to + 6) == column) to += kHeader + get_u16(first + to + 2);
    if (to - from == rec.size()) {
        std::memcpy(first + from, rec.data(), rec.size());
        return block;
    }
    const size_t now = used - (to - from) + rec.size();
    uint32_t size_bits = get_u16(b + 2);
    // The block's header counts too: with 18-byte records a 64-byte block holds three (58 bytes),
    // and a fourth (76) takes the row to a 128-byte block.
    if (kHeader + now <= (1u << size_bits)) {
        // The tail moves first, since a longer record would otherwise overwrite its start.
        std::memmove(first + from + rec.size(), first + to, used - to);
        std::memcpy(first + from, rec.data(), rec.size());
        set_u16(b, uint16_t(now));
        return block;
    }
    while (kHeader + now > (1u << size_bits)) ++size_bits;
    if (size_bits > kLargestBits) throw Error(ErrorKind::Internal, "内部错误：一行的编辑记录过多");
    const uint32_t grown = allocate(size_bits);
    b = at(block);  // chunks do not move, but keep to what allocate() promises
    first = b + kHeader;
    uint8_t* g = at(grown) + kHeader;
    std::memcpy(g, first, from);
    std::memcpy(g + from, rec.data(), rec.size());
    std::memcpy(g + from + rec.size(), first + to, used - to);
    set_u16(at(grown), uint16_t(now));
    free_block(block);
    return grown;
}

void CellTable::assign(std::vector<SheetRow> rows, Bytes cells) {
    forget_found();
    rows_ = std::move(rows);
    own_cells_ = std::move(cells);
    // With an empty gap at the end every row stands before it, where keys are plain row numbers.
    gap_begin_ = gap_end_ = rows_.size();
    shift_ = 0;
}

const SheetRow* CellTable::find_elsewhere(uint32_t row) const {
    // After a deletion the next read is of the row that moved up to the gap.
    if (gap_end_ < rows_.size() && row_number(rows_[gap_end_]) == row) return &rows_[last_found_ = gap_end_];
    const SheetRow* found = nullptr;
    auto before_end = rows_.begin() + ptrdiff_t(gap_begin_);
    // Row numbers ascend across the gap, so the last row before it tells which side to search.
    if (gap_begin_ > 0 && rows_[gap_begin_ - 1].key >= row) {
        auto it = std::lower_bound(rows_.begin(), before_end, row, [](const SheetRow& r, uint32_t v) { return r.key < v; });
        if (it != before_end && it->key == row) found = &*it;
    } else {
        // Widened to 64 bits so that the sum cannot wrap. With `shift_` at 3, row 10 is stored
        // after the gap as key 13.
        uint64_t key = uint64_t(row) + shift_;
        auto after_begin = rows_.begin() + ptrdiff_t(gap_end_);
        auto it = std::lower_bound(after_begin, rows_.end(), key, [](const SheetRow& r, uint64_t v) { return r.key < v; });
        if (it != rows_.end() && it->key == key) found = &*it;
    }
    if (found) last_found_ = size_t(found - rows_.data());
    return found;
}

// Moves only the rows between the gap's old and new place, converting each key as it crosses so
// that the row number stays the same. When the gap is empty, source and target are one slot and
// just the key changes.
void CellTable::move_gap_to(uint32_t row) {
    forget_found();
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
    forget_found();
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
    // The slot may still hold what a moved row left behind.
    r = SheetRow{};
    r.key = row;
    r.original = original;
    return r;
}

void CellTable::erase_and_shift(uint32_t row) {
    move_gap_to(row);  // forgets what was found: the rows after the gap are numbered anew
    if (gap_end_ < rows_.size() && rows_[gap_end_].key - shift_ == row) rows_[gap_end_++] = SheetRow{};
    // Done even when the row had no entry, since later rows move up all the same: with `shift_` at
    // 0, deleting row 5 makes key 6 read as row 5.
    ++shift_;
}

} // namespace xls
