#pragma once
// A worksheet substream (BOF .. EOF) as the editable model behind Worksheet. Parsed only when a
// worksheet is first asked for; an untouched sheet is never parsed and is copied as it was.
// sheet_model_read.cpp reads the substream, sheet_model_edit.cpp edits cells, columns and rows,
// sheet_model_write.cpp writes the substream again.

#include "xls/base/byte_writer.h"
#include "xls/base/error.h"
#include "xls/base/stream_out.h"
#include "xls/base/worksheet.h"
#include "xls/biff/drawing_group.h"
#include "xls/biff/shared_strings.h"
#include "xls/sheet/cell_records.h"
#include "xls/sheet/cell_table.h"
#include "xls/sheet/column_info.h"
#include "xls/shift/rewriters.h"
#include "xls/shift/row_map.h"
#include "xls/shift/sheet_shift.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace xls {

// A formula's cached result as the save writes it: the FORMULA's 8 value bytes, and the STRING
// record (with the CONTINUE records of a long text) that follows a text result; none when empty.
struct FormulaCache {
    std::array<uint8_t, 8> value{};
    std::span<const uint8_t> string;  // held by the FormulaCaches that gives it
};

// New cached results of a sheet's formulas, by where the formulas stand once written. A formula
// without one keeps the cache it has.
class FormulaCaches {
public:
    virtual ~FormulaCaches() = default;
    virtual std::optional<FormulaCache> at(uint32_t row, uint32_t column) const = 0;
    // What the STRING records of the row's new caches take together: how much the row may grow.
    virtual size_t string_bytes(uint32_t row) const = 0;
};

struct SheetWriteContext {
    SheetWriteContext() = default;
    SheetWriteContext(uint32_t bof, std::function<bool(uint16_t)> xti = {}, const FormulaCaches* new_caches = nullptr)
        : bof_offset(bof), xti_names_this_sheet(std::move(xti)), caches(new_caches) {}

    uint32_t bof_offset = 0;  // absolute stream offset where the substream's BOF will stand
    // Whether EXTERNSHEET entry `ixti` names this sheet alone: 3D references through it in the
    // sheet's own formulas and charts follow its deleted rows too. Unset: none does.
    std::function<bool(uint16_t ixti)> xti_names_this_sheet;
    const FormulaCaches* caches = nullptr;
};

class SheetModel final : public Worksheet {
public:
    // `substream` stays valid as long as the model (it points into the workbook stream). BIFF8's
    // cell texts are Unicode, so the workbook's CODEPAGE plays no part.
    static std::unique_ptr<SheetModel> parse(std::span<const uint8_t> substream, std::string name, SharedStrings& strings);

    const std::string& name() const override { return name_; }
    CellValue cell(uint32_t row, uint32_t column) const override;
    bool holds_formula(uint32_t row, uint32_t column) const override;
    std::optional<uint32_t> last_used_row() const override;
    void for_each_cell(const std::function<void(uint32_t, uint32_t, const CellValue&)>& fn) const override;
    void set_number(uint32_t row, uint32_t column, double value) override;
    void set_text(uint32_t row, uint32_t column, std::string_view utf8) override;
    void hide_column(uint32_t column) override;
    bool column_hidden(uint32_t column) const override;
    void delete_row(uint32_t row) override;

