// Reading and editing the model: cells, columns, and rows deleted in place.

#include "xls/sheet/sheet_model.h"

#include "xls/base/cell_names.h"
#include "xls/biff/xl_string.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace xls {

namespace rt = biff::rt;

// Looks up and changes cells, columns and rows of a parsed sheet while the cell records that were
// read stay as they are. A changed cell goes as a new record into an edit block that its row
// refers to, and lookups try that block before the row's decoded records. Deleting a row shifts
// the table and flags the row's original number, so that current numbers can still be mapped to
// original ones. Writes, replacements and deletions also keep the shared strings' reference count
// in step, which is why checks that may throw run before anything is counted or removed.
constexpr size_t kMaxCellText = 32767;

void SheetModel::bad_address(uint32_t row, uint32_t column) const {
    throw Error(ErrorKind::InvalidArgument, "单元格 " + cell_name(row, column) + " 超出范围（最大为 IV65536）");
}

std::optional<uint16_t> SheetModel::row_format(const SheetRow& r) const {
    if (r.row_record == kNoRowRecord) return std::nullopt;
    // The read took only ROW records that hold these fields.
    const auto d = Fields<biff::min_length(rt::Row)>::of(row_record(r).subspan(biff::kRecordHeader));
    // The format field means something only when this flag is set, so a ROW record without it
    // counts as having no format.
    if (!d || !(d->u16<12>() & kGhostDirty)) return std::nullopt;
    // The XF index is the low 12 bits and the upper four are other flags: 0x100F gives 15.
    return uint16_t(d->u16<14>() & 0x0FFF);
}

std::vector<uint32_t> SheetModel::hidden_rows() const {
    constexpr uint16_t kRowHidden = 0x0020;  // ROW's fDyZero
    std::vector<uint32_t> rows;
    table_.for_each([&](uint32_t row, const SheetRow& r) {
        if (r.row_record == kNoRowRecord) return;
        const auto d = Fields<biff::min_length(rt::Row)>::of(row_record(r).subspan(biff::kRecordHeader));
        if (d && (d->u16<12>() & kRowHidden)) rows.push_back(row);
    });
    return rows;
}

// Only depth 1 counts, so a record inside an embedded chart does not make the sheet look filtered.
bool SheetModel::filters_rows() const {
    for (const std::vector<Rec>* records : {&before_, &stray_, &after_})
        for (const Rec& r : *records)
            if (r.depth == 1 && r.type == rt::FilterMode) return true;
    return false;
}

// Decodes into two slots in turn: a returned row survives the next decode but is overwritten by
// the one after. In cell_of each column holds its record's index plus one, and 0 means no cell.
const SheetModel::DecodedRow& SheetModel::decode_runs(const SheetRow& r) const {
    decoded_last_ ^= 1;
    DecodedRow& d = decoded_[decoded_last_];
    // Clears only as many columns as the slot's previous row used, so width must always reach past
    // the last non-zero entry.
    std::fill_n(d.cell_of.begin(), d.width, uint16_t(0));
    d.cells_at = r.cells_at;
    d.cells_size = r.cells_size;
    const cells::CheckedCells bytes = cell_bytes_;  // a copy the stores below cannot change
    CellRecord* const cells = d.cells.data();
    uint16_t* const cell_of = d.cell_of.data();
    // A row's own records cover a column each at most, in column order (the read saw to it).
    uint32_t count = 0, width = 0;
    for (size_t at = r.cells_at, end = at + r.cells_size; at < end && count < kMaxColumns;) {
        const cells::CellRun run = bytes.run_at(at, end);
        cells[count++] = whole(run);
        // If the row's first record is a MULRK over columns 2 to 4, it becomes cells[0] and
        // cell_of[2] to cell_of[4] all hold 1.
        cell_of[run.first_col] = uint16_t(count);
        for (uint32_t col = run.first_col + 1u; col <= run.last_col; ++col) cell_of[col] = uint16_t(count);
        width = run.last_col;
        at += run.length;
    }
    // Turns the last column into a column count, 4 into 5; a row without cells keeps 0.
    if (count) ++width;
    d.count = uint16_t(count);
    d.width = uint16_t(width);
    return d;
}

