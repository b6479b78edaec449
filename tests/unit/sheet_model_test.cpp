/*
 * Builds worksheet substreams record by record in memory, parses them into a `SheetModel`, and
 * checks what the model reads, edits and writes back. Most tests follow one path: a `Substream`
 * gives bytes, `parse` makes a `Sheet` that owns them, edits go through the model, `written`
 * serialises it, and the output is parsed again or its raw records are inspected. Raw-record
 * helpers read the output without the model, so an error that reading and writing share cannot
 * hide. The `MemoryStrings` handed to `parse` is shared by the model and the test; it supplies
 * texts by index, receives new ones and counts references. It is declared before the model so that
 * it outlives it.
 */
#include "xls/base/file_io.h"
#include "xls/cfb/compound_file.h"
#include "xls/sheet/sheet_model.h"
#include "xls/stream/workbook_stream.h"

#include "support/cell_table_check.h"
#include "support/sheet_substream.h"
#include "support/test_paths.h"
#include "xls/biff/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

using test_support::check_cell_table;
using test_support::MemoryStrings;
using test_support::Payload;
using test_support::raw_records;
using test_support::Substream;
using xls::CellValue;
using Kind = xls::CellValue::Kind;

namespace {

namespace rt = xls::biff::rt;

// A model with the bytes it was parsed from, which it points into.
struct Sheet {
    // Declared before `model`, so it is destroyed after it: members go in reverse order, and the
    // model points into these bytes. Holding them through a pointer also keeps their address fixed
    // when a `Sheet` is moved.
    std::unique_ptr<xls::Bytes> bytes;
    std::unique_ptr<xls::SheetModel> model;
    xls::SheetModel* operator->() const { return model.get(); }
    xls::SheetModel& operator*() const { return *model; }
};

// Moves the bytes to the heap first and parses from there, so the model's pointers refer to the
// copy the `Sheet` keeps and not to the argument, which ends with the call. `strings` is passed by
// reference and stays the caller's.
Sheet parse(xls::Bytes bytes, MemoryStrings& strings) {
    Sheet s{std::make_unique<xls::Bytes>(std::move(bytes)), nullptr};
    s.model = xls::SheetModel::parse(*s.bytes, "成交明细", strings);
    return s;
}

// `bof_offset` is where the sheet's BOF will stand in the workbook stream. INDEX stores absolute
// stream positions, so the same model gives different INDEX bytes for different offsets.
xls::Bytes written(const xls::SheetModel& m, uint32_t bof_offset = 0) {
    xls::Bytes out;
    m.write(out, {bof_offset});
    return out;
}

// Everything a sheet shows, for comparing a sheet with its written-and-read-again self.
std::map<std::pair<uint32_t, uint32_t>, std::string> contents(const xls::Worksheet& ws) {
    std::map<std::pair<uint32_t, uint32_t>, std::string> out;
    ws.for_each_cell([&](uint32_t r, uint32_t c, const CellValue& v) {
        // The kind is part of the string, so a boolean shown as TRUE differs from the text "TRUE".
        // `std::to_string` prints six decimals, so numbers that differ by less than that compare
        // equal here.
        std::string s = std::to_string(int(v.kind)) + ":" + (v.kind == Kind::Number ? std::to_string(v.number) : v.text);
        out[{r, c}] = s;
    });
    return out;
}

// Cell formats as the records of a written substream give them, read without the model.
std::map<std::pair<uint32_t, uint32_t>, uint16_t> cell_formats(const xls::Bytes& s) {
    // The multi-cell records hold row and first column (4 bytes), one entry per cell, and the last
    // column (2 bytes), which the loops leave out. A MULRK entry is 6 bytes, a format and an RK
    // value: three cells give length 4 + 18 + 2 = 24, and 4 + 6i + 6 <= 22 holds for i = 0, 1, 2.
    // A MULBLANK entry is the 2-byte format alone.
    std::map<std::pair<uint32_t, uint32_t>, uint16_t> out;
    for (const auto& r : raw_records(s)) {
        if (!test_support::is_cell_type(r.type)) continue;
        uint16_t row = xls::get_u16(r.data), col = xls::get_u16(r.data + 2);
        if (r.type == rt::MulRk)
            for (size_t i = 0; 4 + 6 * i + 6 <= size_t(r.length - 2); ++i) out[{row, uint32_t(col + i)}] = xls::get_u16(r.data + 4 + 6 * i);
        else if (r.type == rt::MulBlank)
            for (size_t i = 0; 4 + 2 * i + 2 <= size_t(r.length - 2); ++i) out[{row, uint32_t(col + i)}] = xls::get_u16(r.data + 4 + 2 * i);
        else
            out[{row, col}] = xls::get_u16(r.data + 4);
    }
    return out;
}

size_t count_type(const xls::Bytes& s, uint16_t type) {
    size_t n = 0;
    // The comparison yields 0 or 1, so each matching record adds one.
    for (const auto& r : raw_records(s)) n += r.type == type;
    return n;
}

// The eight-byte result field of a FORMULA whose value is not a number. The last two bytes,
// 0xFFFF, mark it as such, since a finite double never has them there. `type` 0 means text in a
// following STRING record, 1 a boolean, 2 an error code and 3 empty text; `value` carries the
// boolean or the code.
Payload cached(uint8_t type, uint8_t value) { return Payload().u8(type).u8(0).u8(value).u8(0).u16(0).u16(0xFFFF); }
Payload cached_number(double v) { return Payload().f64(v); }
// The parsed expression of the formula `=7`: the integer token 0x1E and a 16-bit 7. The cached
// results in the tests differ from 7, so a value that was calculated instead of read from the
// cache would show.
const xls::Bytes kPtgInt7 = {0x1E, 0x07, 0x00};

// Packs an integer as an RK value: 30 bits of number above two flag bits, where 2 says integer and
// 1 says divide by 100. `rk_int(123)` is 123 * 4 + 2 = 494, and `rk_int(12345, true)` is 49383,
// read back as 123.45. `v` has to fit in 30 signed bits.
uint32_t rk_int(int32_t v, bool x100 = false) { return uint32_t(v) << 2 | 2 | (x100 ? 1 : 0); }
// Packs a double as an RK value by keeping its upper 32 bits and clearing the two lowest of these
// for the flags. It is exact only when the lower 34 bits of the double are zero, as in 1.5, which
// gives 0x3FF80000. With `x100` the reader divides, so 0.5 comes back as 0.005.
uint32_t rk_float_high(double v, bool x100 = false) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return (uint32_t(bits >> 32) & 0xFFFFFFFC) | (x100 ? 1 : 0);
}