    bool modified() const { return cells_modified_ || columns_modified_; }
    // The rows deleted so far, in the numbering the sheet was read with (identity when none): what
    // the globals and the other sheets say about this sheet's rows moves with it (rewriters.h).
    RowMap row_map() const {
        // Built once after the last deletion: a save asks for it several times, and copies share it.
        if (!row_map_) row_map_ = deleted_.empty() ? RowMap() : RowMap(deleted_, deleted_end_);
        return *row_map_;
    }
    // The shapes the sheet's drawing loses on save with the comments of deleted rows, for the
    // drawing group in the globals (written before the sheet); nullopt when it loses none.
    std::optional<RemovedShapes> removed_shapes() const;
    // The cells as a save writes them, for the results of formulas computed before it, row by row
    // in column order, the row numbered as written; templates, for they are called for every cell
    // of a sheet. The FORMULA runs, each with the records it owns: fn(row, column, run), stepping
    // over the other records.
    template <class Fn>
    void for_each_formula_run(Fn&& fn) const;
    // Each cell of the columns `wanted` marks, as the save writes it: fn(row, column, record), the
    // record that holds the cell (a FORMULA with what it owns), stepping over the other records.
    template <class Fn>
    void for_each_cell_in(const std::array<bool, kMaxColumns>& wanted, Fn&& fn) const;
    bool holds_formulas() const { return had_formulas_; }
    // The rows whose ROW record hides them, numbered as the save writes them; and whether the sheet
    // hides the rows it has no ROW record for (DEFAULTROWHEIGHT's fDyZero).
    std::vector<uint32_t> hidden_rows() const;
    bool hides_rows_by_default() const { return (default_row_flags_ & kRowsHiddenByDefault) != 0; }
    // Whether an AutoFilter or advanced filter is on (FILTERMODE): without one, the hidden rows
    // were hidden by hand.
    bool filters_rows() const;
    // The FORMULA records as read, and their bytes with what they own: what reading and moving
    // them takes, about (deleted rows took some).
    size_t formulas_read() const { return formulas_read_; }
    size_t row_count() const { return table_.row_count(); }
    size_t formula_bytes_read() const { return formula_bytes_read_; }
    bool holds_shared_formulas() const { return !shared_.empty(); }
    // How the save writes the sheet's formulas: FORMULA runs (as for_each_formula_run gives them)
    // with their tokens following deleted rows, unshared where a shared formula cannot stay, and
    // their caches as they stand. `elsewhere`: the rows other sheets lost, as this one's formulas
    // see them when it is copied (held by the caller while the plan lives).
    class FormulaPlan;
    std::unique_ptr<FormulaPlan> formula_plan(const SheetWriteContext& ctx, std::span<const RowShiftContext> elsewhere = {}) const;

