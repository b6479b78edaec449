// Edits on the ways a sheet can lay out its cells: each case's sheet is edited, and what the model
// shows, before and after it is written and read again, must be what a plain map of cells gives
// for the same edits.

#include "xls/sheet/sheet_model.h"

#include "support/cell_table_check.h"
#include "support/sheet_substream.h"
#include "xls/biff/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using test_support::MemoryStrings;
using test_support::Payload;
using test_support::Substream;

namespace {

namespace rt = xls::biff::rt;

using Cells = std::map<std::pair<uint32_t, uint32_t>, std::string>;

// Text carries a leading apostrophe so that a text cell reading "1.000000" cannot pass for the
// number 1. An empty cell gives "" but still gets a map entry, which keeps it distinct from a cell
// that is absent.
std::string shown(const xls::CellValue& v) {
    switch (v.kind) {
    case xls::CellValue::Kind::Number: return std::to_string(v.number);
    case xls::CellValue::Kind::Text: return "'" + v.text;
    case xls::CellValue::Kind::Empty: return "";
    case xls::CellValue::Kind::Other: return "?" + v.text;
    }
    return "";
}

Cells contents(const xls::Worksheet& ws) {
    Cells out;
    ws.for_each_cell([&](uint32_t r, uint32_t c, const xls::CellValue& v) { out[{r, c}] = shown(v); });
    return out;
}

struct Edit {
    enum { Number, Text, DeleteRow } kind;
    uint32_t row, col = 0;
    double number = 0;
    std::string text = {};
};

// Makes one edit on the model and on the plain map together. The map is the expected answer, so
// its rules are kept too simple to share a mistake with the model.
void apply(const Edit& e, xls::Worksheet& ws, Cells& want) {
    switch (e.kind) {
    case Edit::Number:
        ws.set_number(e.row, e.col, e.number);
        want[{e.row, e.col}] = std::to_string(e.number);
        break;
    case Edit::Text:
        ws.set_text(e.row, e.col, e.text);
        want[{e.row, e.col}] = "'" + e.text;
        break;
    case Edit::DeleteRow: {
        ws.delete_row(e.row);
        Cells moved;
        // Rows below the deleted one move up by one and those above stay: deleting row 0 turns {1,
        // 2} into {0, 2}. A fresh map keeps moved cells from meeting keys not yet moved.
        for (const auto& [at, v] : want)
            if (at.first != e.row) moved[{at.first > e.row ? at.first - 1 : at.first, at.second}] = v;
        want = std::move(moved);
        break;
    }
    }
}

// An RK number holding an integer: bit 1 marks the integer form and the value sits above the two
// flag bits, so rk(3) is 3 << 2 | 2 = 14.
uint32_t rk(int32_t v) { return uint32_t(v) << 2 | 2; }
const xls::Bytes kPtgInt7 = {0x1E, 0x07, 0x00};
// The eight result bytes of a FORMULA whose value is text: 0xFFFF at the end says "not a number"
// and the leading 0 says the text follows in a STRING record.
const Payload kCachedText = Payload().u8(0).u8(0).u8(0).u8(0).u16(0).u16(0xFFFF);

struct Case {
    const char* what;
    std::function<void(Substream&)> cells;
    Cells start;  // what the sheet shows as read
    std::vector<Edit> edits;
};

std::vector<Edit> every_column_of_row_0() {
    std::vector<Edit> edits;
    for (uint32_t c = 0; c < xls::kMaxColumns; ++c) edits.push_back({Edit::Number, 0, c, c + 0.5});
    for (uint32_t c = 0; c < xls::kMaxColumns; c += 7) edits.push_back({Edit::Text, 0, c, 0, std::to_string(c) + "t"});
    edits.push_back({Edit::Number, 1, 3, 9});
    return edits;
}

TEST(SheetModelLayouts, EditsShowAsOnAPlainMapOfCells) {
    const Case cases[] = {
        {"a formula with its text result before a MULRK",
         [](Substream& s) {
             // The STRING belongs to the FORMULA before it, so overwriting A1 with 8 must take
             // both away. The edit at column 2 falls in the middle of the MULRK over columns 1..3.
             s.formula(0, 0, 15, kCachedText, 0, kPtgInt7).record(rt::String, Payload().str(u"合计"));
             s.mulrk(0, 1, {{15, rk(1)}, {15, rk(2)}, {15, rk(3)}}).number(0, 4, 15, 4.5);
             s.number(1, 0, 15, 10);
         },
         {{{0, 0}, "'合计"}, {{0, 1}, "1.000000"}, {{0, 2}, "2.000000"}, {{0, 3}, "3.000000"}, {{0, 4}, "4.500000"}, {{1, 0}, "10.000000"}},
         {{Edit::Number, 0, 2, 7}, {Edit::Number, 0, 5, 6}, {Edit::Text, 0, 3, 0, "x"}, {Edit::Number, 0, 0, 8}, {Edit::Number, 0, 2, 9},
          {Edit::Text, 0, 2, 0, "长一些的文字"}, {Edit::Number, 1, 0, 11}}},
        {"a cell edited again and again, then its row deleted and another row edited",
         [](Substream& s) {
             // Edits after a deletion use the new numbering: once row 0 is gone, row 1 is the
             // former row 2, and deleting row 2 removes the former row 3. The last edit then makes
             // row 2 anew.
             for (uint16_t r = 0; r < 4; ++r) s.mulrk(r, 0, {{15, rk(r)}, {15, rk(r + 10)}});
         },
         {{{0, 0}, "0.000000"}, {{0, 1}, "10.000000"}, {{1, 0}, "1.000000"}, {{1, 1}, "11.000000"},
          {{2, 0}, "2.000000"}, {{2, 1}, "12.000000"}, {{3, 0}, "3.000000"}, {{3, 1}, "13.000000"}},
         {{Edit::Number, 1, 1, 1}, {Edit::Number, 1, 1, 2}, {Edit::Text, 1, 1, 0, "a"}, {Edit::Number, 1, 1, 3},
          {Edit::Number, 0, 0, 5}, {Edit::Number, 0, 4, 6}, {Edit::DeleteRow, 0}, {Edit::Number, 1, 0, 7}, {Edit::Number, 1, 2, 8},
          {Edit::Number, 0, 0, 9}, {Edit::DeleteRow, 2}, {Edit::Number, 2, 3, 4}}},
        {"a cell stored twice and a row in two runs",
         [](Substream& s) {
             // Row 1's number splits row 0 into two runs. The second run stores column 1 again,
             // and its 2.5 counts over the 2 in the MULRK.
             s.mulrk(0, 0, {{15, rk(1)}, {15, rk(2)}, {15, rk(3)}}).number(1, 0, 15, 20);
             s.number(0, 1, 15, 2.5).rk(0, 5, 15, rk(6)).number(1, 2, 15, 22);
         },
         {{{0, 0}, "1.000000"}, {{0, 1}, "2.500000"}, {{0, 2}, "3.000000"}, {{0, 5}, "6.000000"}, {{1, 0}, "20.000000"}, {{1, 2}, "22.000000"}},
         {{Edit::Number, 0, 2, 4}, {Edit::Number, 0, 1, 5}, {Edit::Number, 0, 3, 7}, {Edit::DeleteRow, 1}, {Edit::Number, 1, 0, 1}}},
        {"another record between a row's cells, rows from the bottom up",
         [](Substream& s) {
             s.number(2, 0, 15, 3).number(2, 1, 15, 4);
             s.number(1, 0, 15, 1).record(rt::MergeCells, Payload().u16(0)).number(1, 1, 15, 2);
             s.mulblank(0, 0, {15, 15, 15});
         },
         {{{0, 0}, ""}, {{0, 1}, ""}, {{0, 2}, ""}, {{1, 0}, "1.000000"}, {{1, 1}, "2.000000"}, {{2, 0}, "3.000000"}, {{2, 1}, "4.000000"}},
         {{Edit::Number, 0, 1, 5}, {Edit::Number, 1, 1, 6}, {Edit::DeleteRow, 2}, {Edit::Number, 2, 0, 7}}},
        {"every column of a row set", [](Substream& s) { s.mulblank(0, 0, {15, 15}).number(1, 3, 15, 1); },
         {{{0, 0}, ""}, {{0, 1}, ""}, {{1, 3}, "1.000000"}}, every_column_of_row_0()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Substream s;
        // This range is smaller than the cells of each case, so the model must find the cells by
        // their records.
        s.bof().defcolwidth(8).dimensions(0, 1, 0, 1);
        c.cells(s);
        s.window2().eof();
        const xls::Bytes input = s.bytes();
        MemoryStrings strings;
        auto model = xls::SheetModel::parse(input, "成交明细", strings);
        ASSERT_EQ(contents(*model), c.start);
        Cells want = c.start;
        for (const Edit& e : c.edits) apply(e, *model, want);
        EXPECT_EQ(contents(*model), want);
        for (const auto& [at, v] : want) EXPECT_EQ(shown(model->cell(at.first, at.second)), v) << at.first << "," << at.second;

        xls::Bytes out;
        model->write(out, {0});
        EXPECT_EQ(test_support::check_cell_table(out, 0), std::vector<std::string>());
        // The same string table is needed here, because text edits add their strings to it.
        auto again = xls::SheetModel::parse(out, "成交明细", strings);
        EXPECT_EQ(contents(*again), want);
    }
}

} // namespace
