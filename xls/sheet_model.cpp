/*
 * Keeps one BIFF8 worksheet substream editable without decoding it whole: cells stay byte ranges
 * into the source, and an edit appends its new record to a side buffer. Parsing splits the records
 * into those before the cell table, the table, and the rest, and has to run before any other call.
 * Cell edits and row deletions change the table and set flags; deletions are also noted by
 * original row number, since untouched records still carry those numbers. Writing copies the
 * source when nothing changed, apart from offsets in INDEX; otherwise it lays out the row blocks
 * anew and fills INDEX last, once the DBCELL positions are known.
 */
#include "xls/sheet_model.h"

#include "xls/cell_records.h"
#include "xls/cell_table.h"
#include "xls/colinfo.h"
#include "xls/error.h"
#include "xls/row_map.h"
#include "xls/row_shift.h"
#include "xls/sheet_record_shift.h"

#include <algorithm>
#include <vector>

namespace xls {

namespace {

namespace rt {
using namespace cells::rt;
constexpr uint16_t Eof = 0x000A;
constexpr uint16_t DefColWidth = 0x0055;
constexpr uint16_t ColInfo = 0x007D;
constexpr uint16_t StandardWidth = 0x0099;
constexpr uint16_t SxView = 0x00B0;
constexpr uint16_t Qsi = 0x01AD;
constexpr uint16_t Dimensions = 0x0200;
constexpr uint16_t Index = 0x020B;
constexpr uint16_t DefaultRowHeight = 0x0225;
constexpr uint16_t Window2 = 0x023E;
constexpr uint16_t Bof = 0x0809;
constexpr uint16_t Feat11 = 0x0872;
constexpr uint16_t List12 = 0x0877;
constexpr uint16_t Feat12 = 0x0878;
}  // namespace rt

// Rows written per DBCELL. write() sizes INDEX by this number and write_table() cuts the blocks by
// it, so both have to use the same value.
constexpr size_t kRowsPerBlock = 32;
// A 4-byte header and 16 bytes of data. parse() rejects a ROW with less data, so row_record() can
// take this many bytes from any row record it kept.
constexpr size_t kRowRecordSize = 20;
constexpr uint16_t kGhostDirty = 0x0080;

// A record outside the cell table, in place in the parsed substream, header included.
struct Rec {
    uint32_t offset;
    uint32_t length;
    uint16_t type;
    uint8_t depth;  // 1: the sheet's own record; 2 and more: inside an embedded chart
};

// A shared formula as read: the cell whose FORMULA the SHRFMLA follows, and the SHRFMLA's payload.
struct SharedFormula {
    uint16_t row, col;       // original numbering
    // Tells at save whether the host still stands: shared_fates() compares it with the offset of
    // the cell now at that place.
    uint32_t host_offset;    // of the FORMULA record
    uint32_t payload_offset, payload_length;
};

// The range of an array formula or a data table, which rows can only leave all together.
struct BlockRange {
    uint16_t first_row, last_row;
};

// Rows of records that no deletion may take: a comment's cell (its shape cannot be removed).
constexpr uint16_t kNote = 0x001C;

// The length field has 16 bits, so data must stay below 65536 bytes. The INDEX of a sheet with
// 65536 rows comes to 16 + 4 * 2048 = 8208.
void put_record(Bytes& out, uint16_t type, std::span<const uint8_t> data) {
    put_u16(out, type);
    put_u16(out, uint16_t(data.size()));
    put_bytes(out, data);
}

// Does not own the substream or the string table: both have to outlive the model. The source bytes
// are never changed; a cell record points into them or, once edited, into edits_.
class SheetModelImpl final : public SheetModel {
public:
    SheetModelImpl(std::span<const uint8_t> substream, std::string name, SharedStrings& strings)
        : src_(substream), name_(std::move(name)), strings_(strings) {}

    void parse();

    const std::string& name() const override { return name_; }
    CellValue cell(uint32_t row, uint32_t column) const override;
    std::optional<uint32_t> last_used_row() const override;
    void for_each_cell(const std::function<void(uint32_t, uint32_t, const CellValue&)>& fn) const override;
    void set_number(uint32_t row, uint32_t column, double value) override;
    void set_text(uint32_t row, uint32_t column, std::string_view utf8) override;
    void hide_column(uint32_t column) override;
    bool column_hidden(uint32_t column) const override;
    void delete_row(uint32_t row) override;

    bool modified() const override { return cells_modified_ || columns_modified_; }
    RowMap row_map() const override { return deleted_.empty() ? RowMap() : RowMap(deleted_); }
    void write(Bytes& out, const SheetWriteContext& ctx) const override;

private:
    // The offset reported counts from the start of this sheet's substream, not of the file.
    [[noreturn]] void damaged(size_t offset, const std::string& why) const {
        throw Error(ErrorKind::Damaged, "工作表“" + name_ + "”已损坏: " + why + " (偏移 " + std::to_string(offset) + ")");
    }
    void check_address(uint32_t row, uint32_t column) const;

    // The span is a view. For an edited cell it lasts only until edits_ grows, so a caller that
    // appends has to copy the bytes first.
    std::span<const uint8_t> bytes(const CellRecord& c) const {
        std::span<const uint8_t> from = c.edited ? std::span<const uint8_t>(edits_) : src_;
        return from.subspan(c.offset, c.length);
    }
    // Only for a row whose row_record is not kNoRowRecord. Gives 20 bytes even where the source
    // record is longer.
    std::span<const uint8_t> row_record(const SheetRow& r) const { return src_.subspan(r.row_record, kRowRecordSize); }
    std::optional<uint16_t> row_format(const SheetRow& r) const;
    static const CellRecord* covering(std::span<const CellRecord> cells, uint32_t column);