    // The whole substream after every edit, with INDEX, DBCELL and DIMENSIONS derived again.
    // Throws Error(Unsupported) when a structure of the sheet cannot follow its deleted rows.
    // `plan`: the one the formulas' results were computed through, made with the same context,
    // whose moved records the save takes again; without one the save makes its own.
    void write(Bytes& out, const SheetWriteContext& ctx, const FormulaPlan* plan = nullptr) const;
    // The same into a stream that may let go of the bytes written so far after each row block.
    void write(StreamOut& out, const SheetWriteContext& ctx, const FormulaPlan* plan = nullptr) const;

private:
    static constexpr size_t kRowsPerBlock = 32;
    static constexpr size_t kRowRecordSize = 20;
    static constexpr uint16_t kGhostDirty = 0x0080;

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
        uint32_t host_offset;    // of the FORMULA record in the rows' cell bytes; kNoHost once gone
        uint32_t payload_offset, payload_length;
    };
    // An array formula or a data table: its host cell (where the ARRAY or TABLE record stands) and
    // its range, whose cells can only change or go all together.
    struct BlockRange {
        uint16_t host_row, host_col;
        uint16_t first_row, last_row;
        uint8_t first_col, last_col;
        bool one_cell() const { return first_row == last_row && first_col == last_col; }
    };

    SheetModel(std::span<const uint8_t> substream, std::string name, SharedStrings& strings)
        : src_(substream), name_(std::move(name)), strings_(strings) {}
    void parse();
    // Cells stored out of order, twice, or with other records between a row's: each row's cells
    // as every reader shows them, written one row after another into the table's own buffer.
    struct LooseCell {
        CellRecord cell;
        uint16_t row;
    };
    Bytes resolve_cells(std::vector<LooseCell>& loose, std::vector<SheetRow>& rows, const std::vector<int32_t>& row_index);

    [[noreturn]] void damaged(size_t offset, std::string_view why) const { xls::damaged("工作表“" + name_ + "”", offset, why); }
    void check_address(uint32_t row, uint32_t column) const {
        if (row >= kMaxRows || column >= kMaxColumns) bad_address(row, column);
    }
    [[noreturn]] void bad_address(uint32_t row, uint32_t column) const;

    static constexpr uint32_t kNoHost = UINT32_MAX;

    // A run of the row's own records, whole.
    static CellRecord whole(const cells::CellRun& run) {
        return CellRecord{uint32_t(run.offset), uint32_t(run.length), run.first_col, run.last_col, false, false};
    }

    cells::CellBytes bytes(const CellRecord& c) const {
        return c.edited ? cells::CellBytes(edits_.bytes(c.offset, c.length)) : cell_bytes_.cell(c.offset, c.length);
    }
    // An edit's record: the buffer holds only records the engine made.
    static cells::CellBytes edit_record(std::span<const uint8_t> edits, size_t at) {
        const uint8_t* record = edits.data() + at;
        return cells::CellBytes(record, biff::kRecordHeader + get_u16(record + 2));
    }
    // The row's cells in column order: its own records, with the columns that edits replaced cut
    // out of them, and the edits' records.
    template <class Fn>
    void for_each_piece(const SheetRow& r, Fn&& fn) const;
    // The row's own records, whole, decoded once for the last rows read: the merge reads about
    // ten cells of two rows by turns. They are known by their bytes, which neither edits nor
    // moves of the rows change. Valid until the next call.
    struct DecodedRow;
    const DecodedRow* decoded(const SheetRow& r) const {
        for (const DecodedRow& d : decoded_)
            if (d.cells_at == r.cells_at && d.cells_size == r.cells_size) return &d;
        return nullptr;
    }
    const DecodedRow& runs_of(const SheetRow& r) const {
        const DecodedRow* d = decoded(r);
        return d ? *d : decode_runs(r);
    }
    const DecodedRow& decode_runs(const SheetRow& r) const;
    // The record that holds the cell at `column` (< kMaxColumns): an edit's, else one of the
    // row's own; nullptr for none. Valid until the next call.
    const CellRecord* cell_record(const SheetRow& r, uint32_t column) const;
    // Where the edit of `column` stands among the row's edit records; kNoEdit when it has none.
    // A plain offset: an optional returned through memory stalled the merge's reads.
    static constexpr uint32_t kNoEdit = UINT32_MAX;
    uint32_t edit_at(const SheetRow& r, uint32_t column) const;
    // The bytes a piece is written as.
    static size_t written_size(const CellRecord& c, cells::CellBytes rec) {
        return c.cut ? cells::multi_part_size(rec, c.first_col, c.last_col) : c.length;
    }
    std::span<const uint8_t> row_record(const SheetRow& r) const { return src_.subspan(r.row_record, kRowRecordSize); }
    std::optional<uint16_t> row_format(const SheetRow& r) const;

    // Puts a new constant at (row, column) through `put`, which appends the record to the edit
    // buffer given the format the cell keeps.
    template <class Put>
    void replace_cell(uint32_t row, uint32_t column, Put&& put);
    // What a cell record leaving the sheet gives back: its shared string reference.
    void release(cells::CellBytes rec);
    void check_replaceable(cells::CellBytes formula) const;

    uint32_t original_of(uint32_t row);
    void check_deletable(uint32_t original_row) const;
    void rehearse_deletion(uint32_t original_row) const;
    std::vector<OutsideRecord> outside_records() const;

    // What becomes of each shared formula on save: kept (with its payload as it will read), or
    // unshared because its host cell was overwritten or its rows moved unevenly.
    struct SharedFate {
        bool keep = true;
        Bytes payload;
    };
    // The shared formula hosted at (row, col), original numbering.
    std::optional<size_t> shared_index(uint16_t row, uint16_t col) const;
    std::vector<SharedFate> shared_fates(const RowMap& rows, const RowShiftContext* shift) const;

