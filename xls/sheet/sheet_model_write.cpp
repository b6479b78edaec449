// The substream again from the model: unchanged bytes where nothing changed, the cell table laid
// out anew (INDEX, DBCELL, DIMENSIONS derived), and every record following deleted rows.

#include "xls/sheet/sheet_model.h"

#include "xls/base/sorted_find.h"
#include "xls/biff/formula_record.h"
#include "xls/biff/formula_tokens.h"
#include "xls/shift/copied_substream_shift.h"
#include "xls/shift/drawing_removal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace xls {

namespace rt = biff::rt;
namespace bf = biff::formula;

// A cell record's row as it is written now: the first field after the header of every one.
void set_row(std::span<uint8_t> record, uint32_t row) {
    if (auto f = WritableFields<biff::kRecordHeader + 2>::of(record)) f->set_u16<biff::kRecordHeader>(uint16_t(row));
}

std::optional<size_t> SheetModel::shared_index(uint16_t row, uint16_t col) const {
    auto it = std::lower_bound(shared_.begin(), shared_.end(), std::pair{row, col},
                               [](const SharedFormula& sf, std::pair<uint16_t, uint16_t> v) { return std::pair{sf.row, sf.col} < v; });
    if (it == shared_.end() || it->row != row || it->col != col) return std::nullopt;
    return size_t(it - shared_.begin());
}