// A sheet holding the records `cells` adds, with the records around a cell table.
xls::Bytes sheet_of(const std::function<void(Substream&)>& cells) {
    Substream s;
    // DIMENSIONS claims one row and one column whatever `cells` adds. Tests that put cells further
    // out therefore also show that the model goes by the records and not by this range.
    s.bof().defcolwidth(8).dimensions(0, 1, 0, 1);
    cells(s);
    s.window2().eof();
    return s.bytes();
}

TEST(SheetModelRead, EachKindOfCell) {
    struct Case {
        const char* what;
        std::function<void(Substream&)> add;
        CellValue::Kind kind;
        double number;
        std::string text;
    };
    // Every case puts its cell at A1. In the CONTINUE case the STRING announces four characters
    // but holds two, one byte each; the CONTINUE record opens with its own flag byte, 1, and goes
    // on in UTF-16, so the encoding changes in the middle of the text.
    const Case cases[] = {
        {"NUMBER", [](Substream& s) { s.number(0, 0, 15, -2.75); }, Kind::Number, -2.75, ""},
        {"RK integer", [](Substream& s) { s.rk(0, 0, 15, rk_int(123)); }, Kind::Number, 123, ""},
        {"RK negative integer", [](Substream& s) { s.rk(0, 0, 15, rk_int(-5)); }, Kind::Number, -5, ""},
        {"RK integer / 100", [](Substream& s) { s.rk(0, 0, 15, rk_int(12345, true)); }, Kind::Number, 123.45, ""},
        {"RK float", [](Substream& s) { s.rk(0, 0, 15, rk_float_high(1.5)); }, Kind::Number, 1.5, ""},
        {"RK float / 100", [](Substream& s) { s.rk(0, 0, 15, rk_float_high(0.5, true)); }, Kind::Number, 0.005, ""},
        {"MULRK", [](Substream& s) { s.mulrk(0, 0, {{15, rk_int(9)}, {15, rk_int(10)}}); }, Kind::Number, 9, ""},
        {"LABELSST", [](Substream& s) { s.label_sst(0, 0, 15, 1); }, Kind::Text, 0, "开"},
        {"LABEL compressed", [](Substream& s) { s.record(rt::Label, Payload().u16(0).u16(0).u16(15).str(u"IF2401")); }, Kind::Text, 0, "IF2401"},
        {"LABEL UTF-16", [](Substream& s) { s.record(rt::Label, Payload().u16(0).u16(0).u16(15).str(u"平仓")); }, Kind::Text, 0, "平仓"},
        {"RSTRING", [](Substream& s) { s.record(rt::RString, Payload().u16(0).u16(0).u16(15).str(u"rich").u16(1).u16(0).u16(5)); }, Kind::Text, 0, "rich"},
        {"BLANK", [](Substream& s) { s.blank(0, 0, 20); }, Kind::Empty, 0, ""},
        {"MULBLANK", [](Substream& s) { s.mulblank(0, 0, {20, 21}); }, Kind::Empty, 0, ""},
        {"BOOLERR true", [](Substream& s) { s.record(rt::BoolErr, Payload().u16(0).u16(0).u16(15).u8(1).u8(0)); }, Kind::Other, 0, "TRUE"},
        {"BOOLERR false", [](Substream& s) { s.record(rt::BoolErr, Payload().u16(0).u16(0).u16(15).u8(0).u8(0)); }, Kind::Other, 0, "FALSE"},
        {"BOOLERR #N/A", [](Substream& s) { s.record(rt::BoolErr, Payload().u16(0).u16(0).u16(15).u8(0x2A).u8(1)); }, Kind::Other, 0, "#N/A"},
        {"BOOLERR #DIV/0!", [](Substream& s) { s.record(rt::BoolErr, Payload().u16(0).u16(0).u16(15).u8(0x07).u8(1)); }, Kind::Other, 0, "#DIV/0!"},
        {"FORMULA number", [](Substream& s) { s.formula(0, 0, 15, cached_number(7.25), 0, kPtgInt7); }, Kind::Number, 7.25, ""},
        {"FORMULA text", [](Substream& s) {
             s.formula(0, 0, 15, cached(0, 0), 0, kPtgInt7).record(rt::String, Payload().str(u"合计"));
         }, Kind::Text, 0, "合计"},
        {"FORMULA text in CONTINUE", [](Substream& s) {
             s.formula(0, 0, 15, cached(0, 0), 0, kPtgInt7).record(rt::String, Payload().u16(4).u8(0).raw({'a', 'b'}));
             s.record(rt::Continue, Payload().u8(1).u16(0x5F00).u16(0x4ED3));
         }, Kind::Text, 0, "ab开仓"},
        {"FORMULA true", [](Substream& s) { s.formula(0, 0, 15, cached(1, 1), 0, kPtgInt7); }, Kind::Other, 0, "TRUE"},
        {"FORMULA #REF!", [](Substream& s) { s.formula(0, 0, 15, cached(2, 0x17), 0, kPtgInt7); }, Kind::Other, 0, "#REF!"},
        {"FORMULA empty text", [](Substream& s) { s.formula(0, 0, 15, cached(3, 0), 0, kPtgInt7); }, Kind::Text, 0, ""},
    };
    for (const auto& c : cases) {
        // The LABELSST case refers to index 1. The different text at index 0 makes a wrong index
        // visible.
        MemoryStrings strings({"zero", "开"});
        auto m = parse(sheet_of(c.add), strings);
        CellValue v = m->cell(0, 0);
        EXPECT_EQ(v.kind, c.kind) << c.what;
        if (c.kind == Kind::Number) EXPECT_DOUBLE_EQ(v.number, c.number) << c.what;
        else EXPECT_EQ(v.text, c.text) << c.what;
        // F1 lies in the row that was read but past its cells, also past the two-cell runs, and A4
        // lies in a row with no records. Both must read as empty and not throw.
        EXPECT_EQ(m->cell(0, 5).kind, Kind::Empty) << c.what;
        EXPECT_EQ(m->cell(3, 0).kind, Kind::Empty) << c.what;
    }
}