    // Puts a new constant at (row, column) through `put`, which appends the record to the edit
    // buffer given the format the cell keeps.
    template <class Put>
    void replace_cell(uint32_t row, uint32_t column, Put&& put);
    void release(const CellRecord& old, std::span<const uint8_t> rec);

    uint32_t original_of(uint32_t row);
    void check_deletable(uint32_t original_row) const;
    std::vector<OutsideRecord> outside_records() const;

    // What becomes of each shared formula on save: kept (with its payload as it will read), or
    // unshared because its host cell was overwritten or its rows moved unevenly.
    struct SharedFate {
        bool keep = true;
        // Read only where keep is true.
        Bytes payload;
    };
    std::vector<SharedFate> shared_fates(const RowMap& rows, const RowShiftContext* shift) const;
    void put_formula_run(Bytes& out, std::span<const uint8_t> run, uint16_t row, const std::vector<SharedFate>& fates,
                         const RowShiftContext* shift) const;
    void write_table(Bytes& out, size_t base, std::vector<uint32_t>& dbcells, const std::vector<SharedFate>& fates,
                     const RowShiftContext* shift) const;

    std::span<const uint8_t> src_;
    std::string name_;
    SharedStrings& strings_;

    std::vector<Rec> before_;  // BOF .. DIMENSIONS: everything before the cell table
    std::vector<Rec> stray_;   // records found among the cell table's records but not of it
    std::vector<Rec> after_;   // WINDOW2 .. EOF, embedded charts and drawings included
    // Used when the sheet is written unchanged; a rebuilt table collects new offsets instead.
    std::vector<uint32_t> dbcells_;  // offsets of the DBCELL records as read
    std::vector<SharedFormula> shared_;   // in row and column order of their hosts
    std::vector<BlockRange> blocks_;      // array formulas and data tables
    // In the original numbering, like blocks_ and shared_, so a current row has to go through
    // original_of() before it is looked up.
    std::vector<uint16_t> note_rows_;     // sorted
    std::optional<std::string> unshiftable_;  // why no row of this sheet can be deleted
    std::optional<uint32_t> defcolwidth_at_;  // offset of DEFCOLWIDTH as read
    uint16_t default_width_ = 8 * 256;        // of a column without COLINFO, 1/256 character
    uint16_t default_row_height_ = 0x00FF;    // twips
    // Decides where the columns go on save: in place of the first COLINFO, or just before
    // DIMENSIONS.
    bool had_colinfo_ = false;

    CellTable table_;
    ColumnInfos columns_;
    // Only grows: overwriting an edited cell leaves its former bytes behind, so offsets held by
    // other cells stay valid.
    Bytes edits_;  // records that edits made; CellRecord::edited points here
    // Set by cell edits and row deletions. It also makes the save rework formulas, which a change
    // of columns alone does not.
    bool cells_modified_ = false;
    bool columns_modified_ = false;

