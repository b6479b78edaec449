// The sheet model's records beyond its cells, after edits and row deletions: shared formulas that
// lose their host, formulas and ranges that name moved rows, and what a deletion must refuse.

#include "xls/sheet/sheet_model.h"

#include "support/cell_table_check.h"
#include "support/sheet_substream.h"
#include "xls/biff/records.h"

#include <gtest/gtest.h>

#include <random>

using test_support::MemoryStrings;
using test_support::Payload;
using test_support::raw_records;
using test_support::RawRecord;
using test_support::Substream;

namespace {

namespace rt = xls::biff::rt;

// Keeps a model together with the bytes it was parsed from. The bytes are on the heap, so their
// address stays the same when a Sheet is moved, and the model, declared after them, is destroyed
// first.
struct Sheet {
    std::unique_ptr<xls::Bytes> bytes;
    std::unique_ptr<xls::SheetModel> model;
    xls::SheetModel* operator->() const { return model.get(); }
};

Sheet parse(xls::Bytes bytes, MemoryStrings& strings) {
    Sheet s{std::make_unique<xls::Bytes>(std::move(bytes)), nullptr};
    s.model = xls::SheetModel::parse(*s.bytes, "成交明细", strings);
    return s;
}

// Writes the substream as if it began at offset 0 of the workbook stream. `xti` tells whether an
// EXTERNSHEET entry means this very sheet; left empty, 3D references are not moved. Writing leaves
// the model usable, so a test may call this twice with different answers.
xls::Bytes written(const Sheet& s, std::function<bool(uint16_t)> xti = {}) {
    xls::Bytes out;
    s->write(out, xls::SheetWriteContext(0, std::move(xti)));
    return out;
}

// Keeps the order of the stream. RawRecord gives its payload as a pointer, so the tests hold the
// written bytes in a variable for as long as they look at the records.
std::vector<RawRecord> of_type(const xls::Bytes& b, uint16_t type) {
    std::vector<RawRecord> out;
    for (const auto& r : raw_records(b))
        if (r.type == type) out.push_back(r);
    return out;
}

// The FORMULA record of a cell in a written substream.
std::optional<RawRecord> formula_at(const xls::Bytes& b, uint16_t row, uint16_t col) {
    // Row and column are the first two words of the payload. A cell now stored as another record,
    // such as a number, gives nullopt, which tests use to see that a formula is gone.
    for (const auto& r : of_type(b, 0x0006))
        if (xls::get_u16(r.data) == row && xls::get_u16(r.data + 2) == col) return r;
    return std::nullopt;
}

// The token length stands at byte 20, after row, column and format (6 bytes), the result (8), the
// flags (2) and 4 more bytes. The tokens start at 22; data that may follow them is left out.
xls::Bytes rgce_of(const RawRecord& formula) {
    size_t cce = xls::get_u16(formula.data + 20);
    return xls::Bytes(formula.data + 22, formula.data + 22 + cce);
}

// The token of a cell that has no formula of its own: it names the host cell, after whose FORMULA
// the SHRFMLA or ARRAY record stands.
xls::Bytes ptg_exp(uint16_t row, uint16_t col) { return Payload().u8(0x01).u16(row).u16(col).bytes; }
// ptgRefN (value class): row offset and column offset, both relative.
xls::Bytes ptg_ref_n(int16_t drow, int8_t dcol) { return Payload().u8(0x4C).u16(uint16_t(drow)).u16(uint16_t(0xC000 | uint8_t(dcol))).bytes; }
// A value-class reference. Rows and columns count from 0, so ptg_ref(5, 0) is A6, and the default
// flags mark both row and column as relative.
xls::Bytes ptg_ref(uint16_t row, uint16_t col, uint16_t flags = 0xC000) { return Payload().u8(0x44).u16(row).u16(uint16_t(flags | col)).bytes; }

Payload number_result(double v) { return Payload().f64(v); }

// How the cells stand: row by row, or column B first and then column A (each row in two runs),
// and then, for the last, B1 once more as a number (a cell stored twice: the later record counts).
enum class Layout { RowByRow, ColumnByColumn, HostStoredTwice };

// Column A holds 1..5 in rows 0..4; B1:B5 hold "=A<n>*1" as one shared formula hosted by B1
// (ptgRefN one column left, then ptgInt 1 and ptgMul).
xls::Bytes shared_formula_sheet(Layout layout = Layout::RowByRow) {
    Substream s;
    s.bof().defcolwidth(8).dimensions(0, 5, 0, 2);
    for (uint16_t r = 0; r < 5; ++r) s.row(r, 0, 2);
    // Writing the whole of column A ahead of the formulas splits each row into two runs, so a
    // row's cells no longer stand side by side.
    if (layout != Layout::RowByRow)
        for (uint16_t r = 0; r < 5; ++r) s.number(r, 0, 15, r + 1);
    for (uint16_t r = 0; r < 5; ++r) {
        if (layout == Layout::RowByRow) s.number(r, 0, 15, r + 1);
        // 0x0008 flags the cell as a user of a shared formula, and its tokens just point at B1.
        // The cached result r + 1 equals the number in column A.
        s.formula(r, 1, 15, number_result(r + 1), 0x0008, ptg_exp(0, 1));
        // A SHRFMLA has to follow the FORMULA of its host directly, so it is written within the
        // first turn of the loop.
        if (r == 0) {
            xls::Bytes rgce = ptg_ref_n(0, -1);
            rgce.insert(rgce.end(), {0x1E, 0x01, 0x00, 0x05});
            Payload p;
            // The range is rows 0..4 as words and columns 1..1 as bytes; after a zero byte come
            // the count of five users and the token length, here 5 + 4 = 9.
            p.u16(0).u16(4).u8(1).u8(1).u8(0).u8(5).u16(uint16_t(rgce.size()));
            p.bytes.insert(p.bytes.end(), rgce.begin(), rgce.end());
            s.record(rt::ShrFmla, p);
        }
    }
    if (layout == Layout::HostStoredTwice) s.number(0, 1, 15, 50);
    s.window2().eof();
    return s.bytes();
}

TEST(SheetModelShift, SharedFormulaOfASheetStoredOutOfOrderKeepsOrLosesItsHost) {
    struct Case {
        Layout layout;
        bool still_shared;
        double b1;
    };
    // In the first case B1 is still the host, with its cached 1. In the second the later number 50
    // takes the place of the host, and the other cells need formulas of their own.
    const Case cases[] = {{Layout::ColumnByColumn, true, 1}, {Layout::HostStoredTwice, false, 50}};
    for (const auto& c : cases) {
        MemoryStrings strings;
        auto m = parse(shared_formula_sheet(c.layout), strings);
        // The edit is in A5, away from the formulas, so what happens to them follows from the
        // stored layout and not from the edit.
        m->set_number(4, 0, 7);
        xls::Bytes out = written(m);
        EXPECT_TRUE(test_support::check_cell_table(out, 0).empty());
        EXPECT_EQ(of_type(out, 0x04BC).size(), c.still_shared ? 1u : 0u);
        auto b3 = formula_at(out, 2, 1);
        ASSERT_TRUE(b3);
        // The shared tokens say "same row, one column left"; resolved at B3 (row 2, column 1) that
        // is row 2, column 0, or A3.
        xls::Bytes unshared = ptg_ref(2, 0);
        unshared.insert(unshared.end(), {0x1E, 0x01, 0x00, 0x05});
        EXPECT_EQ(rgce_of(*b3), c.still_shared ? ptg_exp(0, 1) : unshared);
        EXPECT_EQ(m->cell(0, 1).number, c.b1);
        EXPECT_EQ(m->cell(4, 0).number, 7);
    }
}

TEST(SheetModelShift, OverwrittenHostUnsharesItsFormula) {
    MemoryStrings strings;
    auto m = parse(shared_formula_sheet(), strings);
    m->set_number(0, 1, 100);
    xls::Bytes out = written(m);
    EXPECT_TRUE(of_type(out, 0x04BC).empty()) << "the SHRFMLA went with its host";
    for (uint16_t r = 1; r < 5; ++r) {
        auto f = formula_at(out, r, 1);
        ASSERT_TRUE(f) << r;
        xls::Bytes want = ptg_ref(r, 0);
        want.insert(want.end(), {0x1E, 0x01, 0x00, 0x05});
        EXPECT_EQ(rgce_of(*f), want) << "B" << r + 1 << " reads =A" << r + 1 << "*1 on its own";
        EXPECT_EQ(xls::get_u16(f->data + 14) & 0x0008, 0) << "not shared any more";
    }
    EXPECT_EQ(m->cell(0, 1).number, 100);
    EXPECT_EQ(m->cell(3, 1).number, 4);
}

TEST(SheetModelShift, OverwrittenUserLeavesTheFormulaShared) {
    MemoryStrings strings;
    auto m = parse(shared_formula_sheet(), strings);
    m->set_number(2, 1, 100);
    xls::Bytes out = written(m);
    auto shared = of_type(out, 0x04BC);
    ASSERT_EQ(shared.size(), 1u);
    // B4 still points at B1, since the host and its SHRFMLA were not touched; B3 alone stopped
    // being a formula.
    EXPECT_EQ(rgce_of(*formula_at(out, 3, 1)), ptg_exp(0, 1));
    EXPECT_FALSE(formula_at(out, 2, 1));
}

TEST(SheetModelShift, SharedFormulaFollowsDeletedRows) {
    struct Case {
        const char* what;
        uint32_t deleted;
        bool still_shared;
    };
    // Deleting row 2 leaves the host in B1 and the offset the same for every cell. Deleting row 0
    // takes the host away, so the four cells left are given their own formulas.
    const Case cases[] = {
        {"a row inside the range", 2, true},  // every cell still refers one column left
        {"the host's row", 0, false},
    };
    for (const auto& c : cases) {
        MemoryStrings strings;
        auto m = parse(shared_formula_sheet(), strings);
        m->delete_row(c.deleted);
        xls::Bytes out = written(m);
        EXPECT_TRUE(test_support::check_cell_table(out, 0).empty()) << c.what;
        auto shared = of_type(out, 0x04BC);
        ASSERT_EQ(shared.size(), c.still_shared ? 1u : 0u) << c.what;
        for (uint16_t r = 0; r < 4; ++r) {
            auto f = formula_at(out, r, 1);
            ASSERT_TRUE(f) << c.what << " row " << r;
            xls::Bytes rgce = rgce_of(*f);
            if (c.still_shared) {
                EXPECT_EQ(rgce, ptg_exp(0, 1)) << c.what << " row " << r;
            } else {
                // The cell and the cell it names moved up together: the former B2, =A2*1, is now
                // B1 and must read =A1*1.
                xls::Bytes want = ptg_ref(r, 0);
                want.insert(want.end(), {0x1E, 0x01, 0x00, 0x05});
                EXPECT_EQ(rgce, want) << c.what << " row " << r;
            }
        }
        if (c.still_shared) {
            // The host row stays 0 and the last row goes from 4 to 3. A range left at 0..4 would
            // reach one row past the formulas.
            EXPECT_EQ(xls::get_u16(shared[0].data), 0);
            EXPECT_EQ(xls::get_u16(shared[0].data + 2), 3) << c.what << ": the range lost a row";
        }
    }
}

TEST(SheetModelShift, ReferencesAndRangesFollowDeletedRows) {
    MemoryStrings strings;
    Substream s;
    s.bof().defcolwidth(8).dimensions(0, 7, 0, 2);
    for (uint16_t r = 0; r < 7; ++r) s.row(r, 0, 2);
    for (uint16_t r = 0; r < 7; ++r) s.number(r, 0, 15, r);
    // B7: =A6 + Sheet!A6 through EXTERNSHEET entry 3.
    xls::Bytes rgce = ptg_ref(5, 0);
    // A 3D reference is the token byte, the EXTERNSHEET index and then row and column, 7 bytes in
    // all. The row starts 3 bytes in.
    xls::Bytes ref3d = Payload().u8(0x5A).u16(3).u16(5).u16(0xC000).bytes;
    rgce.insert(rgce.end(), ref3d.begin(), ref3d.end());
    rgce.push_back(0x03);
    s.formula(6, 1, 15, number_result(10), 0, rgce);
    s.window2();
    s.record(rt::MergeCells, Payload().u16(2).u16(2).u16(3).u16(0).u16(1).u16(0).u16(0).u16(0).u16(1));  // A3:B4, A1:B1
    // Two validations: one on row 1 only, one on rows 4..6.
    s.record(rt::DVal, Payload().u16(0).u32(0).u32(0).u32(0xFFFFFFFF).u32(2));
    // Adds a validation with four empty strings, two empty formulas and one range. The range comes
    // last, as first row, last row, first column and last column, so the rows can be read at 8 and
    // 6 bytes before the end of the record.
    auto dv = [&](uint16_t r0, uint16_t r1) {
        Payload p;
        p.u32(0x00000001);
        for (int i = 0; i < 4; ++i) p.u16(0).u8(0);
        p.u16(0).u16(0).u16(0).u16(0);
        p.u16(1).u16(r0).u16(r1).u16(0).u16(0);
        s.record(rt::Dv, p);
    };
    dv(0, 0);
    dv(4, 6);
    s.eof();
    auto m = parse(s.bytes(), strings);
    // Row 0 is chosen because it touches each structure: the A1:B1 merge and the first validation
    // lie wholly in it, and the rest moves up by one.
    m->delete_row(0);

    // Entry 3 is declared to be this sheet, so both halves of the formula must go from A6 to A5.
    // The formula itself is now looked up in row 5, having been in row 6.
    xls::Bytes out = written(m, [](uint16_t ixti) { return ixti == 3; });
    auto f = formula_at(out, 5, 1);
    ASSERT_TRUE(f);
    xls::Bytes want = ptg_ref(4, 0);
    xls::Bytes want3d = Payload().u8(0x5A).u16(3).u16(4).u16(0xC000).bytes;
    want.insert(want.end(), want3d.begin(), want3d.end());
    want.push_back(0x03);
    EXPECT_EQ(rgce_of(*f), want);

    auto merged = of_type(out, 0x00E5);
    // One record with one range remains. A3:B4 held rows 2..3 and now holds rows 1..2.
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(xls::get_u16(merged[0].data), 1) << "A1:B1 went with its row";
    EXPECT_EQ(xls::get_u16(merged[0].data + 2), 1);
    EXPECT_EQ(xls::get_u16(merged[0].data + 4), 2);

    auto dval = of_type(out, 0x01B2);
    ASSERT_EQ(dval.size(), 1u);
    // DVAL counts the DV records that follow it, at byte 14 after one word and three double words.
    // The count has to drop from 2 to 1 along with the record removed.
    EXPECT_EQ(xls::get_u32(dval[0].data + 14), 1u);
    auto dvs = of_type(out, 0x01BE);
    ASSERT_EQ(dvs.size(), 1u);
    // The surviving validation covered rows 4..6 and now covers 3..5.
    EXPECT_EQ(xls::get_u16(dvs[0].data + dvs[0].length - 8), 3);
    EXPECT_EQ(xls::get_u16(dvs[0].data + dvs[0].length - 6), 5);

    // Without the workbook saying which EXTERNSHEET entry is this sheet, 3D references stay.
    xls::Bytes plain = written(m);
    xls::Bytes rgce_plain = rgce_of(*formula_at(plain, 5, 1));
    // Byte 8 is the row of the 3D reference: 5 bytes of plain reference, the token byte and the
    // index word come before it. It still says 5 although the row was deleted earlier, so this
    // move is decided when writing, by the context given then.
    EXPECT_EQ(xls::get_u16(rgce_plain.data() + 8), 5);
}

TEST(SheetModelShift, DeletionsThatCannotBeKeptRightAreRefused) {
    struct Case {
        const char* what;
        std::function<void(Substream&)> add;  // after the cells of rows 0..3
        uint32_t row;
        bool refused;
    };
    // One array formula over C2:C3. Both cells point at C2, and the ARRAY record follows the
    // FORMULA of C2.
    auto array_rows_1_2 = [](Substream& s) {
        s.formula(1, 2, 15, number_result(1), 0, ptg_exp(1, 2))
            .record(rt::Array, Payload().u16(1).u16(2).u8(2).u8(2).u16(0).u32(0).u16(3).raw({0x1E, 0x01, 0x00}));
        s.formula(2, 2, 15, number_result(1), 0, ptg_exp(1, 2));
    };
    // Some refusals depend on the row: the comment sits on row 2, so deleting row 2 is refused and
    // row 1 is not. Others hold wherever the row is, as what they contain cannot be adjusted: the
    // unreadable formula is on row 3 while row 0 is deleted, and the drawing's header claims 500
    // bytes that do not follow.
    const Case cases[] = {
        {"a comment without its object and shape", [](Substream& s) { s.window2().record(rt::Note, Payload().u16(2).u16(0).u16(0).u16(1).str(u"me")); }, 2, true},
        {"a row without the comment", [](Substream& s) { s.window2().record(rt::Note, Payload().u16(2).u16(0).u16(0).u16(1).str(u"me")); }, 1, false},
        {"part of an array formula", array_rows_1_2, 2, true},
        {"a row beside an array formula", array_rows_1_2, 3, false},
        {"a list object on the sheet", [](Substream& s) { s.window2().record(rt::Feature11, Payload().u32(0)); }, 3, true},
        {"a formula that cannot be read", [](Substream& s) { s.formula(3, 2, 15, number_result(0), 0, {0xFF, 0x00}).window2(); }, 0, true},
        {"a drawing that cannot be walked", [](Substream& s) { s.window2().record(rt::MsoDrawing, Payload().u16(0x000F).u16(0xF002).u32(500)); }, 0, true},
    };
    for (const auto& c : cases) {
        MemoryStrings strings;
        Substream s;
        s.bof().dimensions(0, 4, 0, 3);
        for (uint16_t r = 0; r < 4; ++r) s.row(r, 0, 3);
        for (uint16_t r = 0; r < 4; ++r) s.number(r, 0, 15, r);
        c.add(s);
        s.eof();
        auto m = parse(s.bytes(), strings);
        if (c.refused) {
            try {
                m->delete_row(c.row);
                // Reached when delete_row returns normally, which for these cases is the failure.
                ADD_FAILURE() << c.what << ": deleted";
            } catch (const xls::Error& e) {
                EXPECT_EQ(e.kind(), xls::ErrorKind::Unsupported) << c.what;
            }
            // A refusal has to come before the first change, or the caller would be left with a
            // half-shifted sheet.
            EXPECT_FALSE(m->modified()) << c.what;
            // Column A holds its own row number, so a shift shows at once: had row 2 been removed,
            // this cell would read 3.
            EXPECT_EQ(m->cell(c.row, 0).number, c.row) << c.what;
        } else {
            m->delete_row(c.row);
            // For an allowed deletion it is enough here that the sheet can still be written.
            EXPECT_NO_THROW(written(m)) << c.what;
        }
    }
}

} // namespace