TEST(SheetModelRead, RejectsDamagedRecords) {
    // Each entry is one bad record placed in an otherwise complete sheet by `sheet_of`. The error
    // must come from `parse` itself and have the kind `Damaged`; no cell is read to provoke it.
    const std::function<void(Substream&)> damaged[] = {
        [](Substream& s) { s.record(rt::Number, Payload().u16(0).u16(0).u16(15)); },                        // NUMBER cut short
        [](Substream& s) { s.record(rt::MulRk, Payload().u16(0).u16(3).u16(15).u32(2).u16(1)); },          // MULRK last < first
        [](Substream& s) { s.record(rt::Label, Payload().u16(0).u16(0).u16(15).u16(50).u8(0).raw({'a'})); }, // LABEL longer than record
        [](Substream& s) { s.record(rt::Formula, Payload().u16(0).u16(0).u16(15).f64(0).u16(0).u32(0).u16(40)); }, // rgce past the end
        [](Substream& s) { s.record(rt::Row, Payload().u16(0)); },                                        // ROW cut short
    };
    for (const auto& add : damaged) {
        MemoryStrings strings;
        try {
            parse(sheet_of(add), strings);
            ADD_FAILURE() << "accepted";
        } catch (const xls::Error& e) {
            EXPECT_EQ(e.kind(), xls::ErrorKind::Damaged) << e.what();
        }
    }
    MemoryStrings strings;
    EXPECT_THROW(parse({}, strings), xls::Error) << "no BOF at all";
    // A record header that promises more than the substream holds.
    xls::Bytes cut = sheet_of([](Substream&) {});
    cut.resize(cut.size() - 2);
    xls::put_u16(cut, 0x0203);
    xls::put_u16(cut, 14);
    EXPECT_THROW(parse(cut, strings), xls::Error);
}

TEST(SheetModelWrite, InvalidArgumentsAreRefusedAndChangeNothing) {
    MemoryStrings strings;
    auto m = parse(sheet_of([](Substream&) {}), strings);
    // The limits are exclusive: `kMaxRows` and `kMaxColumns` are the first indexes out of range,
    // for reading with `cell` as well as for edits. NaN and the infinities are refused because a
    // cell cannot store them as numbers.
    const std::function<void()> calls[] = {
        [&] { m->cell(xls::kMaxRows, 0); },
        [&] { m->set_number(0, xls::kMaxColumns, 1); },
        [&] { m->delete_row(xls::kMaxRows); },
        [&] { m->hide_column(xls::kMaxColumns); },
        [&] { m->set_number(0, 0, std::numeric_limits<double>::quiet_NaN()); },
        [&] { m->set_number(0, 0, std::numeric_limits<double>::infinity()); },
        [&] { m->set_text(0, 0, std::string(32768, 'x')); },  // Excel's cell holds 32767 characters
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const xls::Error& e) {
            EXPECT_EQ(e.kind(), xls::ErrorKind::InvalidArgument) << e.what();
        }
    }
    // A refused call must leave no trace, neither the modified flag nor a string added to the
    // pool. The length of a text therefore has to be checked before the text is handed to the
    // pool.
    EXPECT_FALSE(m->modified());
    EXPECT_TRUE(strings.strings.empty());
    // One character fewer than the refused text, so the two calls together pin the limit exactly.
    m->set_text(0, 0, std::string(32767, 'x'));
    EXPECT_EQ(m->cell(0, 0).text.size(), 32767u);
}

