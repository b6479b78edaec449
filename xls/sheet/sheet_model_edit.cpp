// Reading and editing the model: cells, columns, and rows deleted in place.

#include "xls/sheet/sheet_model.h"

#include "xls/biff/xl_string.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace xls {

namespace rt = biff::rt;

constexpr size_t kMaxCellText = 32767;

void SheetModel::bad_address(uint32_t row, uint32_t column) const {
    throw Error(ErrorKind::InvalidArgument, "单元格地址超出范围: 行 " + std::to_string(row + 1) + ", 列 " + std::to_string(column + 1));
}

std::optional<uint16_t> SheetModel::row_format(const SheetRow& r) const {
    if (r.row_record == kNoRowRecord) return std::nullopt;
    const uint8_t* d = src_.data() + r.row_record + biff::kRecordHeader;
    if (!(get_u16(d + 12) & kGhostDirty)) return std::nullopt;
    return uint16_t(get_u16(d + 14) & 0x0FFF);
}

const CellRecord* SheetModel::covering(std::span<const CellRecord> cells, uint32_t column) {
    auto it = std::upper_bound(cells.begin(), cells.end(), column, [](uint32_t c, const CellRecord& r) { return c < r.first_col; });
    if (it == cells.begin()) return nullptr;
    --it;
    return it->last_col >= column ? &*it : nullptr;
}

CellValue SheetModel::cell(uint32_t row, uint32_t column) const {
    check_address(row, column);
    const SheetRow* r = table_.find(row);
    if (!r) return CellValue::empty();
    const CellRecord* c = covering(table_.cells(*r), column);
    if (!c) return CellValue::empty();
    return cells::value_of(bytes(*c), uint16_t(column), strings_);
}

bool SheetModel::holds_formula(uint32_t row, uint32_t column) const {
    check_address(row, column);
    const SheetRow* r = table_.find(row);
    const CellRecord* c = r ? covering(table_.cells(*r), column) : nullptr;
    return c && cells::record_type(bytes(*c)) == rt::Formula;
}

// Excel's used range counts every cell record, a formatted blank included, and every row whose
// ROW record gives the row a format of its own (fGhostDirty); a row record that only sets a height
// does not count. Column formats do not reach the rows.
std::optional<uint32_t> SheetModel::last_used_row() const {
    const SheetRow* last = table_.last_where([&](const SheetRow& r) { return !table_.cells(r).empty() || row_format(r); });
    if (!last) return std::nullopt;
    return table_.row_number(*last);
}

void SheetModel::for_each_cell(const std::function<void(uint32_t, uint32_t, const CellValue&)>& fn) const {
    table_.for_each([&](uint32_t row, const SheetRow& r) {
        for (const CellRecord& c : table_.cells(r)) {
            auto rec = bytes(c);
            for (uint32_t col = c.first_col; col <= c.last_col; ++col) fn(row, col, cells::value_of(rec, uint16_t(col), strings_));
        }
    });
}

uint32_t SheetModel::original_of(uint32_t row) {
    if (deleted_.empty()) {
        cursor_row_ = cursor_original_ = row;
        return row;
    }
    auto alive = [&](uint32_t o) { return o >= kMaxRows || !deleted_[o]; };
    while (cursor_row_ < row) {
        do ++cursor_original_; while (!alive(cursor_original_));
        ++cursor_row_;
    }
    while (cursor_row_ > row) {
        do --cursor_original_; while (!alive(cursor_original_));
        --cursor_row_;
    }
    return cursor_original_;
}

// Excel will not change one cell of an array formula or a data table alone; neither does this.
void SheetModel::check_replaceable(std::span<const uint8_t> formula) const {
    cells::FormulaLinks links = cells::formula_links(formula);
    uint16_t row = get_u16(formula.data() + biff::kRecordHeader), col = get_u16(formula.data() + biff::kRecordHeader + 2);
    uint16_t host_row = row, host_col = col;
    if (links.uses_table || (links.uses_exp && links.companion == 0)) {
        host_row = links.anchor_row;
        host_col = links.anchor_col;
        if (shared_index(host_row, host_col)) return;
    } else if (links.companion != rt::Array && links.companion != rt::Table) {
        return;
    }
    for (const BlockRange& b : blocks_)
        if (b.host_row == host_row && b.host_col == host_col && !b.one_cell())
            throw Error(ErrorKind::Unsupported, "工作表“" + name_ + "”的第 " + std::to_string(row + 1) + " 行第 " + std::to_string(col + 1) +
                                                    " 列属于数组公式或模拟运算表，不能只更改其中一部分");
}

void SheetModel::release(std::span<const uint8_t> rec) {
    if (cells::record_type(rec) == rt::LabelSst) strings_.count_reference(-1);
}