// `rows` finds a host in the table as it stands (the deletions so far); `shift` is the deletion the
// formulas follow, when there is one.
std::vector<SheetModel::SharedFate> SheetModel::shared_fates(const RowMap& rows, const RowShiftContext* shift) const {
    std::vector<SharedFate> fates(shared_.size());
    for (size_t i = 0; i < shared_.size(); ++i) {
        const SharedFormula& sf = shared_[i];
        auto payload = src_.subspan(sf.payload_offset, sf.payload_length);
        // The SHRFMLA stands after its host's FORMULA: it lives only while that record does.
        bool host_alive = false;
        if (auto now = rows.row(sf.row)) {
            if (const SheetRow* r = table_.find(*now)) {
                const CellRecord* c = sf.col < kMaxColumns ? cell_record(*r, sf.col) : nullptr;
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
    // cUse stays as read: Excel's own is no exact count of the cells using the formula either.
    return fates;
}

std::unique_ptr<SheetModel::FormulaPlan> SheetModel::formula_plan(const SheetWriteContext& ctx, std::span<const RowShiftContext> elsewhere) const {
    auto plan = std::make_unique<FormulaPlan>();
    plan->model_ = this;
    plan->elsewhere_ = elsewhere;
    plan->rows_ = row_map();
    if (!plan->rows_.identity()) plan->shift_.emplace(plan->rows_, ctx.xti_names_this_sheet, true);
    plan->fates_ = shared_fates(plan->rows_, plan->shift());
    return plan;
}

// A FORMULA and the records it owns, as they read after the edits: a formula that pointed into a
// shared formula that cannot stay shared gets its own tokens, and references follow deleted rows
// (the stream marks every formula to be computed again on load). A new cache replaces the value
// and the STRING record of the old one. `kept`: the run as the plan moved it already, if it kept it.
void SheetModel::put_formula_run(Bytes& out, std::span<const uint8_t> run, uint16_t row, const std::vector<SharedFate>& fates,
                                 const RowShiftContext* shift, const FormulaCaches* caches, std::span<const uint8_t> kept) const {
    auto fate_of = [&](uint16_t r, uint16_t c) -> const SharedFate* {
        auto i = shared_index(r, c);
        return i ? &fates[*i] : nullptr;
    };
    // The runs a plan is given are the model's own (for_each_formula_run).
    const cells::CellBytes formula(run);
    uint16_t old_row = formula.row(), col = formula.first_col();
    std::optional<FormulaCache> cache;
    if (caches) cache = caches->at(row, col);
    bool in_string = false;  // the CONTINUE records of a STRING go with it
    if (!kept.empty()) {
        biff::RecordCursor records(kept, 0, "公式记录");
        while (auto record = records.try_next()) {
            in_string = record->type == rt::String || (in_string && record->type == rt::Continue);
            if (cache && in_string) continue;
            const size_t at = out.size();
            biff::put_record(out, record->type, record->data);
            if (!cache || record->type != rt::Formula) continue;
            if (auto f = biff::FormulaRecordOut::of(std::span<uint8_t>(out).subspan(at)))
                f->set_bytes<biff::kRecordHeader + bf::kValueAt>(std::span<const uint8_t, 8>(cache->value));
        }
        if (cache) put_bytes(out, cache->string);
        return;
    }
    // The FORMULA as written, where its references moved: the new cache, its row now.
    auto finish = [&](std::span<uint8_t> data) {
        // The sheet's model holds FORMULA data of 22 bytes or more.
        auto f = WritableFields<bf::kValueAt + bf::kValueSize>::of(data);
        if (!f) return;
        if (cache) f->set_bytes<bf::kValueAt>(std::span<const uint8_t, 8>(cache->value));
        f->set_u16<bf::kRowAt>(row);
    };
    // Nearly every formula: a FORMULA alone, not a cell of a shared or array formula or a table
    // (ptgExp, ptgTbl first), moved where it is written without reading its run.
    const bool alone = formula.bytes().size() == biff::kRecordHeader + formula.data_length();
    const bool linked = formula.u16<rt::Formula, bf::kTokensLengthAt>() >= 5 &&
                        (formula.bytes()[biff::kRecordHeader + bf::kTokensAt] == ptg::Exp ||
                         formula.bytes()[biff::kRecordHeader + bf::kTokensAt] == ptg::Tbl);
    if (!cache && shift && alone && !linked) {
        const size_t at = out.size();
        put_bytes(out, formula.bytes());
        const std::span<uint8_t> f(out.data() + at + biff::kRecordHeader, formula.data_length());
        if (shift_formula_cell_keeping_size(f, *shift)) return finish(f);
        out.resize(at);
    }
    cells::FormulaLinks links = cells::formula_links(formula);
    biff::RecordCursor records(run, 0, "公式记录");
    while (auto record = records.try_next()) {
        const uint16_t type = record->type;
        const std::span<const uint8_t> payload = record->data;
        in_string = type == rt::String || (in_string && type == rt::Continue);
        if (cache && in_string) continue;
        std::optional<Bytes> now;
        switch (type) {
        case rt::Formula: {
            // The record as written is where its references move; only an unshared cell, or one
            // whose cached rectangles go, changes size and is put together apart.
            const SharedFate* unshared = nullptr;
            if (links.uses_exp) {
                const SharedFate* fate = fate_of(links.anchor_row, links.anchor_col);
                if (fate && !fate->keep) unshared = fate;
            }
            if (!unshared) {
                const size_t at = out.size();
                biff::put_record(out, type, payload);
                const std::span<uint8_t> f(out.data() + at + biff::kRecordHeader, payload.size());
                if (!shift || shift_formula_cell_keeping_size(f, *shift)) {
                    finish(f);
                    continue;
                }
                out.resize(at);
            }
            Bytes f(payload.begin(), payload.end());
            if (unshared) {
                const SharedFormula& sf = shared_[size_t(unshared - fates.data())];
                f = unshare_formula_cell(f, src_.subspan(sf.payload_offset, sf.payload_length));
            }
            if (shift) shift_formula_cell_in_place(f, *shift);
            finish(f);
            now = std::move(f);
            break;
        }
        case rt::ShrFmla: {
            const SharedFate* fate = fate_of(old_row, col);
            if (fate && fate->keep) now = fate->payload;
            break;
        }
        case rt::Array: {
            now = shift ? shift_array_formula(payload, *shift) : std::optional<Bytes>(Bytes(payload.begin(), payload.end()));
            break;
        }
        case rt::Table:
            now = shift ? shift_data_table(payload, *shift) : std::optional<Bytes>(Bytes(payload.begin(), payload.end()));
            break;
        default:
            now = Bytes(payload.begin(), payload.end());
        }
        if (now) biff::put_record(out, type, *now);
    }
    if (cache) put_bytes(out, cache->string);
}

// A FORMULA run as the plan kept it, over its own bytes: only where it is one record whose size
// stayed and whose new cache, if any, has no text.
bool SheetModel::put_kept_in_place(std::span<uint8_t> run, uint32_t row, uint16_t col, const FormulaPlan& plan, const FormulaCaches* caches) {
    const std::span<const uint8_t> moved = plan.kept(row, col);
    auto f = biff::FormulaRecordOut::of(run);
    if (!f || moved.size() != run.size() || get_u16(moved.data() + 2) + biff::kRecordHeader != moved.size()) return false;
    const std::optional<FormulaCache> cache = caches ? caches->at(row, col) : std::nullopt;
    if (cache && !cache->string.empty()) return false;
    WritableBytes(run, "公式记录").set_bytes(0, moved);
    if (cache) f->set_bytes<biff::kRecordHeader + bf::kValueAt>(std::span<const uint8_t, 8>(cache->value));
    return true;
}

void SheetModel::put_row_cells(Bytes& out, const EmittedRow& row, const FormulaPlan& plan, const FormulaCaches* caches) const {
    const SheetRow& r = *row.row;
    const bool formulas_change = had_formulas_ && (cells_modified_ || caches);
    if (!r.edited()) {
        // The row's records as they stand, each cell record given its row number now; its
        // formulas as the results moved them, where they kept their size.
        const size_t start = out.size(), base = start - r.cells_at;
        put_bytes(out, cell_bytes_.bytes().subspan(r.cells_at, r.cells_size));
        bool in_place = true;
        for (size_t at = r.cells_at, end = at + r.cells_size; at < end && in_place;) {
            const cells::CellRun run = cell_bytes_.run_at(at, end);
            if (formulas_change && run.type == rt::Formula)
                in_place = put_kept_in_place(std::span<uint8_t>(out).subspan(base + at, run.length), row.number, run.first_col, plan, caches);
            set_row(std::span<uint8_t>(out).subspan(base + at), row.number);
            at += run.length;
        }
        if (in_place) return;
        out.resize(start);
    }
    for_each_piece(r, [&](const CellRecord& c) {
        const cells::CellBytes rec = bytes(c);
        size_t at = out.size();
        if (c.cut) {
            cells::put_multi_part(out, rec, c.first_col, c.last_col);
        } else if (formulas_change && rec.type() == rt::Formula) {
            put_formula_run(out, rec.bytes(), uint16_t(row.number), plan.fates_, plan.shift(), caches, plan.kept(row.number, c.first_col));
            return;
        } else {
            put_bytes(out, rec.bytes());
        }
        set_row(std::span<uint8_t>(out).subspan(at), row.number);
    });
}

// Rows go out in blocks of up to 32, each followed by a DBCELL that gives, in 16 bits, how far each
// row's cells start from the previous row's. A row whose cells take more than that ends its block,
// as Excel lays it out, so every distance fits. Formulas can grow when they are unshared, so a row
// that might not fit is written once to find out.
SheetModel::TableLayout SheetModel::table_layout(const FormulaPlan& plan, const FormulaCaches* caches) const {
    size_t unshared_growth = 0;
    if (cells_modified_)
        for (const SharedFormula& sf : shared_) unshared_growth = std::max<size_t>(unshared_growth, sf.payload_length);
    TableLayout layout;
    layout.rows.reserve(table_.row_count());
    size_t in_block = 0;
    Bytes scratch;
    table_.for_each([&](uint32_t number, const SheetRow& r) {
        if (r.row_record == kNoRowRecord && !r.has_cells()) return;
        EmittedRow& emitted = layout.rows.emplace_back(EmittedRow{&r, number, UINT16_MAX, 0});
        // Its own records one after another; an edit only adds a cell or replaces one, so the
        // columns are theirs and the edits', and the row grows by at most the edits' records
        // and the headers of the pieces they cut out of runs.
        size_t runs = 0;
        if (r.cells_size > 0) {
            for (size_t at = r.cells_at, end = at + r.cells_size; at < end; ++runs) {
                const cells::CellRun run = cell_bytes_.run_at(at, end);
                if (runs == 0) emitted.first_col = run.first_col;
                emitted.last_col = run.last_col;
                at += run.length;
            }
        }
        size_t most = r.cells_size + runs * unshared_growth;
        if (r.edited()) {
            const std::span<const uint8_t> edits = edits_.records(r.edits);
            size_t count = 0;
            for (size_t e = 0; e < edits.size(); ++count) {
                const cells::CellBytes rec = edit_record(edits, e);
                e += rec.bytes().size();
                const uint16_t col = rec.first_col();
                emitted.first_col = std::min(emitted.first_col, col);
                emitted.last_col = std::max(emitted.last_col, col);
            }
            most += edits.size() + 20 * count;
            if (unshared_growth || most > UINT16_MAX) {
                most = 0;
                for_each_piece(r, [&](const CellRecord& c) { most += written_size(c, bytes(c)) + unshared_growth; });
            }
        }
        if (caches) most += caches->string_bytes(number);  // new STRING records of text results
        if (most > UINT16_MAX && (unshared_growth || caches)) {
            scratch.clear();
            put_row_cells(scratch, layout.rows.back(), plan, caches);
            most = scratch.size();
        }
        if (++in_block == kRowsPerBlock || most > UINT16_MAX) {
            layout.block_ends.push_back(layout.rows.size());
            in_block = 0;
        }
    });
    if (in_block) layout.block_ends.push_back(layout.rows.size());
    return layout;
}

void SheetModel::write_table(StreamOut& out, uint64_t base, const TableLayout& layout, std::vector<uint32_t>& dbcells,
                             const FormulaPlan& plan, const FormulaCaches* caches) const {
    const std::vector<EmittedRow>& rows = layout.rows;
    Bytes& held = out.bytes();
    std::vector<uint64_t> cell_starts;
    size_t b = 0;
    for (size_t e : layout.block_ends) {
        const uint64_t first_row_at = out.size();
        for (size_t i = b; i < e; ++i) {
            const SheetRow& r = *rows[i].row;
            // ROW: rw, colMic, colMac, miyRw, reserved (4), grbit, ixfe; 16 bytes after the header.
            const size_t at = held.size();
            if (r.row_record != kNoRowRecord) {
                put_bytes(held, row_record(r));
            } else {
                put_u16(held, rt::Row);
                held.resize(held.size() + 18, 0);
            }
            auto row_out = WritableFields<kRowRecordSize>::of(std::span<uint8_t>(held).subspan(at));  // both 20 bytes just put
            row_out->set_u16<2>(16);
            if (r.row_record == kNoRowRecord) {
                row_out->set_u16<10>(default_row_height_);
                row_out->set_u16<16>(0x0100);  // reserved byte that must be 1
                row_out->set_u16<18>(cells::kDefaultXf);
            }
            row_out->set_u16<4>(uint16_t(rows[i].number));
            if (r.edited() || r.row_record == kNoRowRecord) {
                row_out->set_u16<6>(r.has_cells() ? rows[i].first_col : 0);
                row_out->set_u16<8>(r.has_cells() ? uint16_t(rows[i].last_col + 1) : 0);
            }
        }
        cell_starts.clear();
        for (size_t i = b; i < e; ++i) {
            cell_starts.push_back(out.size());
            put_row_cells(held, rows[i], plan, caches);
        }
        const uint64_t db_at = out.size();
        dbcells.push_back(uint32_t(db_at - base));
        put_u16(held, rt::DbCell);
        put_u16(held, uint16_t(4 + 2 * (e - b)));
        put_u32(held, uint32_t(db_at - first_row_at));
        uint64_t from = first_row_at + kRowRecordSize;
        for (uint64_t s : cell_starts) {
            if (s - from > UINT16_MAX) throw Error(ErrorKind::Internal, "内部错误：工作表“" + name_ + "”的行块索引（DBCELL）超出范围");
            put_u16(held, uint16_t(s - from));
            from = s;
        }
        b = e;
        out.let_go();  // a whole block: nothing in it is set again
    }
}

void SheetModel::write(Bytes& out, const SheetWriteContext& ctx, const FormulaPlan* plan) const {
    StreamOut stream(out);
    write(stream, ctx, plan);
}

void SheetModel::write(StreamOut& out, const SheetWriteContext& ctx, const FormulaPlan* plan) const {
    const uint64_t base = out.size();
    try {
        write_substream(out, ctx, plan);
    } catch (...) {
        // A refused save leaves nothing half written; in a file, the whole save is abandoned.
        out.truncate(base);
        throw;
    }
}

void SheetModel::write_substream(StreamOut& out, const SheetWriteContext& ctx, const FormulaPlan* given) const {
    const uint64_t base = out.size();
    Bytes& held = out.bytes();
    // INDEX gives DEFCOLWIDTH's and every DBCELL's absolute position, known once the table is out;
    // a field with nothing to point at keeps what it holds. `length`: the INDEX's data.
    auto patch_index = [&](uint64_t index_at, size_t length, std::optional<uint32_t> defcol, const std::vector<uint32_t>& dbcells) {
        if (length < 16) return;
        const uint64_t data_at = index_at + biff::kRecordHeader;
        if (defcol) out.overwrite_u32(data_at + 12, ctx.bof_offset + *defcol);
        for (size_t i = 0; i < dbcells.size() && 16 + 4 * i + 4 <= length; ++i)
            out.overwrite_u32(data_at + 16 + 4 * i, ctx.bof_offset + dbcells[i]);
    };

    if (!modified()) {
        // Byte for byte; only the absolute offsets in INDEX follow the sheet to where it stands now.
        put_bytes(held, src_);
        for (const Rec& r : before_)
            if (r.type == rt::Index && r.depth == 1)
                patch_index(base + r.offset, r.length - biff::kRecordHeader, defcolwidth_at_, dbcells_);
        return;
    }

    // Everything outside the cell table follows deleted rows; most structures that cannot fail
    // here, before anything is written.
    std::unique_ptr<FormulaPlan> own;
    if (!given) own = formula_plan(ctx);
    const FormulaPlan* const plan = given ? given : own.get();
    const std::vector<OutsideRecord> outside = outside_records();
    std::optional<SheetRecordShift> moved;
    if (plan->shift_) moved.emplace(outside, *plan->shift_);
    // What DIMENSIONS and INDEX say, from the rows and cells as they are now.
    const TableLayout layout = table_layout(*plan, ctx.caches);
    const size_t blocks = layout.block_ends.size();
    if (16 + 4 * blocks > biff::kMaxRecordData)
        throw Error(ErrorKind::Unsupported, "工作表“" + name_ + "”的行块过多，无法写出行块索引（INDEX）");
    uint32_t used_first = UINT32_MAX, used_last = 0, rows_first = UINT32_MAX, rows_last = 0;
    uint16_t col_first = UINT16_MAX, col_last = 0;
    for (const EmittedRow& e : layout.rows) {
        const bool has_cells = e.row->has_cells();
        rows_first = std::min(rows_first, e.number);
        rows_last = e.number;
        if (has_cells || row_format(*e.row)) {
            used_first = std::min(used_first, e.number);
            used_last = e.number;
        }
        if (has_cells) {
            col_first = std::min(col_first, e.first_col);
            col_last = std::max(col_last, e.last_col);
        }
    }
    const bool emitted = !layout.rows.empty();

    size_t record_index = 0;
    auto put_outside = [&](size_t i) {
        if (moved) moved->write(held, i);
        else biff::put_record(held, outside[i].record.type, outside[i].record.data);
    };

    std::vector<uint64_t> index_at;  // every INDEX, should a writer have put more than one
    const size_t index_length = 16 + 4 * blocks;
    std::optional<uint32_t> defcol_at;
    bool columns_written = false;
    auto write_columns = [&] {
        if (!columns_written) columns_.write(held);
        columns_written = true;
    };
    for (const Rec& r : before_) {
        auto rec = src_.subspan(r.offset, r.length);
        size_t i = record_index++;
        switch (r.depth == 1 ? r.type : 0) {
        case rt::Index: {
            index_at.push_back(out.size());
            Bytes data(index_length, 0);
            if (emitted) {
                auto f = *WritableFields<16>::of(data);  // 16 bytes before the blocks' offsets
                f.set_u32<4>(rows_first);
                f.set_u32<8>(rows_last + 1);
            }
            biff::put_record(held, rt::Index, data);
            break;
        }
        case rt::DefColWidth:
            defcol_at = uint32_t(out.size() - base);
            put_bytes(held, rec);
            break;
        case rt::ColInfo: write_columns(); break;
        case rt::Dimensions: {
            if (!had_colinfo_) write_columns();
            std::array<uint8_t, 14> data{};
            if (used_first != UINT32_MAX) {
                auto f = WritableFields<14>::fixed(data);
                f.set_u32<0>(used_first);
                f.set_u32<4>(used_last + 1);
                if (col_first != UINT16_MAX) {
                    f.set_u16<8>(col_first);
                    f.set_u16<10>(uint16_t(col_last + 1));
                } else {
                    f.set_u16<10>(1);  // formatted rows only: the first column, as Excel has it
                }
            }
            biff::put_record(held, rt::Dimensions, data);
            break;
        }
        default: put_outside(i);
        }
    }
    write_columns();

    std::vector<uint32_t> dbcells;
    write_table(out, base, layout, dbcells, *plan, ctx.caches);
    for (; record_index < outside.size(); ++record_index) put_outside(record_index);
    for (uint64_t at : index_at) patch_index(at, index_length, defcol_at, dbcells);
}

namespace {

// What a row of a plain shape belongs to.
enum RowKind : uint8_t { kRefRow, kAreaFirst, kAreaLast };

// Tokens whose moving is their rows' alone: references and areas on the sheet itself, and tokens
// without a place (operators, constants, functions, names, references lost already).
bool plain_token(uint8_t base) {
    return (base >= 0x03 && base <= 0x17) || base == 0x19 || (base >= 0x1C && base <= 0x1F) || base == ptg::Func ||
           base == ptg::FuncVar || base == ptg::Name || base == ptg::Ref || base == ptg::Area || base == ptg::RefErr ||
           base == ptg::AreaErr;
}

// A FORMULA alone, its token stream with the rows of its references left out, into `shape`; false
// for a run with other records, a cell of a shared or array formula or a data table, or tokens
// that do not read. Such formulas move alike wherever their references point: a reference that
// loses its row turns #REF!, which never fails. With `kinds`, also false unless every token is
// plain_token: then the rows alone say how the formula moves.
bool formula_shape(cells::CellBytes run, Bytes& shape, std::vector<uint32_t>& rows, std::vector<uint8_t>* kinds = nullptr) {
    const std::span<const uint8_t> rec = run.bytes();
    const auto f = Fields<biff::kRecordHeader + bf::kTokensAt>::of(rec);
    if (!f || f->u16<2>() != rec.size() - biff::kRecordHeader) return false;  // no records of its own after it
    const std::span<const uint8_t> payload = rec.subspan(biff::kRecordHeader);
    const size_t cce = f->u16<biff::kRecordHeader + bf::kTokensLengthAt>();
    if (cce > payload.size() - bf::kTokensAt) return false;
    shape.assign(payload.begin() + bf::kTokensLengthAt, payload.end());
    rows.clear();
    if (kinds) kinds->clear();
    const size_t base = 2;  // the tokens after cce
    auto no_row = [&](size_t at, RowKind kind = kRefRow) {
        shape[base + at] = shape[base + at + 1] = 0;
        rows.push_back(uint32_t(base + at));
        if (kinds) kinds->push_back(kind);
    };
    try {
        FormulaTokenReader tokens(payload.subspan(bf::kTokensAt, cce), payload.subspan(bf::kTokensAt + cce), "公式");
        while (auto t = tokens.next()) {
            const size_t at = t->offset;
            if (kinds && !plain_token(ptg::base_id(t->id))) return false;
            const uint8_t base = ptg::base_id(t->id);
            if (base == ptg::Exp || base == ptg::Tbl) return false;
            const ptg::ReferenceFields fields = ptg::reference_fields(base);
            if (fields.corners == 1) no_row(at + fields.first.row);
            if (fields.corners == 2) {
                no_row(at + fields.first.row, kAreaFirst);
                no_row(at + fields.last.row, kAreaLast);
            }
        }
    } catch (const Error&) {
        return false;
    }
    return true;
}

// Whether the FORMULA alone has the shape of the one before, `rows` where its rows stand: the same
// bytes but for those, so its tokens read the same.
bool same_shape(cells::CellBytes run, const Bytes& shape, const std::vector<uint32_t>& rows) {
    const std::span<const uint8_t> rec = run.bytes();
    if (rec.size() != biff::kRecordHeader + bf::kTokensLengthAt + shape.size() || get_u16(rec.data() + 2) != rec.size() - biff::kRecordHeader)
        return false;
    const uint8_t* bytes = rec.data() + biff::kRecordHeader + bf::kTokensLengthAt;
    size_t at = 0;
    for (const uint32_t row : rows) {
        if (std::memcmp(bytes + at, shape.data() + at, row - at) != 0) return false;
        at = row + 2;
    }
    return std::memcmp(bytes + at, shape.data() + at, shape.size() - at) == 0;
}

} // namespace

// A FORMULA alone of a recent plain shape moves as its rows say, as FormulaShifter's shift_ref and
// shift_area move a cell's formula: a reference's row to its new number, an area's rows as
// moved_rows() gives them. A reference to a row that went, or an area that lost every row, turns
// #REF!: that is left to the shifter, and so is every other formula.
void SheetModel::FormulaPlan::put(Bytes& out, std::span<const uint8_t> run, uint32_t row) const {
    const cells::CellBytes formula(run);
    if (!shift_) return model_->put_formula_run(out, run, uint16_t(row), fates_, shift(), nullptr);
    for (const MovedShape& s : shapes_) {
        if (!same_shape(formula, s.shape, s.rows)) continue;
        const size_t at = out.size();
        put_bytes(out, formula.bytes());
        const std::span<uint8_t> f(out.data() + at + biff::kRecordHeader, formula.data_length());
        WritableBytes shape(f.subspan(bf::kTokensLengthAt), "公式记录");
        bool moved = true;
        for (size_t k = 0; k < s.rows.size() && moved; ++k) {
            const size_t first = s.rows[k];
            if (s.kinds[k] == kRefRow) {
                const std::optional<uint32_t> now = rows_.row(shape.u16(first));
                if (now) shape.set_u16(first, uint16_t(*now));
                moved = now.has_value();
                continue;
            }
            const size_t last = s.rows[++k];  // an area's first row comes before its last
            const auto now = moved_rows(rows_, shape.u16(first), shape.u16(last));
            if (now) {
                shape.set_u16(first, uint16_t(now->first));
                shape.set_u16(last, uint16_t(now->second));
            }
            moved = now.has_value();
        }
        if (moved) {
            WritableFields<bf::kTokensAt>::of(f)->set_u16<bf::kRowAt>(uint16_t(row));  // same_shape saw its 22 bytes
            return;
        }
        // A reference lost its row: the shifter turns it #REF!; the shape stays known.
        out.resize(at);
        return model_->put_formula_run(out, run, uint16_t(row), fates_, shift(), nullptr);
    }
    model_->put_formula_run(out, run, uint16_t(row), fates_, shift(), nullptr);
    if (!formula_shape(formula, candidate_.shape, candidate_.rows, &candidate_.kinds)) return;
    std::swap(shapes_[next_shape_], candidate_);
    next_shape_ = (next_shape_ + 1) % shapes_.size();
}

std::span<const uint8_t> SheetModel::FormulaPlan::moved(std::span<const uint8_t> run, uint32_t row, uint16_t col, bool keep) const {
    if (!model_->modified()) {
        if (elsewhere_.empty()) return run;
        // A copied sheet's references to the rows that edited sheets lost move as the copy is patched.
        scratch_.assign(run.begin(), run.end());
        for (const RowShiftContext& ctx : elsewhere_) shift_references_in_place(scratch_, ctx, model_->name());
        return scratch_;
    }
    const uint32_t key = key_of(row, col);
    if (keep && kept_.size() < kKeptBytes && (kept_at_.empty() || kept_at_.back().first < key)) {
        if (kept_at_.empty()) {
            // Room once: growing by doubling would touch every page twice over.
            kept_.reserve(std::min(model_->formula_bytes_read(), kKeptBytes) + 64);
            kept_at_.reserve(model_->formulas_read());
        }
        const size_t at = kept_.size();
        put(kept_, run, row);
        kept_at_.push_back({key, {uint32_t(at), uint32_t(kept_.size() - at)}});
        return std::span<const uint8_t>(kept_).subspan(at);
    }
    scratch_.clear();
    put(scratch_, run, row);
    return scratch_;
}

std::span<const uint8_t> SheetModel::FormulaPlan::kept(uint32_t row, uint16_t col) const {
    const uint32_t key = key_of(row, col);
    auto it = find_from(kept_at_, kept_cursor_, key);
    if (it == kept_at_.end() || it->first != key) return {};
    return std::span<const uint8_t>(kept_).subspan(it->second.first, it->second.second);
}

// Before the first deletion: everything the save will ask of the row shift, asked now with that
// one row gone, so that a sheet it cannot keep right refuses the deletion and stays as it was.
void SheetModel::rehearse_deletion(uint32_t original_row) const {
    std::vector<bool> gone(kMaxRows, false);
    gone[original_row] = true;
    const RowMap rows(gone, original_row + 1);
    const RowShiftContext shift(rows, {}, true);
    SheetRecordShift moved(outside_records(), shift);
    const std::vector<SharedFate> fates = shared_fates(RowMap(), &shift);
    Bytes scratch, shape;
    std::vector<uint32_t> shape_rows;
    bool shape_moved = false;  // the shape of the last formula, which was moved
    // Shapes moved already, a few by their hash: a column of one formula is moved once.
    std::array<Bytes, 64> rehearsed;
    auto rehearse = [&](uint32_t number, cells::CellBytes rec) {
        if (shape_moved && same_shape(rec, shape, shape_rows)) return;
        shape_moved = false;
        Bytes* slot = nullptr;
        if (formula_shape(rec, shape, shape_rows)) {
            slot = &rehearsed[std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(shape.data()), shape.size())) %
                              rehearsed.size()];
            if (*slot == shape) {
                shape_moved = true;
                return;
            }
        }
        scratch.clear();
        put_formula_run(scratch, rec.bytes(), uint16_t(number), fates, &shift, nullptr);
        if (slot) {
            slot->assign(shape.begin(), shape.end());
            shape_moved = true;
        }
    };
    for_each_formula_run([&](uint32_t number, uint16_t, std::span<const uint8_t> run) {
        if (number != original_row) rehearse(number, cells::CellBytes(run));
    });
}

std::optional<RemovedShapes> SheetModel::removed_shapes() const {
    if (deleted_.empty()) return std::nullopt;
    const std::vector<OutsideRecord> outside = outside_records();
    NoteRemoval plan = plan_note_removal(outside, drawing_pieces(outside), row_map());
    if (plan.shapes.removed() == 0) return std::nullopt;
    return std::move(plan.shapes);
}

} // namespace xls