// A sheet as Excel lays it out: INDEX, COLINFO, DIMENSIONS, one block of rows, DBCELL, WINDOW2.
// Row 0: NUMBER(A, xf 21), LABELSST(B, xf 22), MULRK(C:E, xf 23..25). Row 1: a row format (xf 30)
// and no cells. Row 2: a text FORMULA in A (xf 40). Columns F:H have COLINFO with xf 50, hidden.
xls::Bytes excel_like_sheet() {
    Substream s;
    s.bof().index(0, 3, {0}).defcolwidth(8).colinfo(5, 7, 3000, 50, 0x0001).dimensions(0, 3, 0, 5);
    size_t first_row = s.size();
    s.row(0, 0, 5).row(1, 0, 0, 30).row(2, 0, 1);
    size_t c0 = s.size();
    s.number(0, 0, 21, 1.25).label_sst(0, 1, 22, 0).mulrk(0, 2, {{23, rk_int(1)}, {24, rk_int(2)}, {25, rk_int(3)}});
    size_t c2 = s.size();
    s.formula(2, 0, 40, cached(0, 0), 0, kPtgInt7).record(rt::String, Payload().str(u"旧"));
    size_t db = s.size();
    // The first number is the distance from the DBCELL back to the first ROW. The first cell
    // offset counts from the second ROW, hence the 20 bytes taken off (a 4-byte header and 16
    // bytes of data): three ROWs take 60, giving 40. Each later offset counts from the previous
    // row's position. Row 1 has no cells, so its entry already leads to row 2's cells, and row 2's
    // own entry is 0.
    s.dbcell(uint32_t(db - first_row), {uint16_t(c0 - first_row - 20), uint16_t(c2 - c0), 0});
    s.window2().eof();
    xls::Bytes b = s.bytes();
    // Patched afterwards because the DBCELL's position is known only once the cells are laid out.
    // BOF takes 20 bytes and INDEX 24, its header included, so the two fields lie at bytes 40 and
    // 36 and DEFCOLWIDTH starts at 44.
    xls::set_u32(&b[20 + 4 + 16], uint32_t(db));  // INDEX's one DBCELL offset (the BOF at 0)
    xls::set_u32(&b[20 + 4 + 12], 20 + 24);       // INDEX's DEFCOLWIDTH offset
    return b;
}

TEST(SheetModelWrite, UnchangedSheetIsByteIdenticalWithIndexFollowingTheBof) {
    MemoryStrings strings({"甲"});
    xls::Bytes original = excel_like_sheet();
    // Checks the handmade sheet first, so that a mistake in its offsets is not taken for one made
    // by the writer.
    ASSERT_TRUE(check_cell_table(original, 0).empty());
    auto m = parse(original, strings);
    EXPECT_FALSE(m->modified());
    EXPECT_EQ(written(*m), original);
    xls::Bytes moved = written(*m, 5000);
    EXPECT_TRUE(check_cell_table(moved, 5000).empty());
    // These eight bytes are INDEX's two absolute offsets, which must move with the BOF. DBCELL
    // holds distances within the sheet, so it stays the same at 5000 as at 0. Putting the old
    // eight bytes back must make the two sheets equal.
    std::copy(original.begin() + 36, original.begin() + 44, moved.begin() + 36);  // ibXF, rgibRw[0]
    EXPECT_EQ(moved, original) << "only INDEX's offsets differ";
    m->hide_column(5);  // hidden already
    EXPECT_FALSE(m->modified());
}

TEST(SheetModelWrite, WritesKeepTheCellFormat) {
    MemoryStrings strings({"甲"});
    auto m = parse(excel_like_sheet(), strings);
    // An existing cell keeps its own format even when its record type changes. A new cell takes
    // the format of its row if the row has one (30), else that of its column's COLINFO (50), else
    // 15, the default cell format.
    m->set_number(0, 0, 9);        // NUMBER
    m->set_text(0, 1, "新");        // LABELSST
    m->set_number(0, 3, 7);        // middle of the MULRK
    m->set_text(2, 0, "常量");      // the formula becomes a constant
    m->set_number(1, 0, 1);        // new cell in a formatted row
    m->set_number(0, 6, 1);        // new cell in a column with COLINFO
    m->set_number(3, 9, 1);        // new cell, new row
    EXPECT_TRUE(m->modified());

    xls::Bytes out = written(*m, 100);
    // The message calls `front()` on a list that is empty on success. That works because
    // googletest evaluates the streamed part only when the check fails; the same form is used
    // further down.
    EXPECT_TRUE(check_cell_table(out, 100).empty()) << check_cell_table(out, 100).front();
    auto xf = cell_formats(out);
    using P = std::pair<uint32_t, uint32_t>;
    const std::pair<P, uint16_t> want[] = {{{0, 0}, 21}, {{0, 1}, 22}, {{0, 2}, 23}, {{0, 3}, 24}, {{0, 4}, 25},
                                           {{2, 0}, 40}, {{1, 0}, 30}, {{0, 6}, 50}, {{3, 9}, 15}};
    // `operator[]` inserts 0 for a cell that is absent from the output, so a lost cell fails here
    // as format 0.
    for (auto [cell, f] : want) EXPECT_EQ(xf[cell], f) << cell.first << "," << cell.second;
    EXPECT_EQ(count_type(out, 0x0207), 0u) << "the formula's STRING went with it";
    EXPECT_EQ(count_type(out, 0x0006), 0u);

    MemoryStrings& s = strings;
    auto again = parse(out, s);
    EXPECT_EQ(again->cell(0, 0).number, 9);
    EXPECT_EQ(again->cell(0, 1).text, "新");
    EXPECT_EQ(again->cell(0, 2).number, 1);
    EXPECT_EQ(again->cell(0, 3).number, 7);
    EXPECT_EQ(again->cell(0, 4).number, 3);
    EXPECT_EQ(again->cell(2, 0).text, "常量");
    EXPECT_EQ(again->cell(3, 9).number, 1);
    EXPECT_EQ(contents(*again), contents(*m));
    // The text written to B1 adds a reference and releases the old one, net 0. The text that
    // replaces the formula in A3 had no shared string before it, so it adds 1.
    EXPECT_EQ(strings.references, 1) << "one LABELSST replaced by one, one added";
}