// Returns a byte offset into the row's edit block, not an index, or kNoEdit.
uint32_t SheetModel::edit_at(const SheetRow& r, uint32_t column) const {
    if (!r.edited()) return kNoEdit;
    const std::span<const uint8_t> edits = edits_.records(r.edits);
    for (uint32_t e = 0; e < edits.size();) {
        const cells::CellBytes rec = edit_record(edits, e);
        const uint16_t col = rec.first_col();
        if (col == column) return e;
        // Edits stand in column order, so the first higher column ends the search.
        if (col > column) break;
        e += uint32_t(rec.bytes().size());
    }
    return kNoEdit;
}

// An edit hides the record that was read for the same column. The result points into storage that
// later lookups reuse, so use it before looking up another cell. The column indexes cell_of
// directly and must have been checked by the caller.
const CellRecord* SheetModel::cell_record(const SheetRow& r, uint32_t column) const {
    if (const uint32_t e = edit_at(r, column); e != kNoEdit) {
        CellRecord& c = found_edit_;
        c = CellRecord{};
        // This offset counts from the start of the edit buffer, not of the cell bytes; the edited
        // flag tells the two apart.
        c.offset = EditBuffer::records_offset(r.edits) + e;
        c.length = uint32_t(edit_record(edits_.records(r.edits), e).bytes().size());
        c.edited = true;
        c.first_col = c.last_col = uint16_t(column);
        return &c;
    }
    const DecodedRow& d = runs_of(r);
    const uint16_t i = d.cell_of[column];
    return i ? &d.cells[i - 1u] : nullptr;
}

CellValue SheetModel::cell(uint32_t row, uint32_t column) const {
    check_address(row, column);
    const SheetRow* r = table_.find(row);
    if (!r) return CellValue::empty();
    const CellRecord* c = cell_record(*r, column);
    if (!c) return CellValue::empty();
    // The column is passed along because one record may cover several columns, each with its own
    // value.
    return cells::value_of(bytes(*c), uint16_t(column), strings_);
}

bool SheetModel::holds_formula(uint32_t row, uint32_t column) const {
    check_address(row, column);
    const SheetRow* r = table_.find(row);
    const CellRecord* c = r ? cell_record(*r, column) : nullptr;
    return c && bytes(*c).type() == rt::Formula;
}

// Excel's used range counts every cell record, a formatted blank included, and every row whose
// ROW record gives the row a format of its own (fGhostDirty); a row record that only sets a height
// does not count. Column formats do not reach the rows.
std::optional<uint32_t> SheetModel::last_used_row() const {
    const SheetRow* last = table_.last_where([&](const SheetRow& r) { return r.has_cells() || row_format(r); });
    if (!last) return std::nullopt;
    return table_.row_number(*last);
}

void SheetModel::for_each_cell(const std::function<void(uint32_t, uint32_t, const CellValue&)>& fn) const {
    table_.for_each([&](uint32_t row, const SheetRow& r) {
        for_each_piece(r, [&](const CellRecord& c) {
            const cells::CellBytes rec = bytes(c);
            for (uint32_t col = c.first_col; col <= c.last_col; ++col) fn(row, col, cells::value_of(rec, uint16_t(col), strings_));
        });
    });
}

// Walks a remembered cursor from the last row asked for, so nearby requests are cheap. The two
// cursor fields always name the same row, by current and by original number. With original rows 2
// and 3 deleted and the cursor at row 1, asking for row 2 steps over 2 and 3 and returns 4.
uint32_t SheetModel::original_of(uint32_t row) {
    if (deleted_.empty()) {
        cursor_row_ = cursor_original_ = row;
        return row;
    }
    // Deletions pull in rows from beyond the sheet's end; they have no entry in deleted_ and count
    // as alive.
    auto alive = [&](uint32_t o) { return o >= kMaxRows || !deleted_[o]; };
    while (cursor_row_ < row) {
        do ++cursor_original_; while (!alive(cursor_original_));
        ++cursor_row_;
    }
    // As many live original rows lie below the cursor as cursor_row_ says, so stepping back cannot
    // pass zero.
    while (cursor_row_ > row) {
        do --cursor_original_; while (!alive(cursor_original_));
        --cursor_row_;
    }
    return cursor_original_;
}