public:
    class FormulaPlan {
    public:
        // The run as the save writes it, less a new cache, appended to `out`.
        void put(Bytes& out, std::span<const uint8_t> run, uint32_t row) const;
        // The same, held by the plan: asked in the order of the cells (for_each_formula_run), the
        // runs are kept up to a bound, so that the save takes them again instead of moving the
        // references a second time; the others are valid until the next call. A copied sheet's
        // run as it reads once the rows of `elsewhere` went (the run itself when none did).
        // `keep` false: not kept, for a look at a run out of the order of the cells.
        std::span<const uint8_t> moved(std::span<const uint8_t> run, uint32_t row, uint16_t col, bool keep = true) const;
        // The run moved() kept for the cell; empty when none. Fastest in the order of the cells.
        std::span<const uint8_t> kept(uint32_t row, uint16_t col) const;
        const RowShiftContext* shift() const { return shift_ ? &*shift_ : nullptr; }

    private:
        friend class SheetModel;
        static constexpr size_t kKeptBytes = 16u << 20;
        const SheetModel* model_ = nullptr;
        std::span<const RowShiftContext> elsewhere_;
        // The runs moved() kept, one after another, and where each stands by its cell's key, in
        // key order.
        mutable Bytes kept_;
        mutable std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> kept_at_;
        mutable size_t kept_cursor_ = 0;
        mutable Bytes scratch_;
        RowMap rows_;
        std::optional<RowShiftContext> shift_;  // points at rows_: the plan stays where it is made
        std::vector<SharedFate> fates_;
        // The shapes of recent formulas whose rows alone say how they move: a column of one formula
        // is moved without reading its tokens again. A slot not filled yet has an empty shape,
        // which no FORMULA has.
        struct MovedShape {
            Bytes shape;
            std::vector<uint32_t> rows;
            std::vector<uint8_t> kinds;  // of each row: a reference's, or an area's first or last
        };
        mutable std::array<MovedShape, 4> shapes_;
        mutable MovedShape candidate_;
        mutable size_t next_shape_ = 0;
    };