template <class Put>
void SheetModel::replace_cell(uint32_t row, uint32_t column, Put&& put) {
    check_address(row, column);
    SheetRow* existing = table_.find(row);
    SheetRow& r = existing ? *existing : table_.find_or_insert(row, original_of(row));
    std::vector<CellRecord>& cells = table_.own_cells(r);
    auto it = std::upper_bound(cells.begin(), cells.end(), column, [](uint32_t c, const CellRecord& x) { return c < x.first_col; });
    uint16_t col = uint16_t(column);
    // Room for edits of a good part of the sheet at once: growing by doubling would copy the
    // buffer again and again, each time onto fresh pages. Untouched room costs no memory.
    if (edits_.capacity() == 0) edits_.reserve(src_.size() / 2 + 4096);
    auto add = [&](auto&& append) {
        CellRecord c;
        c.offset = uint32_t(edits_.size());
        append(edits_);
        c.length = uint32_t(edits_.size() - c.offset) & 0x7FFFFFFF;
        c.edited = 1;
        return c;
    };

    if (it != cells.begin() && std::prev(it)->last_col >= column) {
        const size_t at = size_t(std::prev(it) - cells.begin());
        const CellRecord old = cells[at];
        // The edit buffer may move while appending; the parsed substream does not. A cell edited
        // before is most often one number, copied without an allocation.
        std::array<uint8_t, 64> small_copy;
        Bytes edited_copy;
        std::span<const uint8_t> rec = bytes(old);
        if (old.edited && rec.size() <= small_copy.size()) {
            std::copy(rec.begin(), rec.end(), small_copy.begin());
            rec = std::span<const uint8_t>(small_copy.data(), rec.size());
        } else if (old.edited) {
            edited_copy.assign(rec.begin(), rec.end());
            rec = edited_copy;
        }
        if (cells::record_type(rec) == rt::Formula) check_replaceable(rec);
        uint16_t xf = cells::xf_of(rec, col);
        CellRecord parts[3];
        size_t count = 0;
        if (old.first_col < col) {
            CellRecord left = add([&](Bytes& out) { cells::put_multi_part(out, rec, old.first_col, uint16_t(col - 1)); });
            left.first_col = old.first_col;
            left.last_col = uint16_t(col - 1);
            parts[count++] = left;
        }
        CellRecord mid = add([&](Bytes& out) { put(out, xf); });
        mid.first_col = mid.last_col = col;
        parts[count++] = mid;
        if (col < old.last_col) {
            CellRecord right = add([&](Bytes& out) { cells::put_multi_part(out, rec, uint16_t(col + 1), old.last_col); });
            right.first_col = uint16_t(col + 1);
            right.last_col = old.last_col;
            parts[count++] = right;
        }
        release(rec);
        cells[at] = parts[0];
        cells.insert(cells.begin() + ptrdiff_t(at) + 1, parts + 1, parts + count);
    } else {
        uint16_t xf = cells::kDefaultXf;
        if (auto f = row_format(r)) xf = *f;
        else if (auto c = columns_.xf(col)) xf = *c;
        CellRecord c = add([&](Bytes& out) { put(out, xf); });
        c.first_col = c.last_col = col;
        cells.insert(it, c);
    }
    r.cells_changed = true;
    cells_modified_ = true;
}

void SheetModel::set_number(uint32_t row, uint32_t column, double value) {
    if (!std::isfinite(value))
        throw Error(ErrorKind::InvalidArgument, "第 " + std::to_string(row + 1) + " 行第 " + std::to_string(column + 1) + " 列: 数值无效 (非有限数)");
    replace_cell(row, column, [&](Bytes& out, uint16_t xf) { cells::put_number(out, uint16_t(row), uint16_t(column), xf, value); });
}

void SheetModel::set_text(uint32_t row, uint32_t column, std::string_view utf8) {
    // Excel holds at most 32767 characters in a cell.
    if (utf8_to_utf16(utf8).size() > kMaxCellText)
        throw Error(ErrorKind::InvalidArgument, "第 " + std::to_string(row + 1) + " 行第 " + std::to_string(column + 1) +
                                                    " 列: 文本超过 Excel 单元格的上限 32767 个字符");
    replace_cell(row, column, [&](Bytes& out, uint16_t xf) {
        cells::put_label_sst(out, uint16_t(row), uint16_t(column), xf, strings_.add(utf8));
    });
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
            const uint16_t length = uint16_t(r.length - biff::kRecordHeader);
            out.push_back({biff::Record{r.offset, r.type, length, src_.subspan(r.offset + biff::kRecordHeader, length)}, r.depth});
        }
    return out;
}

// What can be told before a deletion, so that a refused one leaves the sheet as it was. What only
// the save can tell (a formula that cannot be parsed, a drawing that cannot be walked) fails there.
void SheetModel::check_deletable(uint32_t original_row) const {
    auto refuse = [&](const std::string& why) {
        throw Error(ErrorKind::Unsupported, "工作表“" + name_ + "”不能删除第 " + std::to_string(original_row + 1) + " 行: " + why);
    };
    if (unshiftable_) refuse(*unshiftable_);
    if (original_row >= kMaxRows) return;
    for (const BlockRange& b : blocks_)
        if (b.first_row <= original_row && original_row <= b.last_row && b.first_row != b.last_row)
            refuse("该行只是数组公式或模拟运算表的一部分 (第 " + std::to_string(b.first_row + 1) + " 至 " +
                   std::to_string(b.last_row + 1) + " 行)，不能只删除其中一部分");
}

void SheetModel::delete_row(uint32_t row) {
    check_address(row, 0);
    uint32_t original = original_of(row);
    check_deletable(original);
    if (deleted_.empty() && original < kMaxRows) rehearse_deletion(original);
    if (const SheetRow* r = table_.find(row))
        for (const CellRecord& c : table_.cells(*r)) release(bytes(c));
    table_.erase_and_shift(row);
    if (deleted_.empty()) deleted_.assign(kMaxRows, false);
    if (original < kMaxRows) {
        deleted_[original] = true;
        deleted_end_ = std::max(deleted_end_, original + 1);
    }
    // The cursor's row now holds what was the next original row.
    do ++cursor_original_; while (cursor_original_ < kMaxRows && deleted_[cursor_original_]);
    cells_modified_ = true;
}

} // namespace xls