namespace {

TEST(SheetModelShift, ArrayFormulasChangeOnlyWhole) {
    // C2:C3 one array formula hosted by C2; D5 an array formula of one cell.
    auto sheet = [] {
        Substream s;
        s.bof().dimensions(1, 5, 2, 4);
        s.row(1, 2, 3).row(2, 2, 3).row(4, 3, 4);
        s.formula(1, 2, 15, number_result(1), 0, ptg_exp(1, 2))
            .record(rt::Array, Payload().u16(1).u16(2).u8(2).u8(2).u16(0).u32(0).u16(3).raw({0x1E, 0x01, 0x00}));
        // C3 has no ARRAY record of its own, so overwriting C2 would leave it without a formula,
        // and overwriting C3 would break the range that the record states.
        s.formula(2, 2, 15, number_result(1), 0, ptg_exp(1, 2));
        s.formula(4, 3, 15, number_result(2), 0, ptg_exp(4, 3))
            .record(rt::Array, Payload().u16(4).u16(4).u8(3).u8(3).u16(0).u32(0).u16(3).raw({0x1E, 0x02, 0x00}));
        s.window2().eof();
        return s.bytes();
    };
    struct Case {
        uint32_t row, col;
        bool refused;
    };
    // Host and plain member of the two-cell array are both refused. D5 is a whole array by itself,
    // so it may be replaced.
    for (const Case c : {Case{1, 2, true}, Case{2, 2, true}, Case{4, 3, false}}) {
        MemoryStrings strings;
        auto m = parse(sheet(), strings);
        if (c.refused) {
            // A text is written because that needs a new entry in the string table; the refusal
            // has to come before the entry is made.
            EXPECT_THROW(m->set_text(c.row, c.col, "x"), xls::Error) << c.row;
            EXPECT_FALSE(m->modified());
            EXPECT_EQ(strings.size(), 0u) << "no string added for a refused write";
            continue;
        }
        m->set_number(c.row, c.col, 9);
        xls::Bytes out = written(m);
        // Of the two ARRAY records, the one left is that of C2:C3.
        EXPECT_EQ(of_type(out, 0x0221).size(), 1u) << "the one-cell array went with its cell";
        EXPECT_EQ(m->cell(c.row, c.col).number, 9);
    }
}

} // namespace