private:
    void put_formula_run(Bytes& out, std::span<const uint8_t> run, uint16_t row, const std::vector<SharedFate>& fates,
                         const RowShiftContext* shift, const FormulaCaches* caches, std::span<const uint8_t> kept = {}) const;
    void write_substream(StreamOut& out, const SheetWriteContext& ctx, const FormulaPlan* given) const;
    // The rows the cell table writes (those with a ROW record or cells), and where each row block
    // ends (one past its last row).
    struct EmittedRow {
        const SheetRow* row;
        uint32_t number;
        uint16_t first_col, last_col;  // of its cells, when it has any
    };
    struct TableLayout {
        std::vector<EmittedRow> rows;
        std::vector<size_t> block_ends;
    };
    TableLayout table_layout(const FormulaPlan& plan, const FormulaCaches* caches) const;
    void put_row_cells(Bytes& out, const EmittedRow& row, const FormulaPlan& plan, const FormulaCaches* caches) const;
    static bool put_kept_in_place(std::span<uint8_t> run, uint32_t row, uint16_t col, const FormulaPlan& plan, const FormulaCaches* caches);
    void write_table(StreamOut& out, uint64_t base, const TableLayout& layout, std::vector<uint32_t>& dbcells,
                     const FormulaPlan& plan, const FormulaCaches* caches) const;

    std::span<const uint8_t> src_;
    std::string name_;
    SharedStrings& strings_;

    std::vector<Rec> before_;  // BOF .. DIMENSIONS: everything before the cell table
    std::vector<Rec> stray_;   // records found among the cell table's records but not of it
    std::vector<Rec> after_;   // WINDOW2 .. EOF, embedded charts and drawings included
    std::vector<uint32_t> dbcells_;  // offsets of the DBCELL records as read
    std::vector<SharedFormula> shared_;   // in row and column order of their hosts
    std::vector<BlockRange> blocks_;      // array formulas and data tables
    std::optional<std::string> unshiftable_;  // why no row of this sheet can be deleted
    std::optional<uint32_t> defcolwidth_at_;  // offset of DEFCOLWIDTH as read
    uint16_t default_width_ = 8 * 256;        // of a column without COLINFO, 1/256 character
    uint16_t default_row_height_ = 0x00FF;    // twips
    uint16_t default_row_flags_ = 0;
    static constexpr uint16_t kRowsHiddenByDefault = 0x0002;
    bool had_colinfo_ = false;
    bool had_formulas_ = false;  // edits add none, so without any the rehearsal has no formula to try
    size_t formulas_read_ = 0, formula_bytes_read_ = 0;
    void count_formula(size_t bytes) {
        had_formulas_ = true;
        ++formulas_read_;
        formula_bytes_read_ += bytes;
    }

    CellTable table_;
    cells::CheckedCells cell_bytes_;  // where the rows' ranges are: src_ or the table's own
    ColumnInfos columns_;
    EditBuffer edits_;  // records that edits made; CellRecord::edited points here
    Bytes new_record_;  // an edit's record, put together before it goes into the row's block
    struct DecodedRow {
        uint32_t cells_at = 0, cells_size = UINT32_MAX;  // of the row decoded; none yet
        uint16_t count = 0;
        uint16_t width = 0;  // one past the last column covered
        std::array<CellRecord, kMaxColumns> cells;     // each covers a column of its own
        std::array<uint16_t, kMaxColumns> cell_of{};  // index in `cells` + 1, 0 for none
    };
    mutable std::array<DecodedRow, 2> decoded_;
    mutable size_t decoded_last_ = 0;
    mutable CellRecord found_edit_;  // what cell_record() gives for an edited cell
    bool cells_modified_ = false;
    bool columns_modified_ = false;

    // Deleted rows in the original numbering, and a cursor from a current row to its original
    // row that moves by steps, so that deleting at one place again and again stays O(1).
    std::vector<bool> deleted_;
    uint32_t deleted_end_ = 0;  // one past the last original row deleted
    mutable std::optional<RowMap> row_map_;
    uint32_t cursor_row_ = 0, cursor_original_ = 0;
};

// A sheet the save writes anew, as the stream takes it: the model, which EXTERNSHEET entries name
// it, its formulas' new caches and the plan they were computed through (both may be none).
class SheetSave final : public SubstreamWriter {
public:
    SheetSave(const SheetModel& model, std::function<bool(uint16_t)> xti_names_this_sheet, const FormulaCaches* caches,
              const SheetModel::FormulaPlan* plan)
        : model_(model), xti_(std::move(xti_names_this_sheet)), caches_(caches), plan_(plan) {}
    void write(StreamOut& out, uint32_t bof) const override { model_.write(out, SheetWriteContext(bof, xti_, caches_), plan_); }

private:
    const SheetModel& model_;
    std::function<bool(uint16_t)> xti_;
    const FormulaCaches* caches_;
    const SheetModel::FormulaPlan* plan_;
};

template <class Fn>
void SheetModel::for_each_formula_run(Fn&& fn) const {
    if (!had_formulas_) return;
    table_.for_each([&](uint32_t row, const SheetRow& r) {
        // Edits put no formulas: a row's own formula stays where no edit took its cell.
        const size_t end = size_t(r.cells_at) + r.cells_size;
        for (size_t at = cell_bytes_.next_formula(r.cells_at, end); at < end;) {
            const cells::CellRun run = cell_bytes_.run_at(at, end);
            if (edit_at(r, run.first_col) == kNoEdit) fn(row, run.first_col, cell_bytes_.cell(run.offset, run.length).bytes());
            at = cell_bytes_.next_formula(at + run.length, end);
        }
    });
}