// Excel will not change one cell of an array formula or a data table alone; neither does this.
void SheetModel::check_replaceable(cells::CellBytes formula) const {
    cells::FormulaLinks links = cells::formula_links(formula);
    uint16_t row = formula.row(), col = formula.first_col();
    uint16_t host_row = row, host_col = col;
    // Such a cell only points to the anchor that holds the real formula, so the block has to be
    // looked up by the anchor's position.
    if (links.uses_table || (links.uses_exp && links.companion == 0)) {
        host_row = links.anchor_row;
        host_col = links.anchor_col;
        // Cells of a shared formula are independent of each other, so one may be replaced alone.
        if (shared_index(host_row, host_col)) return;
    } else if (links.companion != rt::Array && links.companion != rt::Table) {
        return;
    }
    for (const BlockRange& b : blocks_)
        if (b.host_row == host_row && b.host_col == host_col && !b.one_cell())
            throw Error(ErrorKind::Unsupported, "工作表“" + name_ + "”的 " + cell_name(row, col) +
                                                    " 属于数组公式或模拟运算表，不能只更改其中一部分");
}

void SheetModel::release(cells::CellBytes rec) {
    if (rec.type() == rt::LabelSst) strings_.count_reference(-1);
}

template <class Put>
void SheetModel::replace_cell(uint32_t row, uint32_t column, Put&& put) {
    check_address(row, column);
    SheetRow* existing = table_.find(row);
    // A row that is new to the table still needs its original number, which differs from row once
    // something above it was deleted.
    SheetRow& r = existing ? *existing : table_.find_or_insert(row, original_of(row));
    const uint16_t col = uint16_t(column);
    new_record_.clear();
    if (const CellRecord* old = cell_record(r, column)) {
        // A cell of a run keeps its format; the run is cut around it when written.
        const cells::CellBytes rec = bytes(*old);
        if (rec.type() == rt::Formula) check_replaceable(rec);
        // Runs before the release, so if put throws, the old string keeps its count.
        put(new_record_, cells::xf_of(rec, col));
        // rec may view the edit buffer, so it is finished with before edits_.put changes that
        // buffer.
        release(rec);
    } else {
        uint16_t xf = cells::kDefaultXf;
        // An empty cell takes the row's format first, then the column's, then the default.
        if (auto f = row_format(r)) xf = *f;
        else if (auto c = columns_.xf(col)) xf = *c;
        put(new_record_, xf);
    }
    r.edits = edits_.put(r.edits, new_record_, col);
    cells_modified_ = true;
}

void SheetModel::set_number(uint32_t row, uint32_t column, double value) {
    if (!std::isfinite(value))
        throw Error(ErrorKind::InvalidArgument, "单元格 " + cell_name(row, column) + "：数值无效（非有限数）");
    replace_cell(row, column, [&](Bytes& out, uint16_t xf) { cells::put_number(out, uint16_t(row), uint16_t(column), xf, value); });
}

// The limit counts UTF-16 units, so a character outside the basic plane uses two.
void SheetModel::set_text(uint32_t row, uint32_t column, std::string_view utf8) {
    // Excel holds at most 32767 characters in a cell; the shared strings take what fits.
    if (utf16_length(utf8) > kMaxCellText)
        throw Error(ErrorKind::InvalidArgument, "单元格 " + cell_name(row, column) + "：文本超过 Excel 单元格的上限 32767 个字符");
    replace_cell(row, column, [&](Bytes& out, uint16_t xf) {
        // The string is added inside the callback, so an edit refused by the address or array
        // check adds nothing.
        cells::put_label_sst(out, uint16_t(row), uint16_t(column), xf, strings_.add(utf8));
    });
    // Counted only once the cell is stored. Replacing text with text releases one reference and
    // adds one here, leaving the total unchanged.
    strings_.count_reference(1);
}

void SheetModel::hide_column(uint32_t column) {
    check_address(0, column);
    if (columns_.hide(uint16_t(column), default_width_)) columns_modified_ = true;
}

