/*
 * Checks a workbook stream against itself and gives back what disagrees as a list of messages. The
 * string table is checked first, then a SheetChecker walks the records of one sheet at a time,
 * gathering rows, cells and DBCELL positions. DBCELL and cell order are judged during the walk;
 * DIMENSIONS and INDEX wait until its end, because they describe records that come after them. The
 * LABELSST counts of the sheets are summed and compared with the SST's total last. The checks
 * append to one shared vector, so messages stand in the order they were found.
 */
#include "xls/stream/stream_check.h"

#include "xls/biff/substream_depth.h"

#include <algorithm>
#include <map>
#include <optional>

namespace xls {

namespace {

using biff::Record;
namespace rt = biff::rt;

// Rows and columns count from 0 and last_col is inclusive; a single cell has first_col equal to
// last_col.
struct CellAt {
    uint32_t row;
    uint16_t first_col;
    uint16_t last_col;
};

// Cell records and where they stand; nullopt for every other record.
std::optional<CellAt> cell_of(const Record& r) {
    // A cell record too short for its row and column gives nullopt, so the caller passes over it
    // as it does over a record that is no cell.
    switch (r.type) {
    case rt::Formula: case rt::Number: case rt::Rk: case rt::LabelSst: case rt::Label:
    case rt::RString: case rt::Blank: case rt::BoolErr:
        if (const auto f = Fields<4>::of(r.data)) return CellAt{f->u16<0>(), f->u16<2>(), f->u16<2>()};
        return std::nullopt;
    // Six bytes are the least that hold row, first column and last column, so the last two bytes
    // can be read without parsing the cells between. A MULBLANK over columns 2 to 5 gives
    // first_col 2 and last_col 5.
    case rt::MulRk: case rt::MulBlank:
        // The last column ends the record.
        if (const auto f = Fields<6>::of(r.data)) return CellAt{f->u16<0>(), f->u16<2>(), Fields<2>::of(r.data.last(2))->u16<0>()};
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// Good for one run over one sheet, since nothing resets the gathered lists. It keeps references to
// the stream, the sheet and the problem list, which must outlive it.
class SheetChecker {
public:
    SheetChecker(const WorkbookStream& wb, const SheetSubstream& sheet, std::vector<std::string>& problems)
        : wb_(wb), sheet_(sheet), problems_(problems), who_("工作表“" + sheet.info.name + "”") {}

    // Counted during run(), so it is 0 before that.
    size_t string_references() const { return string_references_; }

    void run() {
        biff::RecordCursor cur(wb_.bytes(), sheet_.bof, "工作簿数据流");
        biff::SubstreamDepth depth;
        for (;;) {
            Record r = cur.next();
            const int level = depth.of(r.type);
            if (depth.closed()) break;
            // Level 1 is the sheet's own records; those of an embedded chart lie deeper and must
            // not be mixed with the sheet's rows and cells.
            if (level == 1 && r.type != rt::Bof) top_level(r);
        }
        close_block(std::nullopt);
        finish();
    }

private:
    void problem(uint32_t offset, const std::string& what) {
        problems_.push_back(who_ + "（偏移 " + std::to_string(offset) + "）：" + what);
    }

    void top_level(const Record& r) {
        switch (r.type) {
        case rt::Index:
            // The first INDEX counts. It is kept for finish(), when the DBCELLs it lists have been
            // met.
            if (!index_) index_ = r;
            return;
        case rt::Dimensions:
            if (!dimensions_) dimensions_ = r;
            return;
        case rt::Row: {
            const auto f = Fields<2>::of(r.data);  // only rw is read here
            if (!f) return problem(r.offset, "ROW 记录过短");
            uint32_t row = f->u16<0>();
            // A ROW after cells starts a new block even without a DBCELL. Closing the old block
            // first keeps this row from being counted or ordered against the old block's rows.
            if (block_has_cells_) close_block(r.offset), problem(r.offset, "ROW 记录出现在本块的单元格之后（缺少 DBCELL）");
            // Tested before the row is added, so the message comes at the 33rd ROW of a block and
            // is not repeated at the 34th.
            if (block_rows_.size() == 32) problem(r.offset, "一个行块超过 32 行");
            if (!block_rows_.empty() && row <= block_rows_.back().row) problem(r.offset, "ROW 记录不是按行号递增");
            block_rows_.push_back({row, r.offset, r.end(), std::nullopt});
            all_rows_.push_back(row);
            return;
        }
        case rt::DbCell:
            // Must come before close_block, which empties the rows this check compares with.
            check_dbcell(r);
            dbcells_.push_back(r.offset);
            close_block(std::nullopt);
            return;
        default:
            break;
        }
        auto cell = cell_of(r);
        if (!cell) return;
        cells_.push_back(*cell);
        if (const auto sst = r.type == rt::LabelSst ? biff::fields_of<rt::LabelSst>(r) : std::nullopt) {
            ++string_references_;
            // Valid indexes run from 0 to size - 1. A reference out of range has still been
            // counted above, as the SST's total counts references, not distinct strings.
            if (uint32_t isst = sst->u32<6>(); isst >= wb_.strings().size())
                problem(r.offset, "LABELSST 引用的字符串序号 " + std::to_string(isst) + " 超出 SST（共 " +
                                      std::to_string(wb_.strings().size()) + " 个）");
        }
        if (cell->last_col < cell->first_col) problem(r.offset, "MULRK/MULBLANK 的列范围颠倒");
        // Order is kept across blocks, and an overlap counts as disorder: after a MULRK over
        // columns 2 to 5, a cell of the same row in column 5 is reported and one in column 6
        // passes.
        if (last_cell_ && (cell->row < last_cell_->row ||
                           (cell->row == last_cell_->row && cell->first_col <= last_cell_->last_col)))
            problem(r.offset, "单元格不是按行、列顺序排列（第 " + std::to_string(cell->row + 1) + " 行）");
        last_cell_ = *cell;
        // Asks all_rows_, not block_rows_: once the sheet has had a ROW, a cell straight after a
        // DBCELL finds an empty block and is reported below.
        if (all_rows_.empty()) return;  // a writer that gives no ROW records gives no blocks either
        block_has_cells_ = true;
        auto it = std::find_if(block_rows_.begin(), block_rows_.end(), [&](const auto& b) { return b.row == cell->row; });
        if (it == block_rows_.end()) {
            problem(r.offset, "第 " + std::to_string(cell->row + 1) + " 行的单元格不属于所在行块的 ROW 记录");
        } else if (!it->first_cell) {
            // Later cells of the row leave this alone, because DBCELL points at the first cell of
            // a row.
            it->first_cell = r.offset;
        }
    }

    void check_dbcell(const Record& r) {
        const auto f = biff::fields_of<rt::DbCell>(r);
        if (!f) return problem(r.offset, "DBCELL 记录过短");
        if (block_rows_.empty()) return problem(r.offset, "DBCELL 前面没有 ROW 记录");
        uint32_t back = f->u32<0>();
        if (r.offset - back != block_rows_.front().offset)
            problem(r.offset, "DBCELL 指向的第一条 ROW 记录位置不对（" + std::to_string(r.offset - back) + "，应为 " +
                                  std::to_string(block_rows_.front().offset) + "）");
        // Four bytes of distance to the first ROW, then two per row: a length of 10 gives 3
        // offsets.
        size_t n = (r.length - 4) / 2;
        if (n > 32) problem(r.offset, "DBCELL 的行偏移超过 32 个");
        // Offsets form a chain: the first counts from the end of the block's first ROW, the next
        // from the previous row's first cell. If that ROW ends at 1020 and the rows' first cells
        // stand at 1060 and 1100, the offsets are 40 and 40.
        uint32_t base = block_rows_.front().end;
        ByteReader offsets(r.data, "DBCELL 记录", r.offset + biff::kRecordHeader);
        offsets.skip(4);
        for (size_t k = 0; k < n && k < block_rows_.size(); ++k) {
            base += offsets.u16();
            const auto& br = block_rows_[k];
            if (br.first_cell && *br.first_cell != base)
                problem(r.offset, "DBCELL 中第 " + std::to_string(br.row + 1) + " 行首个单元格的偏移不对（" +
                                      std::to_string(base) + "，应为 " + std::to_string(*br.first_cell) + "）");
            // Going on from the true position keeps one wrong offset from being reported again for
            // the rows after it.
            if (br.first_cell) base = *br.first_cell;
        }
    }

    // Forgets the current block alone; the lists for the whole sheet stay for finish().
    void close_block(std::optional<uint32_t>) {
        block_rows_.clear();
        block_has_cells_ = false;
    }

    void finish() {
        // Starting values are reversed so that the first cell replaces them; they mean nothing
        // while cells_ is empty.
        uint32_t min_row = UINT32_MAX, max_row = 0;
        uint16_t min_col = UINT16_MAX, max_col = 0;
        for (const auto& c : cells_) {
            min_row = std::min(min_row, c.row);
            max_row = std::max(max_row, c.row);
            min_col = std::min(min_col, c.first_col);
            max_col = std::max(max_col, c.last_col);
        }
        if (dimensions_) {
            const Record& d = *dimensions_;
            if (const auto f = Fields<12>::of(d.data); f && !cells_.empty()) {
                uint32_t rw_first = f->u32<0>(), rw_last = f->u32<4>();
                uint16_t col_first = f->u16<8>(), col_last = f->u16<10>();
                // The upper bounds are exclusive: cells in rows 0 to 9 need rw_last of at least
                // 10. A range wider than the cells is accepted.
                if (min_row < rw_first || max_row >= rw_last || min_col < col_first || max_col >= col_last)
                    problem(d.offset, "DIMENSIONS（" + std::to_string(rw_first) + ".." + std::to_string(rw_last) + "，" +
                                          std::to_string(col_first) + ".." + std::to_string(col_last) +
                                          "）没有覆盖全部单元格（" + std::to_string(min_row) + ".." + std::to_string(max_row + 1) +
                                          "，" + std::to_string(min_col) + ".." + std::to_string(max_col + 1) + "）");
            }
        } else if (!cells_.empty()) {
            problem(sheet_.bof, "缺少 DIMENSIONS 记录");
        }
        if (index_) {
            const Record& x = *index_;
            const auto f = biff::fields_of<rt::Index>(x);
            if (!f) return problem(x.offset, "INDEX 记录过短");
            uint32_t rw_mic = f->u32<4>(), rw_mac = f->u32<8>();
            // Sixteen fixed bytes, then four per DBCELL position: a length of 28 gives 3.
            size_t n = (x.length - 16) / 4;
            ByteReader blocks(x.data, "INDEX 记录", x.offset + biff::kRecordHeader);
            blocks.skip(16);
            if (n != dbcells_.size())
                problem(x.offset, "INDEX 列出 " + std::to_string(n) + " 个 DBCELL，实有 " + std::to_string(dbcells_.size()) + " 个");
            for (size_t k = 0; k < n && k < dbcells_.size(); ++k) {
                uint32_t at = blocks.u32();
                if (at != dbcells_[k])
                    problem(x.offset, "INDEX 第 " + std::to_string(k + 1) + " 个 DBCELL 位置不对（" + std::to_string(at) +
                                          "，应为 " + std::to_string(dbcells_[k]) + "）");
            }
            if (!all_rows_.empty()) {
                // Searched for rather than taken from the ends of the list, since ROW records may
                // be out of order. Rows 3 to 40 call for 3 and 41, the upper bound being
                // exclusive.
                uint32_t first = *std::min_element(all_rows_.begin(), all_rows_.end());
                uint32_t last = *std::max_element(all_rows_.begin(), all_rows_.end());
                if (rw_mic != first || rw_mac != last + 1)
                    problem(x.offset, "INDEX 的行范围（" + std::to_string(rw_mic) + ".." + std::to_string(rw_mac) +
                                          "）与 ROW 记录（" + std::to_string(first) + ".." + std::to_string(last + 1) + "）不符");
            }
        }
    }

    struct BlockRow {
        uint32_t row;
        uint32_t offset;
        uint32_t end;
        // Stream offset of the row's first cell record; empty while the row has shown no cell.
        std::optional<uint32_t> first_cell;
    };

    const WorkbookStream& wb_;
    const SheetSubstream& sheet_;
    std::vector<std::string>& problems_;
    std::string who_;
    std::optional<Record> index_, dimensions_;
    std::vector<BlockRow> block_rows_;
    bool block_has_cells_ = false;
    std::vector<uint32_t> all_rows_;
    std::vector<uint32_t> dbcells_;
    std::vector<CellAt> cells_;
    std::optional<CellAt> last_cell_;
    size_t string_references_ = 0;
};

void check_strings(const WorkbookStream& wb, std::vector<std::string>& problems) {
    const auto& g = wb.globals();
    auto sst = std::find_if(g.begin(), g.end(), [](const Record& r) { return r.type == rt::Sst; });
    if (sst == g.end()) return;
    const auto& table = wb.strings();
    if (table.unique_count() != table.size())
        problems.push_back("SST（偏移 " + std::to_string(sst->offset) + "）：声明 " + std::to_string(table.unique_count()) +
                           " 个字符串，实有 " + std::to_string(table.size()) + " 个");
    auto ext = std::find_if(sst, g.end(), [](const Record& r) { return r.type == rt::ExtSst; });
    if (ext == g.end()) return problems.push_back("SST 之后缺少 EXTSST 记录");
    const auto head = biff::fields_of<rt::ExtSst>(*ext);
    if (!head) return problems.push_back("EXTSST 记录过短");
    uint16_t per = head->u16<0>();
    size_t buckets = (ext->length - 2) / 8;
    const auto& pos = table.entry_positions();
    // Rounded up, as the last bucket may be partly filled: 20 strings at 8 per bucket need 3. A
    // zero per would divide by zero.
    size_t expect = per ? (pos.size() + per - 1) / per : 0;
    if (per < 8)
        problems.push_back("EXTSST（偏移 " + std::to_string(ext->offset) + "）：每桶 " + std::to_string(per) + " 个字符串，至少应为 8 个");
    else if (buckets != expect)
        problems.push_back("EXTSST（偏移 " + std::to_string(ext->offset) + "）：" + std::to_string(buckets) + " 个桶，应为 " +
                           std::to_string(expect) + " 个");
    for (size_t b = 0; b < buckets && per && size_t(b) * per < pos.size(); ++b) {
        const auto& e = pos[b * per];
        // The segment counts records from the SST itself, so 0 is the SST and 1 the record after
        // it.
        const Record& rec = *(sst + e.segment);
        uint32_t at = rec.offset + uint32_t(biff::kRecordHeader) + e.offset;
        const auto bucket = Fields<8>::at(ext->data, 2 + 8 * b);  // ib, cbOffset, reserved
        if (!bucket) break;
        uint32_t ib = bucket->u32<0>();
        uint16_t cb = bucket->u16<4>();
        // ib is a position in the stream, cb the distance from the start of the record holding the
        // string, header included. With that record at 5000 and the string 8 bytes into its data,
        // they are 5012 and 12.
        if (ib != at || cb != at - rec.offset) {
            problems.push_back("EXTSST 第 " + std::to_string(b + 1) + " 个桶指向 " + std::to_string(ib) + "/" + std::to_string(cb) +
                               "，该桶第一个字符串在 " + std::to_string(at) + "/" + std::to_string(at - rec.offset));
            // One message is enough, as a shift in the table tends to put the later buckets wrong
            // too.
            break;
        }
    }
}

}  // namespace

std::vector<std::string> check_workbook_stream(const WorkbookStream& stream) {
    std::vector<std::string> problems;
    check_strings(stream, problems);
    size_t references = 0;
    for (const auto& sheet : stream.sheets()) {
        if (!sheet.has_substream || sheet.info.kind == SheetKind::Chart || sheet.info.kind == SheetKind::VisualBasic) continue;
        SheetChecker checker(stream, sheet, problems);
        checker.run();
        // Summed over the sheets because they share one SST: three cells showing the same string
        // add 3 to its total.
        references += checker.string_references();
    }
    // Excel counts every LABELSST in the SST's total; a total of one over no string cells is what a
    // save writes for POI's sake when edits took the last string cell away.
    const bool kept_for_poi = references == 0 && stream.strings().total_count() == 1 && stream.strings().size() > 0;
    if (stream.strings().present() && stream.strings().total_count() != references && !kept_for_poi)
        problems.push_back("SST 的引用总数为 " + std::to_string(stream.strings().total_count()) + "，而 LABELSST 共有 " +
                           std::to_string(references) + " 个");
    return problems;
}

}  // namespace xls