template <class Fn>
void SheetModel::for_each_cell_in(const std::array<bool, kMaxColumns>& wanted, Fn&& fn) const {
    table_.for_each([&](uint32_t row, const SheetRow& r) {
        // An edit takes the cell of its column from the row's own records (as for_each_piece
        // cuts them); both come in column order, so the cells go out in it.
        const std::span<const uint8_t> edits = r.edited() ? edits_.records(r.edits) : std::span<const uint8_t>();
        size_t e = 0;
        auto edit_column = [&]() -> uint32_t { return e < edits.size() ? edit_record(edits, e).first_col() : UINT32_MAX; };
        auto put_edit = [&] {
            const cells::CellBytes rec = edit_record(edits, e);
            if (wanted[rec.first_col()]) fn(row, uint32_t(rec.first_col()), rec.bytes());
            e += rec.bytes().size();
        };
        const size_t end = size_t(r.cells_at) + r.cells_size;
        for (size_t at = cell_bytes_.next_cells_in(r.cells_at, end, wanted); at < end;) {
            const cells::CellRun run = cell_bytes_.run_at(at, end);
            const std::span<const uint8_t> rec = cell_bytes_.cell(run.offset, run.length).bytes();
            for (uint32_t col = run.first_col; col <= run.last_col; ++col) {
                if (!wanted[col]) continue;
                while (edit_column() < col) put_edit();
                if (edit_column() == col) put_edit();
                else fn(row, col, rec);
            }
            at = cell_bytes_.next_cells_in(at + run.length, end, wanted);
        }
        while (e < edits.size()) put_edit();
    });
}

template <class Fn>
void SheetModel::for_each_piece(const SheetRow& r, Fn&& fn) const {
    const cells::CheckedCells bytes = cell_bytes_;  // a copy that fn cannot change
    const size_t end = size_t(r.cells_at) + r.cells_size;
    if (!r.edited()) {
        for (size_t at = r.cells_at; at < end;) {
            const cells::CellRun run = bytes.run_at(at, end);
            at += run.length;
            const CellRecord c = whole(run);
            fn(c);
        }
        return;
    }
    const std::span<const uint8_t> edits = edits_.records(r.edits);
    const uint32_t edits_at = EditBuffer::records_offset(r.edits);
    size_t e = 0;  // the next edit's record
    auto edit_column = [&]() -> uint32_t { return e < edits.size() ? edit_record(edits, e).first_col() : UINT32_MAX; };
    auto put_edit = [&] {
        CellRecord c;
        c.offset = edits_at + uint32_t(e);
        c.length = uint32_t(edit_record(edits, e).bytes().size());
        c.edited = true;
        c.first_col = c.last_col = uint16_t(edit_column());
        e += c.length;
        fn(std::as_const(c));
    };
    auto put_part = [&](const cells::CellRun& run, uint32_t first, uint32_t last) {
        CellRecord c = whole(run);
        c.cut = first != run.first_col || last != run.last_col;
        c.first_col = uint16_t(first);
        c.last_col = uint16_t(last);
        fn(std::as_const(c));
    };
    for (size_t at = r.cells_at; at < end;) {
        const cells::CellRun run = bytes.run_at(at, end);
        at += run.length;
        while (edit_column() < run.first_col) put_edit();
        uint32_t col = run.first_col;
        for (uint32_t edited; (edited = edit_column()) <= run.last_col; col = edited + 1) {
            if (edited > col) put_part(run, col, edited - 1);
            put_edit();
        }
        if (col <= run.last_col) put_part(run, col, run.last_col);
    }
    while (e < edits.size()) put_edit();
}

} // namespace xls