namespace {

// Excel and others split the sheet's drawing over MSODRAWING records and CONTINUE records after
// an OBJ or after a TXO's own text and formatting runs; the anchor must be found across them.
TEST(SheetModelShift, DrawingAnchorsSplitOverContinuesMoveUp) {
    Payload anchor;  // OfficeArtClientAnchor: move and size with cells, rows 5..7
    anchor.u16(0x0000).u16(0xF010).u32(18).u16(0).u16(0).u16(0).u16(5).u16(0).u16(1).u16(0).u16(7).u16(0);
    Payload sp;      // OfficeArtFSP
    sp.u16(0x0002).u16(0xF00A).u32(8).u32(1025).u32(0x0A00);
    Payload client;  // OfficeArtClientData
    client.u16(0).u16(0xF011).u32(0);
    // The shape container holds 16 + 26 + 8 = 50 bytes. Each container states the length of what
    // it encloses, so the outer one says 58 and the whole drawing is 66 bytes.
    uint32_t sp_body = uint32_t(sp.bytes.size() + anchor.bytes.size() + client.bytes.size());
    Payload head;
    head.u16(0x000F).u16(0xF002).u32(8 + sp_body).u16(0x000F).u16(0xF004).u32(sp_body);
    xls::Bytes all = head.bytes;
    for (const auto* p : {&sp, &anchor, &client}) all.insert(all.end(), p->bytes.begin(), p->bytes.end());
    // The cuts fall at 32 and 42. The second is 10 bytes into the anchor, past its 8-byte header
    // and flags word, so the header is in one CONTINUE and both row numbers are in another.
    const size_t cut1 = head.bytes.size() + sp.bytes.size(), cut2 = cut1 + 10;
    auto part = [&](size_t a, size_t b) { Payload p; p.bytes.assign(all.begin() + ptrdiff_t(a), all.begin() + ptrdiff_t(b)); return p; };

    Substream s;
    s.bof().dimensions(0, 9, 0, 1);
    for (uint16_t r = 0; r < 9; ++r) s.row(r, 0, 1);
    for (uint16_t r = 0; r < 9; ++r) s.number(r, 0, 15, r);
    s.window2();
    // This record ends after 32 bytes although its outer header promises 58 more, so the drawing
    // can be walked only once the pieces are joined.
    s.record(rt::MsoDrawing, part(0, cut1));
    s.record(rt::Obj, Payload().u16(0x15).u16(0x12).u16(1).u16(0x6011).u32(0).u32(0).u32(0).u32(0).u16(0).u16(0));
    s.record(rt::Continue, part(cut1, cut2));  // drawing, after the OBJ
    // It announces 2 characters of text and 16 bytes of formatting runs. With both present, the
    // next two CONTINUE records belong to the TXO and the third is drawing again.
    s.record(rt::TxO, Payload().u16(0x0212).u16(0).u16(0).u16(0).u16(0).u16(2).u16(16).u16(0).u32(0));
    s.record(rt::Continue, Payload().u8(0).raw({'a', 'b'}));           // the TXO's text
    s.record(rt::Continue, Payload().u32(0).u32(0).u32(0).u32(0));     // its formatting runs
    s.record(rt::Continue, part(cut2, all.size()));                    // drawing again
    s.eof();

    MemoryStrings strings;
    auto m = parse(s.bytes(), strings);
    m->delete_row(0);
    xls::Bytes out = written(m);
    xls::Bytes drawing;
    bool after_txo_text = false;
    int txo_continues = 0;
    for (const auto& r : raw_records(out)) {
        if (r.type == rt::TxO) after_txo_text = true, txo_continues = 0;
        // Counts the first two CONTINUE records after the TXO as its own. The one after the OBJ
        // comes while the flag is still false, so it is collected as drawing.
        bool txo_own = after_txo_text && r.type == rt::Continue && txo_continues++ < 2;
        if (r.type == rt::MsoDrawing || (r.type == rt::Continue && !txo_own)) drawing.insert(drawing.end(), r.data, r.data + r.length);
    }
    // Rows are changed in place, so the joined drawing keeps its 66 bytes.
    ASSERT_EQ(drawing.size(), all.size());
    // This is 16 + 16 + 8 = 40, the start of the anchor's body. The top row is 6 bytes further and
    // the bottom row 14, and they go from 5 and 7 to 4 and 6.
    const size_t at = head.bytes.size() + sp.bytes.size() + 8;  // OfficeArtClientAnchorSheet
    EXPECT_EQ(xls::get_u16(&drawing[at + 6]), 4) << "top row";
    EXPECT_EQ(xls::get_u16(&drawing[at + 14]), 6) << "bottom row";
    EXPECT_EQ(m->cell(4, 0).number, 5);
}

// A column of one formula is moved once by the shifter and then as its rows say: the same bytes as
// the shifter gives each one, where a reference lost its row, an area lost rows within or at its
// ends, ran upwards or covered the whole column, and beside a 3D reference the shifter alone moves.
TEST(SheetModelShift, AColumnOfOneFormulaMovesAsTheShifterMovesEachOfIt) {
    MemoryStrings strings;
    Substream s;
    constexpr uint16_t kRows = 24;
    s.bof().defcolwidth(8).dimensions(0, kRows, 0, 5);
    for (uint16_t r = 0; r < kRows; ++r) s.row(r, 0, 5);  // A..E
    // `first` may be greater than `last`; the rows are stored as given, which is how the upward
    // areas are made.
    auto area = [](uint16_t first, uint16_t last) { return Payload().u8(0x25).u16(first).u16(last).u16(0xC000).u16(0xC000).bytes; };
    auto sum = [](xls::Bytes args) {
        args.insert(args.end(), {0x22, 1, 4, 0});
        return args;
    };
    for (uint16_t r = 0; r < kRows; ++r) {
        s.number(r, 0, 15, r);
        // B: =A{r+1}*2; C: =SUM(A{r}:A{r+3}), upwards on odd rows, the whole column on every fifth;
        // D: =A{r}+'Sheet'!A{r}, a 3D reference to the sheet; E: the same to another sheet.
        xls::Bytes b = ptg_ref(uint16_t(r + 1), 0);
        // On the last row this names row 24, one below the sheet's cells, so a reference past the
        // used rows is moved too.
        b.insert(b.end(), {0x1E, 2, 0, 0x05});
        // The end is held at row 23, so the areas of the last rows get shorter: row 22 sums rows
        // 22..23.
        const uint16_t last = uint16_t(std::min(r + 3, kRows - 1));
        // The whole-column test comes first, so row 9, odd as it is, gets the full column. Row 1
        // gives 4..1 and row 0 gives 0..3.
        const xls::Bytes c = sum(r % 5 == 4 ? area(0, 0xFFFF) : r % 2 ? area(last, r) : area(r, last));
        auto plus_3d = [r](uint16_t ixti) {
            xls::Bytes d = ptg_ref(r, 0);
            const xls::Bytes ref3d = Payload().u8(0x5A).u16(ixti).u16(r).u16(0xC000).bytes;
            d.insert(d.end(), ref3d.begin(), ref3d.end());
            d.push_back(0x03);
            return d;
        };
        s.formula(r, 1, 15, number_result(1), 0, b);
        s.formula(r, 2, 15, number_result(1), 0, c);
        s.formula(r, 3, 15, number_result(1), 0, plus_3d(3));
        s.formula(r, 4, 15, number_result(1), 0, plus_3d(4));
    }
    s.window2().eof();
    auto m = parse(s.bytes(), strings);
    // Going from the bottom up lets each number mean the row as first written. B on row 19 loses
    // the row it names, C on row 0 loses its last row, and C on row 10, over 10..13, loses the two
    // in the middle.
    for (uint16_t r : {20, 12, 11, 6, 3}) m->delete_row(r);

    const xls::SheetWriteContext ctx(0, [](uint16_t ixti) { return ixti == 3; });
    // One plan serves the whole walk, so it can carry over what it learned from an earlier row.
    // That is what the comparison with a fresh plan puts to the test.
    const std::unique_ptr<xls::SheetModel::FormulaPlan> plan = m->formula_plan(ctx);
    size_t formulas = 0;
    m->for_each_formula_run([&](uint32_t row, uint16_t col, std::span<const uint8_t> run) {
        xls::Bytes moved, alone;
        plan->put(moved, run, row);
        m->formula_plan(ctx)->put(alone, run, row);  // a plan that has moved nothing before
        EXPECT_EQ(moved, alone) << "row " << row << ", column " << col;
        ++formulas;
    });
    // 19 rows with four formulas each make 76. Without this count, a walk that visited nothing
    // would pass.
    EXPECT_EQ(formulas, (kRows - 5) * 4u);
}

// The ways a save moves a formula against the slow one, over random formulas of every reference
// kind (relative and absolute rows, areas upwards and over whole columns, rows at the sheet's end,
// 3D references to the sheet and to another one) and random deleted rows: the single-FORMULA path
// and the shapes a plan remembers give what the shifter gives the record on its own, the runs a
// plan keeps are those it puts, and a sheet written through a plan that kept every run is the
// sheet written without one.
TEST(SheetModelShift, EveryWayOfMovingAFormulaGivesWhatTheShifterGives) {
    std::mt19937 random(20270104);
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    auto row_field = [&]() -> uint16_t {
        switch (pick(4)) {
        case 0: return uint16_t(65535 - pick(3));  // the sheet's last rows
        case 1: return uint16_t(pick(3));
        default: return uint16_t(pick(40));
        }
    };
    auto col_field = [&]() { return uint16_t((pick(2) ? 0x8000 : 0) | (pick(2) ? 0x4000 : 0) | pick(6)); };
    auto operand = [&]() {
        switch (pick(5)) {
        case 0: return Payload().u8(0x44).u16(row_field()).u16(col_field()).bytes;
        case 1: {
            const uint16_t a = row_field(), b = pick(4) ? row_field() : uint16_t(0xFFFF);
            return Payload().u8(0x25).u16(a).u16(b).u16(col_field()).u16(col_field()).bytes;
        }
        case 2: return Payload().u8(0x5A).u16(uint16_t(3 + pick(2))).u16(row_field()).u16(col_field()).bytes;
        case 3: return Payload().u8(0x3B).u16(uint16_t(3 + pick(2))).u16(row_field()).u16(row_field()).u16(col_field()).u16(col_field()).bytes;
        default: return Payload().u8(0x1E).u16(uint16_t(pick(100))).bytes;
        }
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        MemoryStrings strings;
        Substream s;
        constexpr uint16_t kRows = 40;
        s.bof().defcolwidth(8).dimensions(0, kRows, 0, 6);
        // Few shapes, so that a plan meets each again on other rows.
        std::vector<xls::Bytes> shapes;
        for (int k = 0; k < 4; ++k) {
            xls::Bytes t = operand();
            if (pick(2)) {
                const xls::Bytes u = operand();
                t.insert(t.end(), u.begin(), u.end());
                t.push_back(0x03);
            }
            shapes.push_back(t);
        }
        for (uint16_t r = 0; r < kRows; ++r) {
            s.row(r, 0, 6);
            s.number(r, 0, 15, r);
            for (uint16_t c = 1; c < 6; ++c) s.formula(r, c, 15, number_result(1), 0, shapes[pick(uint32_t(shapes.size()))]);
        }
        s.window2().eof();
        auto m = parse(s.bytes(), strings);
        for (int d = 0, n = 1 + int(pick(6)); d < n; ++d) {
            try {
                m->delete_row(pick(kRows - 6));
            } catch (const xls::Error&) {
            }
        }
        auto xti = [](uint16_t ixti) { return ixti == 3; };
        const xls::SheetWriteContext ctx(0, xti);
        const xls::RowMap rows = m->row_map();
        const xls::RowShiftContext shift(rows, xti, true);
        const std::unique_ptr<xls::SheetModel::FormulaPlan> plan = m->formula_plan(ctx);
        m->for_each_formula_run([&](uint32_t row, uint16_t col, std::span<const uint8_t> run) {
            xls::Bytes slow(run.begin(), run.begin() + 4);
            xls::Bytes payload = xls::shift_formula_cell(run.subspan(4), shift);
            xls::set_u16(payload.data(), uint16_t(row));
            xls::set_u16(slow.data() + 2, uint16_t(payload.size()));
            slow.insert(slow.end(), payload.begin(), payload.end());
            const std::span<const uint8_t> kept = plan->moved(run, row, col);
            EXPECT_EQ(xls::Bytes(kept.begin(), kept.end()), slow) << "row " << row << ", column " << col;
            const std::span<const uint8_t> again = plan->kept(row, col);
            EXPECT_EQ(xls::Bytes(again.begin(), again.end()), slow) << "row " << row << ", column " << col;
        });
        xls::Bytes through_plan, alone;
        m->write(through_plan, ctx, plan.get());
        m->write(alone, ctx);
        EXPECT_EQ(through_plan, alone);
    }
}

} // namespace