bool SheetModel::column_hidden(uint32_t column) const {
    check_address(0, column);
    return columns_.hidden(uint16_t(column));
}

std::vector<OutsideRecord> SheetModel::outside_records() const {
    std::vector<OutsideRecord> out;
    out.reserve(before_.size() + stray_.size() + after_.size());
    for (const auto* list : {&before_, &stray_, &after_})
        for (const Rec& r : *list) {
            // Rec lengths include the record header, while a biff::Record's length covers the data
            // alone.
            const uint16_t length = uint16_t(r.length - biff::kRecordHeader);
            out.push_back({biff::Record{r.offset, r.type, length, src_.subspan(r.offset + biff::kRecordHeader, length)}, r.depth});
        }
    return out;
}

// What can be told before a deletion, so that a refused one leaves the sheet as it was. What only
// the save can tell (a formula that cannot be parsed, a drawing that cannot be walked) fails there.
void SheetModel::check_deletable(uint32_t original_row) const {
    auto refuse = [&](const std::string& why) {
        throw Error(ErrorKind::Unsupported, "工作表“" + name_ + "”不能删除第 " + std::to_string(original_row + 1) + " 行：" + why);
    };
    if (unshiftable_) refuse(*unshiftable_);
    // A row from beyond the original end was in no block that was read.
    if (original_row >= kMaxRows) return;
    // A block over rows 4 to 6 refuses each of the three; a block within one row goes away with
    // it.
    for (const BlockRange& b : blocks_)
        if (b.first_row <= original_row && original_row <= b.last_row && b.first_row != b.last_row)
            refuse("该行只是数组公式或模拟运算表的一部分（第 " + std::to_string(b.first_row + 1) + " 至 " +
                   std::to_string(b.last_row + 1) + " 行），不能只删除其中一部分");
}

void SheetModel::delete_row(uint32_t row) {
    check_address(row, 0);
    // This also puts the cursor on the row, which the cursor step at the end relies on.
    uint32_t original = original_of(row);
    check_deletable(original);
    if (deleted_.empty() && original < kMaxRows) rehearse_deletion(original);
    if (const SheetRow* r = table_.find(row)) {
        // Only a LABELSST gives something back: one cell, the row's own unless an edit replaced it.
        auto own = [&](size_t at, size_t length, uint16_t col) {
            const cells::CellBytes rec = cell_bytes_.cell(at, length);
            // A string hidden by an edit was already released when the edit replaced it; releasing
            // it again would count it down twice.
            if (rec.type() == rt::LabelSst && edit_at(*r, col) == kNoEdit) release(rec);
        };
        // Uses the row's decoded records if they are at hand, else walks its bytes.
        if (const DecodedRow* d = decoded(*r)) {
            for (uint16_t i = 0; i < d->count; ++i) own(d->cells[i].offset, d->cells[i].length, d->cells[i].first_col);
        } else {
            for (size_t at = r->cells_at, end = at + r->cells_size; at < end;) {
                const cells::CellRun run = cell_bytes_.run_at(at, end);
                own(at, run.length, run.first_col);
                at += run.length;
            }
        }
        if (r->edited()) {
            const std::span<const uint8_t> edits = edits_.records(r->edits);
            for (size_t e = 0; e < edits.size();) {
                const cells::CellBytes rec = edit_record(edits, e);
                release(rec);
                e += rec.bytes().size();
            }
            // The block is freed only after the loop, which reads from it.
            edits_.free_block(r->edits);
        }
    }
    // Must follow all use of r, which points into the table being shifted.
    table_.erase_and_shift(row);
    if (deleted_.empty()) deleted_.assign(kMaxRows, false);
    if (original < kMaxRows) {
        deleted_[original] = true;
        // Stays one past the highest deleted original row: deleting 9 and then 4 leaves it at 10.
        deleted_end_ = std::max(deleted_end_, original + 1);
        row_map_.reset();
    }
    // The cursor's row now holds what was the next original row.
    do ++cursor_original_; while (cursor_original_ < kMaxRows && deleted_[cursor_original_]);
    cells_modified_ = true;
}

} // namespace xls