TEST(SheetModelWrite, MulrkSplitsAroundTheChangedCell) {
    struct Case {
        uint32_t column;
        std::vector<uint16_t> want_types;  // cell records of row 0 after the write
    };
    // A run of two or more cells stays a MULRK (0x00BD), while a single cell left over becomes an
    // RK (0x027E). The new value goes into a NUMBER (0x0203). Changing column 2 of 1 to 3 leaves
    // one cell on each side, hence RK, NUMBER, RK.
    const Case cases[] = {
        {1, {0x0203, 0x00BD}},          // first: the rest stays a MULRK
        {2, {0x027E, 0x0203, 0x027E}},  // middle of three: two single RKs
        {3, {0x00BD, 0x0203}},          // last
    };
    for (const auto& c : cases) {
        MemoryStrings strings;
        auto m = parse(sheet_of([](Substream& s) { s.mulrk(0, 1, {{31, rk_int(1)}, {32, rk_int(2)}, {33, rk_int(3)}}); }), strings);
        m->set_number(0, c.column, 0.5);
        xls::Bytes out = written(*m);
        std::vector<uint16_t> types;
        for (const auto& r : raw_records(out))
            if (test_support::is_cell_type(r.type)) types.push_back(r.type);
        EXPECT_EQ(types, c.want_types) << c.column;
        auto xf = cell_formats(out);
        // Column 1 has format 31, column 2 has 32 and column 3 has 33, so 30 + col shows that no
        // format slipped to a neighbour in the split.
        for (uint32_t col = 1; col <= 3; ++col) EXPECT_EQ((xf[{0, col}]), 30 + col);
        auto again = parse(out, strings);
        for (uint32_t col = 1; col <= 3; ++col) EXPECT_EQ(again->cell(0, col).number, (col == c.column ? 0.5 : col));
    }
}

TEST(SheetModelColumns, HideSplitsOrAddsColumnInfo) {
    MemoryStrings strings;
    Substream s;
    s.bof().defcolwidth(10).colinfo(2, 6, 4000, 60, 0x0002).dimensions(0, 0, 0, 0).window2().eof();
    auto m = parse(s.bytes(), strings);
    // Bit 0x0001 of the COLINFO flags means hidden, and the record for 2 to 6 starts with 0x0002.
    // Hiding 4 cuts it into 2-3, 4 and 5-6; hiding 2 then cuts 2-3 into 2 and 3. The hidden pieces
    // have flags 3 and the others keep 2, so the existing flag survives.
    m->hide_column(4);   // inside C:G
    m->hide_column(2);   // its first column
    m->hide_column(12);  // no COLINFO
    for (uint32_t c = 0; c < 14; ++c) EXPECT_EQ(m->column_hidden(c), c == 2 || c == 4 || c == 12) << c;

    xls::Bytes out = written(*m);
    struct Info { uint16_t first, last, width, xf, flags; };
    std::vector<Info> infos;
    for (const auto& r : raw_records(out))
        if (r.type == rt::ColInfo)
            infos.push_back({xls::get_u16(r.data), xls::get_u16(r.data + 2), xls::get_u16(r.data + 4), xls::get_u16(r.data + 6), xls::get_u16(r.data + 8)});
    // Fatal on purpose: the loop below indexes five entries.
    ASSERT_EQ(infos.size(), 5u);
    // The pieces of the split record keep its width and format. Column 12 had no record, so its
    // width comes from DEFCOLWIDTH, 10 characters in units of 1/256, which is 2560, and its format
    // is the default 15.
    const Info want[] = {{2, 2, 4000, 60, 3}, {3, 3, 4000, 60, 2}, {4, 4, 4000, 60, 3}, {5, 6, 4000, 60, 2}, {12, 12, 2560, 15, 1}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(infos[i].first, want[i].first) << i;
        EXPECT_EQ(infos[i].last, want[i].last) << i;
        EXPECT_EQ(infos[i].width, want[i].width) << i;
        EXPECT_EQ(infos[i].xf, want[i].xf) << i;
        EXPECT_EQ(infos[i].flags, want[i].flags) << i;
    }
    auto again = parse(out, strings);
    for (uint32_t c = 0; c < 14; ++c) EXPECT_EQ(again->column_hidden(c), c == 2 || c == 4 || c == 12) << c;
}

TEST(SheetModelColumns, FirstColumnInfoGoesBeforeDimensions) {
    MemoryStrings strings;
    auto m = parse(sheet_of([](Substream& s) { s.row(0, 0, 1).number(0, 0, 15, 1); }), strings);
    m->hide_column(3);
    std::vector<uint16_t> types;
    for (const auto& r : raw_records(written(*m))) types.push_back(r.type);
    auto colinfo = std::find(types.begin(), types.end(), 0x007D);
    // Has to stop the test on failure, since the next lines read the neighbours of the record
    // found: DEFCOLWIDTH (0x0055) before it and DIMENSIONS (0x0200) after it.
    ASSERT_NE(colinfo, types.end());
    EXPECT_EQ(*(colinfo - 1), 0x0055);
    EXPECT_EQ(*(colinfo + 1), 0x0200);
}