    // Deleted rows in the original numbering, and a cursor from a current row to its original
    // row that moves by steps, so that deleting at one place again and again stays O(1).
    std::vector<bool> deleted_;
    // Both are set by original_of(); delete_row() then moves the original one past the deleted
    // row.
    uint32_t cursor_row_ = 0, cursor_original_ = 0;
};

// One pass over the records. Cells go into a flat list, each row holding a slice of it; other
// records go to before_ until the table starts, then wait in pending until it is clear whether the
// table goes on. Sorting follows only where the file's order calls for it.
void SheetModelImpl::parse() {
    const uint8_t* p = src_.data();
    const size_t n = src_.size();
    // Keeps every offset within 32 bits and every cell's length within the 31 bits that CellRecord
    // is given for it.
    if (n > INT32_MAX) throw Error(ErrorKind::Unsupported, "工作表“" + name_ + "”过大");

    // Row number to index in rows, -1 while unseen. The indexes hold only until rows is sorted
    // near the end, after which nothing looks them up.
    std::vector<int32_t> row_index(kMaxRows, -1);
    std::vector<SheetRow> rows;
    std::vector<CellRecord> cells;
    cells.reserve(n / 16);  // about one cell record in 16 bytes; blanks and short RK runs take less
    rows.reserve(std::min<size_t>(kMaxRows, n / 20));
    std::vector<Rec> pending;  // records since the last cell-table record
    bool in_table = false;
    int depth = 0;
    std::optional<size_t> dimensions_at;  // index in before_

    // Cells come row by row in nearly every file; `ordered` says whether this one did.
    bool ordered = true;
    uint16_t run_row = 0;
    size_t run_begin = 0;
    // Gives the finished run of cells to its row. A run is closed when the next one starts, so the
    // last needs a call of its own after the loop.
    auto close_run = [&] {
        if (cells.size() > run_begin) {
            SheetRow& row = rows[size_t(row_index[run_row])];
            row.first = uint32_t(run_begin);
            row.count = uint32_t(cells.size() - run_begin);
        }
    };
    // Called for each record of the table. What waited in pending turns out to stand between table
    // records and so is stray: with ROW, X, ROW, Y, EOF, X goes to stray_, while Y and EOF are
    // still pending at the end and become after_.
    auto table_record = [&] {
        if (in_table) {
            stray_.insert(stray_.end(), pending.begin(), pending.end());
            pending.clear();
        }
        in_table = true;
    };

    size_t pos = 0;
    while (pos < n) {
        if (n - pos < cells::kHeader) damaged(pos, "记录头被截断");
        uint16_t type = get_u16(p + pos);
        size_t len = get_u16(p + pos + 2);
        if (n - pos - cells::kHeader < len) damaged(pos, "记录数据被截断");
        auto data = src_.subspan(pos + cells::kHeader, len);
        Rec rec{uint32_t(pos), uint32_t(cells::kHeader + len), type, 1};

        if (pos == 0 && type != rt::Bof) damaged(pos, "不以 BOF 开头");
        // Embedded substreams (charts) and anything past the sheet's EOF are kept as they are.
        if (depth != 1 || type == rt::Bof) {
            if (type == rt::Bof) ++depth;
            // BOF is counted before this line and EOF after it, so both ends of a chart carry the
            // chart's depth: the sheet's BOF gets 1, a chart's BOF and EOF get 2. Records past the
            // sheet's EOF get 0. The cap keeps the cast from wrapping.
            rec.depth = uint8_t(std::min(depth, 255));
            if (type == rt::Eof && depth > 0) --depth;
            (in_table ? pending : before_).push_back(rec);
            pos += rec.length;
            continue;
        }

        if (type == rt::Row) {
            if (len < 16) damaged(pos, "ROW 记录过短");
            table_record();
            uint16_t r = get_u16(data.data());
            // The row may already exist because its cells came first; then only its record is
            // filled in. Of several ROW records for one row, the first is used.
            if (row_index[r] < 0) {
                row_index[r] = int32_t(rows.size());
                SheetRow row;
                row.key = row.original = r;
                row.row_record = uint32_t(pos);
                rows.push_back(std::move(row));
            } else if (rows[size_t(row_index[r])].row_record == kNoRowRecord) {
                rows[size_t(row_index[r])].row_record = uint32_t(pos);
            }
            pos += rec.length;
        } else if (cells::is_cell_record(type)) {
            table_record();
            uint16_t last = cells::checked_last_column(type, data);
            size_t end = pos + rec.length;
            // A formula owns the records after it that hold its text result and its shared,
            // array or table formula; any record may run on into CONTINUE records.
            uint16_t r = get_u16(data.data());
            uint16_t first = get_u16(data.data() + 2);
            // The owned records become part of the cell's byte range, so they are moved, replaced
            // or deleted with it, and put_formula_run() later walks them one by one.
            while (n - end >= cells::kHeader) {
                uint16_t next = get_u16(p + end);
                bool owned = next == rt::Continue || (type == rt::Formula && cells::is_formula_companion(next));
                if (!owned) break;
                size_t next_len = get_u16(p + end + 2);
                if (n - end - cells::kHeader < next_len) damaged(end, "记录数据被截断");
                if (next == rt::ShrFmla) {
                    if (next_len < 10) damaged(end, "SHRFMLA 记录过短");
                    shared_.push_back({r, first, uint32_t(pos), uint32_t(end + cells::kHeader), uint32_t(next_len)});
                } else if (next == rt::Array || next == rt::Table) {
                    if (next_len < 6) damaged(end, "ARRAY/TABLE 记录过短");
                    blocks_.push_back({get_u16(p + end + 4), get_u16(p + end + 6)});
                }
                end += cells::kHeader + next_len;
            }
            // A change of row starts a new run. Cells of rows 5, 6, 5 give three runs; at the
            // third, row 5 already has a count, so the list has to be sorted and the slices built
            // again.
            if (cells.empty() || r != run_row) {
                close_run();
                if (row_index[r] < 0) {
                    row_index[r] = int32_t(rows.size());
                    SheetRow row;
                    row.key = row.original = r;
                    rows.push_back(std::move(row));
                } else if (rows[size_t(row_index[r])].count > 0 || r < run_row) {
                    ordered = false;  // the row's cells come in more than one run
                }
                run_row = r;
                run_begin = cells.size();
            } else if (first <= cells.back().last_col) {
                // Within a row, a record has to start to the right of where the one before ended;
                // otherwise covering() could not search by column.
                ordered = false;
            }
            CellRecord c;
            c.offset = uint32_t(pos);
            c.length = uint32_t(end - pos) & 0x7FFFFFFF;
            c.first_col = first;
            c.last_col = last;
            cells.push_back(c);
            pos = end;
        } else if (type == rt::DbCell) {
            table_record();
            dbcells_.push_back(uint32_t(pos));
            pos += rec.length;
        } else {
            // From here on the branch for depth other than 1 takes every record, so nothing after
            // the sheet's EOF is read as a cell or setting.
            if (type == rt::Eof) depth = 0;
            if (in_table) {
                if (type == kNote && len >= 4) note_rows_.push_back(get_u16(data.data()));
                pending.push_back(rec);
            } else {
                switch (type) {
                case rt::DefColWidth:
                    if (len >= 2) {
                        defcolwidth_at_ = uint32_t(pos);
                        // The cap keeps the product within 16 bits: 255 * 256 = 65280, while 256 *
                        // 256 would wrap to 0.
                        default_width_ = uint16_t(std::min<unsigned>(get_u16(data.data()), 255) * 256);
                    }
                    break;
                case rt::ColInfo:
                    // The record is also kept in before_, where it marks the place at which the
                    // columns are written.
                    columns_.add_record(data);
                    had_colinfo_ = true;
                    break;
                // The index this record is about to get, as it is pushed after the switch.
                case rt::Dimensions: dimensions_at = before_.size(); break;
                case kNote:
                    if (len >= 4) note_rows_.push_back(get_u16(data.data()));
                    break;
                case rt::DefaultRowHeight:
                    if (len >= 4) default_row_height_ = get_u16(data.data() + 2);
                    break;
                }
                before_.push_back(rec);
            }
            pos += rec.length;
        }
    }
    // A standard width, when given, is the exact width of columns without COLINFO.
    for (const Rec& r : before_)
        if (r.type == rt::StandardWidth && r.length >= cells::kHeader + 2) default_width_ = get_u16(p + r.offset + cells::kHeader);
    // Empty if no table record was met, since records then all went to before_; the split below
    // fills after_ in that case.
    after_ = std::move(pending);

    if (!in_table) {
        // No cell table: it would stand after DIMENSIONS, else before WINDOW2 or EOF.
        size_t split = before_.size();
        if (dimensions_at) {
            split = *dimensions_at + 1;
        } else {
            // Starts at 1 so that BOF stays in before_. If neither record is found, split stays at
            // the end and after_ is empty.
            for (size_t i = 1; i < before_.size(); ++i)
                if (before_[i].type == rt::Window2 || before_[i].type == rt::Eof) { split = i; break; }
        }
        after_.assign(before_.begin() + ptrdiff_t(split), before_.end());
        before_.resize(split);
    }

    close_run();
    if (!ordered) {
        // Cells in row and column order; a record overlapping an earlier one of its row is dropped.
        auto row_of = [&](const CellRecord& c) { return get_u16(p + c.offset + cells::kHeader); };
        // Stable, so that of two records starting at the same column the one earlier in the file
        // comes first and is the one kept.
        std::stable_sort(cells.begin(), cells.end(), [&](const CellRecord& a, const CellRecord& b) {
            return row_of(a) != row_of(b) ? row_of(a) < row_of(b) : a.first_col < b.first_col;
        });
        size_t kept = 0;
        for (size_t i = 0; i < cells.size(); ++i) {
            // The kept cells never overlap: after one covering columns 2 to 5, another starting at
            // 4 is dropped because 4 <= 5, and one starting at 6 stays.
            if (kept > 0 && row_of(cells[kept - 1]) == row_of(cells[i]) && cells[i].first_col <= cells[kept - 1].last_col) continue;
            cells[kept++] = cells[i];
        }
        cells.resize(kept);
        // The slices still describe the list as it was before sorting, so each is built again from
        // the runs of equal row numbers.
        for (SheetRow& row : rows) row.count = 0;
        for (size_t i = 0; i < cells.size();) {
            size_t j = i;
            while (j < cells.size() && row_of(cells[j]) == row_of(cells[i])) ++j;
            SheetRow& row = rows[size_t(row_index[row_of(cells[i])])];
            row.first = uint32_t(i);
            row.count = uint32_t(j - i);
            i = j;
        }
    }
    auto by_number = [](const SheetRow& a, const SheetRow& b) { return a.key < b.key; };
    // Moving the rows does not disturb their slices, which are indexes into cells.
    if (!std::is_sorted(rows.begin(), rows.end(), by_number)) std::sort(rows.begin(), rows.end(), by_number);
    table_.assign(std::move(rows), std::move(cells));
    auto by_host = [](const SharedFormula& a, const SharedFormula& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; };
    // put_formula_run() finds a host by binary search in this order.
    if (!std::is_sorted(shared_.begin(), shared_.end(), by_host)) std::sort(shared_.begin(), shared_.end(), by_host);
    std::sort(note_rows_.begin(), note_rows_.end());
    // Has to wait until before_, stray_ and after_ are final, as it looks at the records of all
    // three.
    unshiftable_ = unshiftable_structure(outside_records());
}

// Addresses count from 0; the message shows them from 1.
void SheetModelImpl::check_address(uint32_t row, uint32_t column) const {
    if (row >= kMaxRows || column >= kMaxColumns)
        throw Error(ErrorKind::InvalidArgument, "单元格地址超出范围: 行 " + std::to_string(row + 1) + ", 列 " + std::to_string(column + 1));
}

// Reads two words of the ROW data: the options at 12, whose kGhostDirty bit says that the row has
// a format, and the format at 14, of which the low 12 bits are the index. A word of 0x100F gives
// 15.
std::optional<uint16_t> SheetModelImpl::row_format(const SheetRow& r) const {
    if (r.row_record == kNoRowRecord) return std::nullopt;
    const uint8_t* d = src_.data() + r.row_record + cells::kHeader;
    if (!(get_u16(d + 12) & kGhostDirty)) return std::nullopt;
    return uint16_t(get_u16(d + 14) & 0x0FFF);
}

// Needs cells in column order without overlap: then only the last one starting at or before the
// column can cover it. With cells over columns 0 to 2 and 5, column 3 leads to the first, which
// ends at 2, so the result is null.
const CellRecord* SheetModelImpl::covering(std::span<const CellRecord> cells, uint32_t column) {
    auto it = std::upper_bound(cells.begin(), cells.end(), column, [](uint32_t c, const CellRecord& r) { return c < r.first_col; });
    if (it == cells.begin()) return nullptr;
    --it;
    return it->last_col >= column ? &*it : nullptr;
}

CellValue SheetModelImpl::cell(uint32_t row, uint32_t column) const {
    check_address(row, column);
    const SheetRow* r = table_.find(row);
    if (!r) return CellValue::empty();
    const CellRecord* c = covering(table_.cells(*r), column);
    if (!c) return CellValue::empty();
    return cells::value_of(bytes(*c), uint16_t(column), strings_);
}

// Excel's used range counts every cell record, a formatted blank included, and every row whose
// ROW record gives the row a format of its own (fGhostDirty); a row record that only sets a height
// does not count. Column formats do not reach the rows.
std::optional<uint32_t> SheetModelImpl::last_used_row() const {
    const SheetRow* last = table_.last_where([&](const SheetRow& r) { return !table_.cells(r).empty() || row_format(r); });
    if (!last) return std::nullopt;
    return table_.row_number(*last);
}

// A record that spans several columns gives one call per column: one over columns 3 to 5 calls fn
// three times. fn must not edit the sheet, since the record and the cell list are views that an
// edit can move.
void SheetModelImpl::for_each_cell(const std::function<void(uint32_t, uint32_t, const CellValue&)>& fn) const {
    table_.for_each([&](uint32_t row, const SheetRow& r) {
        for (const CellRecord& c : table_.cells(r)) {
            auto rec = bytes(c);
            for (uint32_t col = c.first_col; col <= c.last_col; ++col) fn(row, col, cells::value_of(rec, uint16_t(col), strings_));
        }
    });
}

// Walks the cursor from where the last call left it, one surviving row per step. With original
// rows 3 and 4 deleted and the cursor at row 2, original 2, asking for row 3 passes over 3 and 4
// and gives 5. While nothing is deleted the numbers are equal, and the cursor is still set so that
// the first deletion starts from the right row.
uint32_t SheetModelImpl::original_of(uint32_t row) {
    if (deleted_.empty()) {
        cursor_row_ = cursor_original_ = row;
        return row;
    }
    // Numbers from kMaxRows up stand for empty rows that moved in at the bottom; they have no flag
    // in deleted_ and count as alive.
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

// Only a LABELSST refers to the shared strings, so dropping another kind of record changes no
// count. The record's bytes stay where they are.
void SheetModelImpl::release(const CellRecord& old, std::span<const uint8_t> rec) {
    (void)old;
    if (cells::record_type(rec) == rt::LabelSst) strings_.count_reference(-1);
}

// Works in two ways. If a record covers the column, it is split around it and the new cell keeps
// its format: writing column 3 of a record over 2 to 5 leaves parts for 2 and for 4 to 5 with the
// new cell between. If none does, a cell is inserted with a format taken from the row, the column
// or the default.
template <class Put>
void SheetModelImpl::replace_cell(uint32_t row, uint32_t column, Put&& put) {
    check_address(row, column);
    SheetRow* existing = table_.find(row);
    // A new row has to know its original number too, as current and original numbers differ once
    // rows are deleted.
    SheetRow& r = existing ? *existing : table_.find_or_insert(row, original_of(row));
    std::vector<CellRecord>& cells = table_.own_cells(r);
    auto it = std::upper_bound(cells.begin(), cells.end(), column, [](uint32_t c, const CellRecord& x) { return c < x.first_col; });
    uint16_t col = uint16_t(column);
    // Appends one record to edits_ and describes it, except for its columns, which the caller has
    // to set. The edited mark makes bytes() read from edits_ instead of the source.
    auto add = [&](auto&& append) {
        CellRecord c;
        c.offset = uint32_t(edits_.size());
        append(edits_);
        c.length = uint32_t(edits_.size() - c.offset) & 0x7FFFFFFF;
        c.edited = 1;
        return c;
    };

    if (it != cells.begin() && std::prev(it)->last_col >= column) {
        auto at = std::prev(it);
        CellRecord old = *at;
        Bytes rec(bytes(old).begin(), bytes(old).end());  // the edit buffer may move while appending
        uint16_t xf = cells::xf_of(rec, col);
        // If the record hosted a shared formula, nothing is done about it here: shared_fates()
        // finds an edited cell in its place at save and unshares the remaining cells.
        release(old, rec);
        std::vector<CellRecord> parts;
        if (old.first_col < col) {
            CellRecord left = add([&](Bytes& out) { cells::put_multi_part(out, rec, old.first_col, uint16_t(col - 1)); });
            left.first_col = old.first_col;
            left.last_col = uint16_t(col - 1);
            parts.push_back(left);
        }
        CellRecord mid = add([&](Bytes& out) { put(out, xf); });
        mid.first_col = mid.last_col = col;
        parts.push_back(mid);
        if (col < old.last_col) {
            CellRecord right = add([&](Bytes& out) { cells::put_multi_part(out, rec, uint16_t(col + 1), old.last_col); });
            right.first_col = uint16_t(col + 1);
            right.last_col = old.last_col;
            parts.push_back(right);
        }
        // The parts go in where the old record stood, left to right, which keeps the list in
        // column order.
        at = cells.erase(at);
        cells.insert(at, parts.begin(), parts.end());
    } else {
        uint16_t xf = cells::kDefaultXf;
        // The row's own format comes before the column's, and the default is used only if neither
        // has one.
        if (auto f = row_format(r)) xf = *f;
        else if (auto c = columns_.xf(col)) xf = *c;
        CellRecord c = add([&](Bytes& out) { put(out, xf); });
        c.first_col = c.last_col = col;
        cells.insert(it, c);
    }
    // Tells write_table() that the column bounds in the source ROW record no longer hold.
    r.cells_changed = true;
    cells_modified_ = true;
}

void SheetModelImpl::set_number(uint32_t row, uint32_t column, double value) {
    // The casts lose nothing: replace_cell() checks the address before it calls this.
    replace_cell(row, column, [&](Bytes& out, uint16_t xf) { cells::put_number(out, uint16_t(row), uint16_t(column), xf, value); });
}

void SheetModelImpl::set_text(uint32_t row, uint32_t column, std::string_view utf8) {
    // Checked before the text is added, so that a refused address leaves the string table as it
    // was.
    check_address(row, column);
    uint32_t index = strings_.add(utf8);
    replace_cell(row, column, [&](Bytes& out, uint16_t xf) { cells::put_label_sst(out, uint16_t(row), uint16_t(column), xf, index); });
    // Balances release(): text written over text takes one reference off and puts one on, text
    // over a number only adds one.
    strings_.count_reference(1);
}

void SheetModelImpl::hide_column(uint32_t column) {
    check_address(0, column);
    // A call that changes nothing leaves the flag alone, so the sheet can still be written byte
    // for byte.
    if (columns_.hide(uint16_t(column), default_width_)) columns_modified_ = true;
}

bool SheetModelImpl::column_hidden(uint32_t column) const {
    check_address(0, column);
    return columns_.hidden(uint16_t(column));
}

// The order before_, stray_, after_ matters: write() counts through these records by index and
// expects the ones of before_ first.
std::vector<OutsideRecord> SheetModelImpl::outside_records() const {
    std::vector<OutsideRecord> out;
    out.reserve(before_.size() + stray_.size() + after_.size());
    for (const auto* list : {&before_, &stray_, &after_})
        for (const Rec& r : *list) out.push_back({src_.subspan(r.offset, r.length), r.depth});
    return out;
}

// What can be told before a deletion, so that a refused one leaves the sheet as it was. What only
// the save can tell (a formula that cannot be parsed, a drawing that cannot be walked) fails there.
void SheetModelImpl::check_deletable(uint32_t original_row) const {
    auto refuse = [&](const std::string& why) {
        throw Error(ErrorKind::Unsupported, "工作表“" + name_ + "”不能删除第 " + std::to_string(original_row + 1) + " 行: " + why);
    };
    if (unshiftable_) refuse(*unshiftable_);
    // A row that moved in at the bottom has no notes or blocks, and its number would not fit the
    // 16-bit search below.
    if (original_row >= kMaxRows) return;
    if (std::binary_search(note_rows_.begin(), note_rows_.end(), uint16_t(original_row)))
        refuse("该行带有批注，删除批注及其图形对象的功能尚不支持");
    // A block of a single row may go, as it leaves whole. Rows are deleted one at a time, so one
    // over rows 4 to 6 refuses each of the three.
    for (const BlockRange& b : blocks_)
        if (b.first_row <= original_row && original_row <= b.last_row && b.first_row != b.last_row)
            refuse("该行只是数组公式或模拟运算表的一部分 (第 " + std::to_string(b.first_row + 1) + " 至 " +
                   std::to_string(b.last_row + 1) + " 行)，不能只删除其中一部分");
}

// The order counts. original_of() needs the numbering from before the deletion and puts the cursor
// on this row; the check comes before any change; the strings are released while the row's cells
// can still be found.
void SheetModelImpl::delete_row(uint32_t row) {
    check_address(row, 0);
    uint32_t original = original_of(row);
    check_deletable(original);
    if (const SheetRow* r = table_.find(row))
        for (const CellRecord& c : table_.cells(*r)) release(c, bytes(c));
    table_.erase_and_shift(row);
    // Allocated at the first deletion; until then an empty vector means that both numberings
    // agree.
    if (deleted_.empty()) deleted_.assign(kMaxRows, false);
    if (original < kMaxRows) deleted_[original] = true;
    // The cursor's row now holds what was the next original row.
    do ++cursor_original_; while (cursor_original_ < kMaxRows && deleted_[cursor_original_]);
    cells_modified_ = true;
}

// Entry i of the result belongs to shared_[i]; put_formula_run() goes from one to the other by
// position.
std::vector<SheetModelImpl::SharedFate> SheetModelImpl::shared_fates(const RowMap& rows, const RowShiftContext* shift) const {
    std::vector<SharedFate> fates(shared_.size());
    for (size_t i = 0; i < shared_.size(); ++i) {
        const SharedFormula& sf = shared_[i];
        auto payload = src_.subspan(sf.payload_offset, sf.payload_length);
        // The SHRFMLA stands after its host's FORMULA: it lives only while that record does.
        bool host_alive = false;
        if (auto now = rows.row(sf.row)) {
            if (const SheetRow* r = table_.find(*now)) {
                const CellRecord* c = covering(table_.cells(*r), sf.col);
                // An unedited cell with the same offset is the very record that was read. A
                // constant written there since, or a deleted host row, ends the sharing.
                host_alive = c && !c->edited && c->offset == sf.host_offset;
            }
        }
        if (!host_alive) {
            fates[i].keep = false;
        } else if (shift) {
            SharedFormulaShift moved = shift_shared_formula(payload, *shift);
            fates[i].keep = moved.fate == SharedFormulaFate::Kept;
            fates[i].payload = std::move(moved.payload);
        } else {
            fates[i].payload.assign(payload.begin(), payload.end());
        }
    }
    return fates;
}

// A FORMULA and the records it owns, as they read after the edits: a formula that pointed into a
// shared formula that cannot stay shared gets its own tokens, references follow deleted rows, and
// every formula is computed again on load (a cached total over rows that changed would be stale).
void SheetModelImpl::put_formula_run(Bytes& out, std::span<const uint8_t> run, uint16_t row, const std::vector<SharedFate>& fates,
                                     const RowShiftContext* shift) const {
    // Looks up by the original address of the host, as shared_ does; gives null for an anchor that
    // hosts no shared formula, such as that of an array formula.
    auto fate_of = [&](uint16_t r, uint16_t c) -> const SharedFate* {
        auto it = std::lower_bound(shared_.begin(), shared_.end(), std::pair{r, c},
                                   [](const SharedFormula& sf, std::pair<uint16_t, uint16_t> v) { return std::pair{sf.row, sf.col} < v; });
        if (it == shared_.end() || it->row != r || it->col != c) return nullptr;
        return &fates[size_t(it - shared_.begin())];
    };
    cells::FormulaLinks links = cells::formula_links(run);
    // The run comes from the source, so this is the original row, which the lookup of the SHRFMLA
    // needs; the parameter row is the current one and goes only into the output.
    uint16_t old_row = get_u16(run.data() + cells::kHeader), col = get_u16(run.data() + cells::kHeader + 2);
    for (size_t pos = 0; pos + cells::kHeader <= run.size();) {
        uint16_t type = get_u16(run.data() + pos);
        size_t len = get_u16(run.data() + pos + 2);
        auto payload = run.subspan(pos + cells::kHeader, len);
        pos += cells::kHeader + len;
        // Left empty, it drops the record from the output.
        std::optional<Bytes> now;
        switch (type) {
        case rt::Formula: {
            Bytes f(payload.begin(), payload.end());
            if (links.uses_exp) {
                const SharedFate* fate = fate_of(links.anchor_row, links.anchor_col);
                if (fate && !fate->keep) {
                    const SharedFormula& sf = shared_[size_t(fate - fates.data())];
                    // Uses the payload as read, before any shift, because f is still in the
                    // original numbering too. The shift that follows then treats the cell like any
                    // other formula.
                    f = unshare_formula_cell(f, src_.subspan(sf.payload_offset, sf.payload_length));
                }
            }
            if (shift) f = shift_formula_cell(f, *shift);
            mark_formula_for_recalculation(f);
            // Written last, so that the steps above see the formula with its original row.
            set_u16(f.data(), row);
            now = std::move(f);
            break;
        }
        // Written only while the formula stays shared; otherwise its cells have received tokens of
        // their own.
        case rt::ShrFmla: {
            const SharedFate* fate = fate_of(old_row, col);
            if (fate && fate->keep) now = fate->payload;
            break;
        }
        case rt::Array: {
            // The shift may give no record, in which case the ARRAY is left out.
            now = shift ? shift_array_formula(payload, *shift) : std::optional<Bytes>(Bytes(payload.begin(), payload.end()));
            if (now) mark_array_for_recalculation(*now);
            break;
        }
        case rt::Table:
            now = shift ? shift_data_table(payload, *shift) : std::optional<Bytes>(Bytes(payload.begin(), payload.end()));
            break;
        default:
            now = Bytes(payload.begin(), payload.end());
        }
        if (now) put_record(out, type, *now);
    }
}

// Each block is its ROW records, then the cells of those rows, then a DBCELL that points back at
// both. The offsets put into dbcells count from base, the start of this sheet in out.
void SheetModelImpl::write_table(Bytes& out, size_t base, std::vector<uint32_t>& dbcells, const std::vector<SharedFate>& fates,
                                 const RowShiftContext* shift) const {
    struct Emitted {
        const SheetRow* row;
        uint32_t number;
    };
    std::vector<Emitted> rows;
    table_.for_each([&](uint32_t number, const SheetRow& r) {
        // The same test as in write(), which sizes INDEX from the count; if they differed, INDEX
        // would not have one slot per DBCELL.
        if (r.row_record != kNoRowRecord || !table_.cells(r).empty()) rows.push_back({&r, number});
    });
    std::vector<size_t> cell_starts;
    for (size_t b = 0; b < rows.size(); b += kRowsPerBlock) {
        size_t e = std::min(rows.size(), b + kRowsPerBlock);
        size_t first_row_at = out.size();
        for (size_t i = b; i < e; ++i) {
            const SheetRow& r = *rows[i].row;
            auto cells = table_.cells(r);
            size_t at = out.size();
            if (r.row_record != kNoRowRecord) {
                put_bytes(out, row_record(r));
                // Only 16 bytes of data were copied, whatever length the source record states.
                set_u16(&out[at + 2], 16);
            } else {
                put_u16(out, rt::Row);
                put_u16(out, 16);
                out.resize(out.size() + 16, 0);
                set_u16(&out[at + 10], default_row_height_);
                set_u16(&out[at + 16], 0x0100);  // reserved byte that must be 1
                set_u16(&out[at + 18], cells::kDefaultXf);
            }
            set_u16(&out[at + 4], uint16_t(rows[i].number));
            // The bounds are the first column and the one after the last: cells over columns 2 to
            // 5 give 2 and 6, and a row without cells gives 0 and 0. An unchanged row keeps those
            // it was read with.
            if (r.cells_changed || r.row_record == kNoRowRecord) {
                set_u16(&out[at + 6], cells.empty() ? 0 : cells.front().first_col);
                set_u16(&out[at + 8], cells.empty() ? 0 : uint16_t(cells.back().last_col + 1));
            }
        }
        cell_starts.clear();
        for (size_t i = b; i < e; ++i) {
            cell_starts.push_back(out.size());
            for (const CellRecord& c : table_.cells(*rows[i].row)) {
                auto rec = bytes(c);
                // If only columns changed, formulas are copied with their cached results, as no
                // value they use has changed.
                if (cells_modified_ && cells::record_type(rec) == rt::Formula) {
                    put_formula_run(out, rec, uint16_t(rows[i].number), fates, shift);
                    continue;
                }
                size_t at = out.size();
                put_bytes(out, rec);
                // Cell records start with their row number, which in source bytes is the original
                // one and in edited ones the row at the time of the edit.
                set_u16(&out[at + cells::kHeader], uint16_t(rows[i].number));
            }
        }
        size_t db_at = out.size();
        dbcells.push_back(uint32_t(db_at - base));
        put_u16(out, rt::DbCell);
        put_u16(out, uint16_t(4 + 2 * (e - b)));
        put_u32(out, uint32_t(db_at - first_row_at));
        // The first entry counts from the second ROW record, the others from the first cell of the
        // row before. With 32 rows the ROW records take 640 bytes, so the first entry is 640 - 20
        // = 620; if that row's cells take 100 bytes, the next is 100.
        size_t from = first_row_at + kRowRecordSize;
        for (size_t s : cell_starts) {
            put_u16(out, uint16_t(s - from));
            from = s;
        }
    }
}

// Takes one of two ways. An unmodified sheet is copied with INDEX adjusted; otherwise before_ is
// written with INDEX, COLINFO and DIMENSIONS made anew, then the table, then the stray and later
// records.
void SheetModelImpl::write(Bytes& out, const SheetWriteContext& ctx) const {
    const size_t base = out.size();
    // Turns offsets within the sheet into absolute ones by adding bof_offset. The record's own
    // length limits the writes: with 20 bytes of data there is room for one DBCELL offset, and
    // more are passed over.
    auto patch_index = [&](size_t index_at, std::optional<uint32_t> defcol, const std::vector<uint32_t>& dbcells) {
        uint8_t* d = out.data() + index_at + cells::kHeader;
        size_t len = get_u16(d - 2);
        if (len >= 16 && defcol) set_u32(d + 12, ctx.bof_offset + *defcol);
        for (size_t i = 0; i < dbcells.size() && 16 + 4 * i + 4 <= len; ++i) set_u32(d + 16 + 4 * i, ctx.bof_offset + dbcells[i]);
    };

    if (!modified()) {
        // Byte for byte; only the absolute offsets in INDEX follow the sheet to where it stands now.
        put_bytes(out, src_);
        for (const Rec& r : before_)
            if (r.type == rt::Index) patch_index(base + r.offset, defcolwidth_at_, dbcells_);
        return;
    }

    // What DIMENSIONS and INDEX say, from the rows and cells as they are now.
    uint32_t used_first = UINT32_MAX, used_last = 0, rows_first = UINT32_MAX, rows_last = 0, blocks = 0, emitted = 0;
    uint16_t col_first = UINT16_MAX, col_last = 0;
    table_.for_each([&](uint32_t number, const SheetRow& r) {
        auto cells = table_.cells(r);
        if (r.row_record == kNoRowRecord && cells.empty()) return;
        ++emitted;
        rows_first = std::min(rows_first, number);
        rows_last = number;
        if (!cells.empty() || row_format(r)) {
            used_first = std::min(used_first, number);
            used_last = number;
        }
        if (!cells.empty()) {
            col_first = std::min(col_first, cells.front().first_col);
            col_last = std::max(col_last, cells.back().last_col);
        }
    });
    // Rounded up: 33 rows give (33 + 31) / 32 = 2 blocks.
    blocks = (emitted + kRowsPerBlock - 1) / kRowsPerBlock;

    // Everything outside the cell table follows deleted rows; a structure that cannot fails here,
    // before anything is written.
    const RowMap rows = row_map();
    std::optional<RowShiftContext> shift;
    // Engaged only if rows were deleted; the functions called below take a null pointer to mean
    // that no reference has to move.
    if (!rows.identity()) shift.emplace(rows, ctx.xti_names_this_sheet, true);
    const std::vector<OutsideRecord> outside = outside_records();
    std::optional<SheetRecordShift> moved;
    if (shift) moved.emplace(outside, *shift);
    // May stay empty if only columns changed, since write_table() then never calls
    // put_formula_run(), the one reader.
    const std::vector<SharedFate> fates = cells_modified_ ? shared_fates(rows, shift ? &*shift : nullptr) : std::vector<SharedFate>();
    size_t record_index = 0;
    auto put_outside = [&](size_t i) {
        if (moved) moved->write(out, i);
        else put_bytes(out, outside[i].bytes);
    };

    std::optional<size_t> index_at;
    std::optional<uint32_t> defcol_at;
    bool columns_written = false;
    // Reached from up to three places: the first COLINFO, DIMENSIONS if there was none, and after
    // the loop in case neither record exists. The flag lets only the first of them write.
    auto write_columns = [&] {
        if (!columns_written) columns_.write(out);
        columns_written = true;
    };
    for (const Rec& r : before_) {
        auto rec = src_.subspan(r.offset, r.length);
        size_t i = record_index++;
        // Records inside a chart get 0, which matches no case, so a DIMENSIONS of a chart is
        // passed on instead of being replaced by the sheet's.
        switch (r.depth == 1 ? r.type : 0) {
        case rt::Index: {
            index_at = out.size();
            // Reserves the final size with zeros, for the DBCELL offsets are not known yet; 33
            // rows take 16 + 4 * 2 = 24 bytes.
            Bytes data(16 + 4 * size_t(blocks), 0);
            if (emitted) {
                set_u32(&data[4], rows_first);
                set_u32(&data[8], rows_last + 1);
            }
            put_record(out, rt::Index, data);
            break;
        }
        case rt::DefColWidth:
            defcol_at = uint32_t(out.size() - base);
            put_bytes(out, rec);
            break;
        case rt::ColInfo: write_columns(); break;
        case rt::Dimensions: {
            if (!had_colinfo_) write_columns();
            // The ends are exclusive. Cells from row 2 to 9 and column 1 to 3 give 2, 10, 1 and 4;
            // a sheet with nothing used keeps all zeros.
            Bytes data(14, 0);
            if (used_first != UINT32_MAX) {
                set_u32(&data[0], used_first);
                set_u32(&data[4], used_last + 1);
                if (col_first != UINT16_MAX) {
                    set_u16(&data[8], col_first);
                    set_u16(&data[10], uint16_t(col_last + 1));
                } else {
                    set_u16(&data[10], 1);  // formatted rows only: the first column, as Excel has it
                }
            }
            put_record(out, rt::Dimensions, data);
            break;
        }
        default: put_outside(i);
        }
    }
    write_columns();

    std::vector<uint32_t> dbcells;
    write_table(out, base, dbcells, fates, shift ? &*shift : nullptr);
    // Goes on where the loop over before_ stopped, so stray_ and after_ follow the table.
    for (; record_index < outside.size(); ++record_index) put_outside(record_index);
    // Only now are all positions known. A sheet read without INDEX is written without one.
    if (index_at) patch_index(*index_at, defcol_at, dbcells);
}

} // namespace

// If reading fails, the exception leaves here and no model is returned. The result keeps views of
// substream and a reference to strings, so the caller has to keep both alive.
std::unique_ptr<SheetModel> SheetModel::parse(std::span<const uint8_t> substream, std::string name, uint16_t codepage,
                                              SharedStrings& strings) {
    (void)codepage;  // BIFF8 cell text is Unicode
    auto model = std::make_unique<SheetModelImpl>(substream, std::move(name), strings);
    model->parse();
    return model;
}

} // namespace xls
