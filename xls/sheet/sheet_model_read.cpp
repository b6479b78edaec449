// Reading a worksheet substream into the model: the records around the cell table, the rows and
// the byte ranges of their cells.

#include "xls/sheet/sheet_model.h"

#include "xls/biff/substream_depth.h"

#include <algorithm>
#include <array>
#include <optional>

namespace xls {

namespace rt = biff::rt;

void SheetModel::parse() {
    const size_t n = src_.size();
    if (n > INT32_MAX) throw Error(ErrorKind::Unsupported, "工作表“" + name_ + "”过大");
    if (n == 0) damaged(0, "没有任何记录");

    // Where each row number stands in `rows`, -1 for none yet; as long as the highest row seen.
    std::vector<int32_t> row_index;
    auto index_of_row = [&](uint16_t r) -> int32_t& {
        if (r >= row_index.size()) row_index.resize(size_t(r) + 1, -1);
        return row_index[r];
    };
    std::vector<SheetRow> rows;
    rows.reserve(std::min<size_t>(kMaxRows, n / 20));
    row_index.reserve(rows.capacity());
    std::vector<Rec> pending;  // records since the last cell-table record
    bool in_table = false;
    biff::SubstreamDepth depth;
    bool ended = false;  // past the sheet's own EOF
    std::optional<size_t> dimensions_at;  // index in before_

    // Cells come row by row in nearly every file, a row's records one after another in column
    // order; `ordered` says whether this one's did. Each row then is the range of its records;
    // otherwise every cell record is listed, to be sorted out at the end.
    bool ordered = true;
    bool in_run = false;
    uint16_t run_row = 0, run_last_col = 0;
    size_t run_begin = 0, run_end = 0;
    std::vector<LooseCell> loose;
    auto close_run = [&] {
        if (!in_run) return;
        SheetRow& row = rows[size_t(row_index[run_row])];
        row.cells_at = uint32_t(run_begin);
        row.cells_size = uint32_t(run_end - run_begin);
        in_run = false;
    };
    // The rows' ranges hold only cell records checked below.
    const cells::CheckedCells read_cells(src_);
    auto go_loose = [&] {
        close_run();
        ordered = false;
        for (SheetRow& row : rows) {
            for (size_t at = row.cells_at, end = at + row.cells_size; at < end;) {
                const cells::CellRun run = read_cells.run_at(at, end);
                loose.push_back({whole(run), uint16_t(row.key)});
                at += run.length;
            }
            row.cells_size = 0;
        }
    };
    // Records held back since the last cell-table record stand among the table's records.
    auto keep_pending_as_stray = [&] {
        stray_.insert(stray_.end(), pending.begin(), pending.end());
        pending.clear();
    };
    auto table_record = [&] {
        if (!pending.empty()) keep_pending_as_stray();
        in_table = true;
    };

    const std::string where = "工作表“" + name_ + "”";
    biff::RecordCursor cursor(src_, 0, where.c_str());
    // The type of the record at the cursor, to see whether the cell before it owns it; nullopt
    // where no whole header is left, which the cursor's next() then reports.
    auto type_ahead = [&]() -> std::optional<uint16_t> {
        const auto header = Fields<biff::kRecordHeader>::of(src_.subspan(cursor.offset()));
        if (!header) return std::nullopt;
        return header->u16<0>();
    };
    while (!cursor.at_end()) {
        const biff::Record record = cursor.next();
        const size_t pos = record.offset;
        const uint16_t type = record.type;
        const size_t len = record.length;
        const std::span<const uint8_t> data = record.data;
        Rec rec{uint32_t(pos), uint32_t(biff::kRecordHeader + len), type, 1};

        if (pos == 0 && type != rt::Bof) damaged(pos, "不以 BOF 开头");
        // Embedded substreams (charts) and anything past the sheet's EOF are kept as they are.
        const int level = ended ? 0 : depth.of(type);
        if (ended || level != 1 || type == rt::Bof) {
            rec.depth = uint8_t(std::min(level, 255));
            (in_table ? pending : before_).push_back(rec);
            continue;
        }

        if (type == rt::Row) {
            const auto row_fields = biff::fields_of<rt::Row>(record);
            if (!row_fields) damaged(pos, "ROW 记录过短");
            table_record();
            uint16_t r = row_fields->u16<0>();
            if (index_of_row(r) < 0) {
                row_index[r] = int32_t(rows.size());
                SheetRow row;
                row.key = row.original = r;
                row.row_record = uint32_t(pos);
                rows.push_back(std::move(row));
            } else if (rows[size_t(row_index[r])].row_record == kNoRowRecord) {
                rows[size_t(row_index[r])].row_record = uint32_t(pos);
            }
        } else if (cells::is_cell_record(type)) {
            table_record();
            uint16_t last = cells::checked_last_column(record);
            size_t end = record.end();
            // A formula owns the records after it that hold its text result and its shared,
            // array or table formula; any record may run on into CONTINUE records.
            const cells::CellBytes cell = read_cells.cell(pos, end - pos);
            uint16_t r = cell.row();
            uint16_t first = cell.first_col();
            while (const auto ahead = type_ahead()) {
                bool owned = *ahead == rt::Continue || (type == rt::Formula && cells::is_formula_companion(*ahead));
                if (!owned) break;
                const auto next = cursor.next();
                if (next.type == rt::ShrFmla) {
                    if (next.length < 10) damaged(next.offset, "SHRFMLA 记录过短");
                    shared_.push_back({r, first, uint32_t(pos), uint32_t(next.offset + biff::kRecordHeader), uint32_t(next.length)});
                } else if (next.type == rt::Array || next.type == rt::Table) {
                    const auto ref = Fields<6>::of(next.data);  // the range: rows, then columns
                    if (!ref) damaged(next.offset, "ARRAY/TABLE 记录过短");
                    blocks_.push_back({r, first, ref->u16<0>(), ref->u16<2>(), ref->u8<4>(), ref->u8<5>()});
                }
                end = next.end();
            }
            if (type == rt::Formula) count_formula(end - pos);
            if (index_of_row(r) < 0) {
                row_index[r] = int32_t(rows.size());
                SheetRow row;
                row.key = row.original = r;
                rows.push_back(row);
            }
            if (ordered) {
                if (in_run && r == run_row) {
                    // Anything between two of a row's records, or columns not going up, breaks the row's range.
                    if (pos != run_end || first <= run_last_col) go_loose();
                } else {
                    close_run();
                    if (rows[size_t(row_index[r])].cells_size > 0) go_loose();  // the row's cells come in more than one run
                }
            }
            if (ordered) {
                if (!in_run) {
                    in_run = true;
                    run_row = r;
                    run_begin = pos;
                }
                run_end = end;
                run_last_col = last;
                // The row's next cells, each right after the last in column order as nearly every
                // writer puts them, taken here as the walk would take them, without its other cases.
                while (const std::optional<biff::Record> next = cursor.peek()) {
                    if (!cells::is_cell_record(next->type)) break;
                    const auto place = Fields<4>::of(next->data);  // row, column
                    if (!place || place->u16<0>() != run_row || place->u16<2>() <= run_last_col) break;
                    // A CONTINUE there would be the cell's; so would a formula's result or the
                    // formula it shares: those go the whole way above.
                    const size_t after = next->end();
                    if (const auto header = Fields<biff::kRecordHeader>::of(src_.subspan(after));
                        header && (header->u16<0>() == rt::Continue || (next->type == rt::Formula && cells::is_formula_companion(header->u16<0>()))))
                        break;
                    if (next->type == rt::Formula) count_formula(after - next->offset);
                    cursor.next();
                    run_last_col = cells::checked_last_column(*next);
                    run_end = after;
                }
            } else {
                CellRecord c;
                c.offset = uint32_t(pos);
                c.length = uint32_t(end - pos);
                c.first_col = first;
                c.last_col = last;
                loose.push_back({c, r});
            }
        } else if (type == rt::DbCell) {
            table_record();
            dbcells_.push_back(uint32_t(pos));
        } else {
            if (type == rt::Eof) ended = true;
            if (in_table) {
                pending.push_back(rec);
            } else {
                switch (type) {
                case rt::DefColWidth:
                    if (const auto f = Fields<2>::of(data)) {
                        defcolwidth_at_ = uint32_t(pos);
                        default_width_ = uint16_t(std::min<unsigned>(f->u16<0>(), 255) * 256);
                    }
                    break;
                case rt::ColInfo:
                    columns_.add_record(record);
                    had_colinfo_ = true;
                    break;
                case rt::Dimensions: dimensions_at = before_.size(); break;
                case rt::DefaultRowHeight:
                    if (const auto f = Fields<4>::of(data)) {
                        default_row_flags_ = f->u16<0>();
                        default_row_height_ = f->u16<2>();
                    }
                    break;
                }
                before_.push_back(rec);
            }
        }
    }
    // A standard width, when given, is the exact width of columns without COLINFO.
    for (const Rec& r : before_) {
        if (r.type != rt::DxGCol) continue;
        const auto f = Fields<biff::min_length(rt::DxGCol)>::of(src_.subspan(r.offset + biff::kRecordHeader, r.length - biff::kRecordHeader));
        if (f) default_width_ = f->u16<0>();
    }
    after_ = std::move(pending);

    if (!in_table) {
        // No cell table: it would stand after DIMENSIONS, else before the sheet's own WINDOW2 or
        // EOF; an embedded chart's EOF would put the cells inside the chart, where no reader looks.
        size_t split = before_.size();
        if (dimensions_at) {
            split = *dimensions_at + 1;
        } else {
            for (size_t i = 1; i < before_.size(); ++i)
                if (before_[i].depth == 1 && (before_[i].type == rt::Window2 || before_[i].type == rt::Eof)) { split = i; break; }
        }
        after_.assign(before_.begin() + ptrdiff_t(split), before_.end());
        before_.resize(split);
    }

    close_run();
    Bytes own_cells;
    if (!ordered) own_cells = resolve_cells(loose, rows, row_index);
    auto by_number = [](const SheetRow& a, const SheetRow& b) { return a.key < b.key; };
    if (!std::is_sorted(rows.begin(), rows.end(), by_number)) std::sort(rows.begin(), rows.end(), by_number);
    table_.assign(std::move(rows), std::move(own_cells));
    cell_bytes_ = cells::CheckedCells(ordered ? src_ : table_.own_cells());
    auto by_host = [](const SharedFormula& a, const SharedFormula& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; };
    if (!std::is_sorted(shared_.begin(), shared_.end(), by_host)) std::sort(shared_.begin(), shared_.end(), by_host);
    unshiftable_ = unshiftable_structure(outside_records());
}

Bytes SheetModel::resolve_cells(std::vector<LooseCell>& loose, std::vector<SheetRow>& rows, const std::vector<int32_t>& row_index) {
    // Cells in row and column order. A cell stored twice shows its last record in every reader:
    // each column of a row goes to the last record that covers it, and a MULRK or MULBLANK that
    // keeps only some of its columns is cut to them.
    std::stable_sort(loose.begin(), loose.end(), [](const LooseCell& a, const LooseCell& b) {
        return a.row != b.row ? a.row < b.row : a.cell.first_col < b.cell.first_col;
    });
    // Shared formulas stand in the order of their hosts in the substream; they follow their
    // host to its place in the new bytes, or lose it.
    std::vector<uint32_t> host_at(shared_.size(), kNoHost);
    auto move_host = [&](uint32_t from, uint32_t to) {
        auto it = std::lower_bound(shared_.begin(), shared_.end(), from, [](const SharedFormula& sf, uint32_t v) { return sf.host_offset < v; });
        for (; it != shared_.end() && it->host_offset == from; ++it) host_at[size_t(it - shared_.begin())] = to;
    };
    Bytes out;
    std::array<int32_t, kMaxColumns> owner;
    for (size_t i = 0; i < loose.size();) {
        size_t j = i;
        while (j < loose.size() && loose[j].row == loose[i].row) ++j;
        owner.fill(-1);
        for (size_t k = i; k < j; ++k)
            for (uint32_t col = loose[k].cell.first_col; col <= loose[k].cell.last_col; ++col)
                if (owner[col] < 0 || loose[size_t(owner[col])].cell.offset < loose[k].cell.offset) owner[col] = int32_t(k);
        SheetRow& row = rows[size_t(row_index[loose[i].row])];
        row.cells_at = uint32_t(out.size());
        for (uint32_t col = 0; col < kMaxColumns;) {
            if (owner[col] < 0) { ++col; continue; }
            const CellRecord& whole = loose[size_t(owner[col])].cell;
            const cells::CellBytes rec = cells::CheckedCells(src_).cell(whole.offset, whole.length);
            uint32_t last = col;
            while (last + 1 < kMaxColumns && owner[last + 1] == owner[col]) ++last;
            if (col == whole.first_col && last == whole.last_col) {
                if (rec.type() == rt::Formula) move_host(whole.offset, uint32_t(out.size()));
                put_bytes(out, rec.bytes());
            } else {
                cells::put_multi_part(out, rec, uint16_t(col), uint16_t(last));
            }
            col = last + 1;
        }
        if (out.size() > INT32_MAX) throw Error(ErrorKind::Unsupported, "工作表“" + name_ + "”过大");
        row.cells_size = uint32_t(out.size() - row.cells_at);
        i = j;
    }
    for (size_t i = 0; i < shared_.size(); ++i) shared_[i].host_offset = host_at[i];
    return out;
}

std::unique_ptr<SheetModel> SheetModel::parse(std::span<const uint8_t> substream, std::string name, SharedStrings& strings) {
    std::unique_ptr<SheetModel> model(new SheetModel(substream, std::move(name), strings));
    model->parse();
    return model;
}

} // namespace xls