TEST(SheetModelRows, LastUsedRowCountsCellsAndFormattedRows) {
    struct Case {
        const char* what;
        std::function<void(Substream&)> add;
        std::optional<uint32_t> want;
    };
    // A row counts as used when it has a cell, even a blank one that only carries a format, or
    // when its ROW record has a format of its own. A custom height alone does not count, so the
    // 600-high row 7 leaves the answer at 4. With nothing used the result is `nullopt`, which
    // keeps an empty sheet apart from one whose last used row is 0.
    const Case cases[] = {
        {"no cells", [](Substream&) {}, std::nullopt},
        {"a value", [](Substream& s) { s.row(4, 0, 1).number(4, 0, 15, 1); }, 4u},
        {"a formatted blank below", [](Substream& s) { s.row(4, 0, 1).row(9, 2, 3).number(4, 0, 15, 1).blank(9, 2, 20); }, 9u},
        {"a formatted row below", [](Substream& s) { s.row(4, 0, 1).row(7, 0, 0, 33).number(4, 0, 15, 1); }, 7u},
        {"a taller row below", [](Substream& s) { s.row(4, 0, 1).row(7, 0, 0, -1, 600, true).number(4, 0, 15, 1); }, 4u},
    };
    for (const auto& c : cases) {
        MemoryStrings strings;
        auto m = parse(sheet_of(c.add), strings);
        EXPECT_EQ(m->last_used_row(), c.want) << c.what;
    }
}

// The mere presence of the FILTERMODE record, which has no data, is what `filters_rows` reports.
TEST(SheetModelRows, FilterModeSaysAFilterIsOn) {
    MemoryStrings strings;
    auto plain = parse(sheet_of([](Substream& s) { s.row(4, 0, 1).number(4, 0, 15, 1); }), strings);
    EXPECT_FALSE(plain->filters_rows());
    Substream filtered;
    filtered.bof().defcolwidth(8).record(rt::FilterMode, Payload()).dimensions(0, 1, 0, 1).window2().eof();
    auto m = parse(filtered.bytes(), strings);
    EXPECT_TRUE(m->filters_rows());
}

// Rows 0..5 holding 0, 10, .., 50 in column A and the row number as text in B (LABELSST).
xls::Bytes six_rows(MemoryStrings& strings) {
    Substream s;
    s.bof().index(0, 6, {0}).defcolwidth(8).dimensions(0, 6, 0, 2);
    // All ROW records come before all cells, as in one block. Column A divided by 10 equals the
    // text in column B, so after deletions either column tells which original row stands there.
    for (uint16_t r = 0; r < 6; ++r) s.row(r, 0, 2);
    for (uint16_t r = 0; r < 6; ++r) s.number(r, 0, 15, r * 10).label_sst(r, 1, 15, strings.add(std::to_string(r)));
    s.window2().eof();
    return s.bytes();
}

TEST(SheetModelRows, DeleteMovesEverythingBelowUp) {
    struct Case {
        const char* what;
        std::vector<uint32_t> deletions;
        std::vector<double> column_a;  // rows 0.. after the deletions
        std::optional<uint32_t> last_used;
    };
    // Each deletion applies to the rows as the earlier ones left them. {1, 2, 3} takes 10, then 30
    // (row 2 of 0, 20, 30, 40, 50), then 50, leaving 0, 20, 40. Deleting from the bottom up, as in
    // {4, 2, 0}, takes exactly the original rows with those numbers. Deleting an unused row leaves
    // the data as it was.
    const Case cases[] = {
        {"first row", {0}, {10, 20, 30, 40, 50}, 4u},
        {"last row", {5}, {0, 10, 20, 30, 40}, 4u},
        {"a row past the used range", {100}, {0, 10, 20, 30, 40, 50}, 5u},
        {"the row just past the used range", {6}, {0, 10, 20, 30, 40, 50}, 5u},
        {"again and again at one row", {2, 2, 2}, {0, 10, 50}, 2u},
        {"forward-moving", {1, 2, 3}, {0, 20, 40}, 2u},
        {"backwards", {4, 2, 0}, {10, 30, 50}, 2u},
        {"every row", {0, 0, 0, 0, 0, 0}, {}, std::nullopt},
        {"the sheet's last row", {xls::kMaxRows - 1}, {0, 10, 20, 30, 40, 50}, 5u},
    };
    for (const auto& c : cases) {
        MemoryStrings strings;
        auto m = parse(six_rows(strings), strings);
        // Taken after the sheet is built and parsed, so that the comparison at the end counts only
        // what the deletions release.
        int refs_before = strings.references;
        for (uint32_t r : c.deletions) m->delete_row(r);
        EXPECT_EQ(m->last_used_row(), c.last_used) << c.what;
        // Goes to row 6, one past the original data, to catch a row left behind or copied when the
        // others moved up.
        for (size_t r = 0; r < 7; ++r) {
            CellValue v = m->cell(uint32_t(r), 0);
            if (r < c.column_a.size()) {
                EXPECT_EQ(v.number, c.column_a[r]) << c.what << " row " << r;
                EXPECT_EQ(m->cell(uint32_t(r), 1).text, std::to_string(int(c.column_a[r] / 10))) << c.what << " row " << r;
            } else {
                EXPECT_EQ(v.kind, Kind::Empty) << c.what << " row " << r;
            }
        }
        xls::Bytes out = written(*m);
        auto problems = check_cell_table(out, 0);
        EXPECT_TRUE(problems.empty()) << c.what << ": " << problems.front();
        auto again = parse(out, strings);
        EXPECT_EQ(contents(*again), contents(*m)) << c.what;
        // Each deleted data row held one LABELSST, whose reference must be released. Three
        // deletions at row 2 leave three rows, so the change is -(6 - 3) = -3; a deletion past the
        // data releases nothing.
        EXPECT_EQ(strings.references - refs_before, -int(6 - c.column_a.size())) << c.what << ": LABELSSTs that went";
    }
}

TEST(SheetModelRows, EditsAfterDeletionsSeeTheMovedRows) {
    MemoryStrings strings;
    auto m = parse(six_rows(strings), strings);
    // After this, original rows 0, 2, 3, 4, 5 stand at 0 to 4, so the write to row 1 hits original
    // row 2. The new row 8 moves to 7 when row 0 goes and to 6 when the empty row 6 goes. The row
    // edited to 99 ends at row 0 and still has its text "2".
    m->delete_row(1);
    m->set_number(1, 0, 99);       // what was row 2
    m->set_number(8, 3, 5);        // a new row, below the data
    m->delete_row(0);
    m->delete_row(6);              // above the new row: it moves up to 6
    EXPECT_EQ(m->cell(0, 0).number, 99);
    EXPECT_EQ(m->cell(0, 1).text, "2");
    EXPECT_EQ(m->cell(6, 3).number, 5);
    EXPECT_EQ(m->cell(7, 3).kind, Kind::Empty);
    EXPECT_EQ(m->last_used_row(), 6u);
    xls::Bytes out = written(*m);
    EXPECT_TRUE(check_cell_table(out, 0).empty());
    auto again = parse(out, strings);
    EXPECT_EQ(contents(*again), contents(*m));
}

TEST(SheetModelRows, ManyRowsMakeBlocksOfThirtyTwo) {
    MemoryStrings strings;
    Substream s;
    // INDEX starts without any block offset and DIMENSIONS without any row, so what the model
    // knows of the 100 rows comes from the ROW and NUMBER records alone.
    s.bof().index(0, 0, {}).defcolwidth(8).dimensions(0, 0, 0, 0);
    for (uint16_t r = 0; r < 100; ++r) s.row(r, 0, 1).number(r, 0, 15, r);  // one row per block, as some writers do
    s.window2().eof();
    auto m = parse(s.bytes(), strings);
    m->delete_row(3);
    xls::Bytes out = written(*m, 777);
    auto problems = check_cell_table(out, 777);
    EXPECT_TRUE(problems.empty()) << problems.front();
    // Blocks hold at most 32 rows, so 99 rows make 32 + 32 + 32 + 3, with one DBCELL each. The 100
    // small blocks of the input are not kept.
    EXPECT_EQ(count_type(out, 0x00D7), 4u);  // 99 rows
    auto again = parse(out, strings);
    EXPECT_EQ(again->cell(98, 0).number, 99);
    EXPECT_EQ(again->last_used_row(), 98u);
}

// xlwt's row 1 holds 160 formulas of two 200-character strings, about 69,000 bytes of cell records:
// more than a DBCELL can measure to the next row's cells, so that row must end its block.
TEST(SheetModelRows, RowWithMoreThan64KiBOfCellsEndsItsBlock) {
    auto cf = xls::cfb::CompoundFile::parse(xls::read_file(test_support::source_dir() / "tests" / "fixtures" / "other" / "long_row.xls"));
    const xls::cfb::Entry* wb = cf.find_root_stream(u"Workbook");
    ASSERT_TRUE(wb);
    auto stream = xls::WorkbookStream::parse(wb->data);
    ASSERT_EQ(stream.sheets().size(), 1u);
    // Bypasses the `parse` helper because the bytes and the strings belong to `stream`, which must
    // therefore outlive the model.
    auto m = xls::SheetModel::parse(stream.substream(0), "长行", stream.strings());
    // Adds rows with a single small cell below the long one, so the block limit of 32 rows and the
    // size limit both take part in where the blocks end.
    for (uint32_t row = 2; row < 40; ++row) m->set_number(row, 0, row);
    m->set_number(1, 1, 2.5);
    xls::Bytes out = written(*m, 512);
    auto problems = check_cell_table(out, 512);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(count_type(out, 0x00D7), 3u);  // row 1 alone, rows 2-33, rows 34-40
    // An empty string table is enough for reading back, since only numbers are looked up in the
    // result.
    MemoryStrings strings;
    auto again = parse(out, strings);
    EXPECT_EQ(again->cell(1, 1).number, 2.5);
    EXPECT_EQ(again->cell(39, 0).number, 39);
}

TEST(SheetModelRows, DeletionRefusedOnSheetsWithPivotTables) {
    MemoryStrings strings;
    Substream s;
    // The pivot table record (SXVIEW) stands after WINDOW2, well past the cells, so it has to be
    // noticed beyond the cell table for the deletion to be refused.
    s.bof().dimensions(0, 1, 0, 1).row(0, 0, 1).number(0, 0, 15, 1).window2().record(rt::SxView, Payload().u32(0)).eof();
    auto m = parse(s.bytes(), strings);
    try {
        m->delete_row(0);
        ADD_FAILURE() << "deleted";
    } catch (const xls::Error& e) {
        EXPECT_EQ(e.kind(), xls::ErrorKind::Unsupported);
        EXPECT_NE(std::string(e.what()).find("数据透视表"), std::string::npos);
    }
    // The refusal must come before any row is moved: the value is still in place and the sheet
    // still counts as unmodified.
    EXPECT_EQ(m->cell(0, 0).number, 1);
    EXPECT_FALSE(m->modified());
}

TEST(SheetModelRows, EmbeddedChartsAndTrailingBytesAreKeptWhole) {
    MemoryStrings strings;
    Substream s;
    s.bof().dimensions(0, 1, 0, 1).row(0, 0, 1).number(0, 0, 15, 1).window2();
    size_t chart_at = s.size();
    // A nested chart substream whose records look like cells must not be read as cells.
    s.record(rt::Bof, Payload().u16(0x0600).u16(0x0020).u32(0).u32(0).u32(0)).number(5, 5, 15, 3).eof();
    size_t chart_end = s.size();
    s.eof();
    s.number(6, 6, 15, 4);  // past the sheet's EOF: not the sheet's
    auto m = parse(s.bytes(), strings);
    EXPECT_EQ(m->cell(5, 5).kind, Kind::Empty);
    EXPECT_EQ(m->cell(6, 6).kind, Kind::Empty);
    // An edit, so that the chart has to survive a real rewrite and not just a copy of an unchanged
    // sheet.
    m->set_number(0, 0, 2);
    xls::Bytes out = written(*m);
    xls::Bytes chart(s.bytes().begin() + ptrdiff_t(chart_at), s.bytes().begin() + ptrdiff_t(chart_end));
    EXPECT_NE(std::search(out.begin(), out.end(), chart.begin(), chart.end()), out.end());
}

} // namespace

// The rows decoded for the last reads (DecodedRow) against a map of what every cell holds: reads
// of two rows by turns, as the merge reads, between numbers and texts written into runs and single
// cells, cells added past a row's end, and rows deleted above and between the rows read.
TEST(SheetModelRows, ReadsThroughDecodedRowsGiveWhatEveryEditLeft) {
    // A fixed seed makes a failure repeatable. The standard defines the output of `mt19937` but
    // not that of the distributions, so `pick` uses a plain remainder to give the same sequence on
    // every platform.
    std::mt19937 random(1042027);
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    constexpr uint16_t kRows = 24, kColumns = 12;
    MemoryStrings strings({"甲", "乙", "丙"});
    // The expected state, edited in step with the model. A cell that is not in the map is expected
    // to read as empty, which is why blanks are never entered.
    std::map<std::pair<uint32_t, uint32_t>, CellValue> want;
    Substream s;
    s.bof().defcolwidth(8).dimensions(0, kRows, 0, kColumns);
    for (uint16_t r = 0; r < kRows; ++r) {
        s.row(r, 0, kColumns);
        // A MULRK over the first columns, then single cells of each kind, some columns left empty.
        const uint16_t run = uint16_t(2 + pick(4));
        std::vector<std::pair<uint16_t, uint32_t>> rks;
        for (uint16_t c = 0; c < run; ++c) {
            rks.push_back({15, rk_int(int32_t(r * 100 + c))});
            want[{r, c}] = CellValue::of_number(r * 100 + c);
        }
        s.mulrk(r, 0, rks);
        // Starts at the end of the run or one column after it and steps by one or two, which
        // leaves gaps. It stops before the last two columns, so later writes there add cells past
        // the row's end.
        for (uint16_t c = uint16_t(run + pick(2)); c < kColumns - 2; c = uint16_t(c + 1 + pick(2))) {
            switch (pick(3)) {
            case 0: s.number(r, c, 15, r + c / 10.0); want[{r, c}] = CellValue::of_number(r + c / 10.0); break;
            case 1: {
                const uint32_t i = pick(3);
                s.label_sst(r, c, 15, i);
                want[{r, c}] = CellValue::of_text(strings.strings[i]);
                break;
            }
            default: s.blank(r, c, 15); break;
            }
        }
    }
    s.window2().eof();
    auto m = parse(s.bytes(), strings);
    // `rows` is how many of the original rows remain. `first` and `second` are the two rows that
    // reads and writes switch between, which makes consecutive calls often change rows.
    uint32_t rows = kRows, first = 3, second = 4;
    auto check = [&](uint32_t row, uint32_t col) {
        const CellValue got = m->cell(row, col);
        const auto it = want.find({row, col});
        const CellValue expected = it == want.end() ? CellValue::empty() : it->second;
        ASSERT_EQ(int(got.kind), int(expected.kind)) << row << "," << col;
        EXPECT_EQ(got.number, expected.number) << row << "," << col;
        EXPECT_EQ(got.text, expected.text) << row << "," << col;
    };
    for (int step = 0; step < 4000; ++step) {
        // Out of 100 draws about 70 read, 10 write a number, 5 write a text and 3 delete a row;
        // the rest point `first` or `second` at another row. Once only 8 rows remain, the draws
        // for deletion do that too.
        const uint32_t op = pick(100);
        const uint32_t row = pick(2) ? first : second, col = pick(kColumns);
        if (op < 70) {
            check(row, col);
        } else if (op < 80) {
            m->set_number(row, col, step);
            want[{row, col}] = CellValue::of_number(step);
        } else if (op < 85) {
            m->set_text(row, col, "文" + std::to_string(step));
            want[{row, col}] = CellValue::of_text("文" + std::to_string(step));
        } else if (op < 88 && rows > 8) {
            const uint32_t gone = pick(rows - 1);
            // `first` and `second` keep their numbers. After a deletion at or above them the same
            // number names a different row, so a decoded row still held under its old number would
            // give a wrong read.
            m->delete_row(gone);
            std::map<std::pair<uint32_t, uint32_t>, CellValue> moved;
            // Repeats the deletion on the map: cells of the deleted row are dropped and those
            // below it move up one. With `gone` = 5, row 7 becomes 6 and row 4 stays.
            for (auto& [at, v] : want)
                if (at.first != gone) moved[{at.first > gone ? at.first - 1 : at.first, at.second}] = std::move(v);
            want = std::move(moved);
            --rows;
        } else {
            (pick(2) ? first : second) = pick(rows);
        }
        // A fatal assertion inside `check` leaves only the lambda, so the loop has to ask for it.
        // Otherwise one mismatch would be followed by thousands of later ones.
        if (testing::Test::HasFatalFailure()) return;
    }
    // A last pass over all remaining rows, since the steps above read only the two current ones
    // and could miss damage elsewhere.
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < kColumns; ++c) check(r, c);
}
