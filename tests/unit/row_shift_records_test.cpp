// Record payloads under row deletion: each kind's edges.

#include "xls/biff/formula_record.h"
#include "xls/shift/copied_substream_shift.h"
#include "xls/shift/rewriters.h"

#include <gtest/gtest.h>

#include <string>

using namespace xls;

namespace {

// Zero-based rows 5 and 6 are gone, so rows 0 to 4 keep their number and row r from 7 up becomes r
// - 2: 7 becomes 5, 9 becomes 7. The expected values below follow from this one map. It is static
// so that the returned reference outlives the call.
const RowMap& rows_5_6() {
    static const RowMap m = [] {
        std::vector<bool> d(kMaxRows, false);
        d[5] = d[6] = true;
        return RowMap(d);
    }();
    return m;
}
// Sheet index 0 in a 3D reference stands for the edited sheet and any other index does not. The
// last argument puts the formulas themselves on that sheet, so plain references move too;
// elsewhere() gives the same deletion seen from outside it.
RowShiftContext edited() { return RowShiftContext(rows_5_6(), [](uint16_t ixti) { return ixti == 0; }, true); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Little-endian, and higher bits are cut off without notice, so a row or length above 65535 would
// wrap.
Bytes u16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes u32(uint32_t v) { return cat({u16(v & 0xFFFF), u16(v >> 16)}); }
// Two range layouts occur in these records: this one has 16-bit columns and takes 8 bytes, refu
// below has 8-bit columns and takes 6. Mixing them up shifts every field that follows.
Bytes ref8(uint32_t r1, uint32_t r2, uint32_t c1, uint32_t c2) { return cat({u16(r1), u16(r2), u16(c1), u16(c2)}); }
Bytes refu(uint32_t r1, uint32_t r2, uint8_t c1, uint8_t c2) { return cat({u16(r1), u16(r2), {c1, c2}}); }
// The two top bits of the column word say that row and column are relative. They survive a shift,
// so expected values must carry them as well.
Bytes ref(uint8_t id, uint32_t row, uint16_t col = 0xC000) { return cat({{id}, u16(row), u16(col)}); }
// The row field holds a signed distance from the formula's cell in 16 bits: -1 is stored as
// 0xFFFF.
Bytes refn(int off, uint16_t col = 0xC000) { return ref(0x4C, uint16_t(int16_t(off)), col); }

ErrorKind kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.kind();
    }
    // Reached when f() returns normally. Io is a kind that no test here expects, so the caller's
    // comparison fails as well and shows which check it was.
    ADD_FAILURE() << "no error";
    return ErrorKind::Io;
}

TEST(MergedCells, RangesMoveShrinkOrGo) {
    struct Case { const char* what; Bytes range; std::optional<Bytes> want; };
    const Case cases[] = {
        {"above", ref8(1, 2, 0, 1), ref8(1, 2, 0, 1)},
        {"below", ref8(8, 9, 0, 1), ref8(6, 7, 0, 1)},
        {"starts at the deleted rows", ref8(5, 8, 0, 0), ref8(5, 6, 0, 0)},
        {"ends at them", ref8(3, 6, 0, 0), ref8(3, 4, 0, 0)},
        {"across them", ref8(4, 7, 0, 0), ref8(4, 5, 0, 0)},
        {"inside them", ref8(5, 6, 0, 3), std::nullopt},
        {"left with one row, several columns", ref8(5, 7, 0, 3), ref8(5, 5, 0, 3)},
        {"left with one cell", ref8(4, 6, 2, 2), std::nullopt},
    };
    for (const auto& c : cases) {
        // The payload is a 16-bit count and then the ranges. An empty result means that no range
        // is left and the whole record goes. A range cut down to a single cell counts as gone,
        // since one cell is not a merge: rows 4 to 6 of one column leave row 4 alone.
        auto got = shift_merged_cells(cat({u16(1), c.range}), edited());
        if (c.want) {
            EXPECT_EQ(got, cat({u16(1), *c.want})) << c.what;
        } else {
            EXPECT_FALSE(got) << c.what;
        }
    }
    // Several ranges in one record: the gone one leaves the count.
    EXPECT_EQ(shift_merged_cells(cat({u16(2), ref8(5, 6, 0, 3), ref8(9, 10, 0, 1)}), edited()),
              cat({u16(1), ref8(7, 8, 0, 1)}));
}

TEST(Hyperlinks, FollowTheirCells) {
    Bytes tail = {0xD0, 0xC9, 0xEA, 0x79};  // start of the link's CLSID: kept byte for byte
    EXPECT_EQ(shift_hyperlink(cat({ref8(9, 9, 1, 1), tail}), edited()), cat({ref8(7, 7, 1, 1), tail}));
    EXPECT_FALSE(shift_hyperlink(cat({ref8(5, 6, 1, 1), tail}), edited()));
    // The tooltip repeats its record type in front of the range, so the range starts at byte 2,
    // not 0. The text behind it is carried over.
    EXPECT_EQ(shift_hyperlink_tooltip(cat({u16(0x0800), ref8(4, 9, 0, 0), {'h', 0}}), edited()),
              cat({u16(0x0800), ref8(4, 7, 0, 0), {'h', 0}}));
}

// A note sits on one row, so there is nothing to shrink: row 9 becomes 7, row 4 stays, and row 5
// takes the note with it. The column and the tail must come back unchanged.
TEST(Notes, MoveOrGoWithTheirRow) {
    Bytes tail = cat({u16(0), u16(3), u16(1), {0x00, 'x'}, {0}});
    EXPECT_EQ(shift_note(cat({u16(9), u16(2), tail}), edited()), cat({u16(7), u16(2), tail}));
    EXPECT_EQ(shift_note(cat({u16(4), u16(2), tail}), edited()), cat({u16(4), u16(2), tail}));
    EXPECT_FALSE(shift_note(cat({u16(5), u16(2), tail}), edited()));
}

// Fields in order: row, column, format index, 8 bytes of cached result, flags at byte 14, 4 more
// bytes, the token length at byte 20 and the tokens from byte 22.
Bytes formula_record(uint32_t row, uint16_t col, const Bytes& rgce, uint16_t grbit = 0) {
    return cat({u16(row), u16(col), u16(15), Bytes(8, 0), u16(grbit), u32(0), u16(uint32_t(rgce.size())), rgce});
}
// The byte after the range counts the cells that use the formula. It is worked out from the rows
// alone, which is right for one column, as in the calls below.
Bytes shared_record(uint32_t r1, uint32_t r2, uint8_t c1, uint8_t c2, const Bytes& rgce) {
    return cat({refu(r1, r2, c1, c2), {0, uint8_t(r2 - r1 + 1)}, u16(uint32_t(rgce.size())), rgce});
}

TEST(CellFormulas, FormulaRecordsAndRecalculation) {
    // =A9+A3 in row 12: A9 moves up, A3 stays; the row field is the caller's.
    Bytes f = formula_record(11, 1, cat({ref(0x44, 8), ref(0x44, 2), {0x03}}));
    // Token row 8 becomes 6 and row 2 stays, while the record's own row field is still 11 in the
    // result. A caller that forgets to set it would leave the cell at its old place.
    EXPECT_EQ(shift_formula_cell(f, edited()), formula_record(11, 1, cat({ref(0x44, 6), ref(0x44, 2), {0x03}})));
    Bytes marked = f;
    // Sets bit 0 of the flags, in place, and touches neither the cached result nor the tokens.
    ASSERT_TRUE(biff::mark_for_recalculation(biff::rt::Formula, marked));
    EXPECT_EQ(marked, formula_record(11, 1, cat({ref(0x44, 8), ref(0x44, 2), {0x03}}), 0x0001));
    // Row 5 is itself deleted. Such a cell should have been dropped before, so being asked to
    // shift it is an internal error and not a fault of the file.
    EXPECT_EQ(kind_of([&] { shift_formula_cell(formula_record(5, 1, ref(0x44, 1)), edited()); }), ErrorKind::Internal);
    // 20 bytes end before the token length at byte 20 can be read, which is reported as a damaged
    // record.
    EXPECT_EQ(kind_of([&] { shift_formula_cell(Bytes(20, 0), edited()); }), ErrorKind::Damaged);
}

// One shared formula serves many cells, so it can stay shared when the same stored offset is still
// right for each surviving cell. Otherwise the cells need formulas of their own (Unshare), and
// with no cell left the formula is dropped.
TEST(CellFormulas, SharedFormulasStaySharedOnlyWhenEveryCellAgrees) {
    struct Case { const char* what; Bytes shared; SharedFormulaFate fate; Bytes want; };
    const Case cases[] = {
        // B10:B12 = A(row-1): sites and targets all move alike.
        {"below, same offsets", shared_record(9, 11, 1, 1, refn(-1)), SharedFormulaFate::Kept,
         shared_record(7, 9, 1, 1, refn(-1))},
        // B10:B12 = A2 (absolute row): every cell still names A2.
        {"absolute row above", shared_record(9, 11, 1, 1, refn(1, 0x4000)), SharedFormulaFate::Kept,
         shared_record(7, 9, 1, 1, refn(1, 0x4000))},
        // B8:B10 = A(row-3): B8 named A5, B9 named A6 (deleted), B10 named A7 (deleted).
        {"deleted rows between some sites and targets", shared_record(7, 9, 1, 1, refn(-3)),
         SharedFormulaFate::Unshare, {}},
        {"anchor row deleted", shared_record(6, 9, 1, 1, refn(-1)), SharedFormulaFate::Unshare, {}},
        {"every row deleted", shared_record(5, 6, 1, 1, refn(-1)), SharedFormulaFate::Dropped, {}},
    };
    for (const auto& c : cases) {
        auto got = shift_shared_formula(c.shared, edited());
        EXPECT_EQ(got.fate, c.fate) << c.what;
        // The payload has a meaning only for Kept; the other cases leave `want` empty and it is
        // not compared.
        if (c.fate == SharedFormulaFate::Kept) {
            EXPECT_EQ(got.payload, c.want) << c.what;
        }
    }
}

TEST(CellFormulas, UnsharedCellResolvesItsReferences) {
    // C11 of a shared =A(row-1)+$B$2 becomes =A10+$B$2, no longer shared, then moves like any formula.
    Bytes shared = shared_record(9, 12, 2, 2, cat({refn(-1, 0xC000 | 0xFE), ref(0x2C, 1, 1), {0x03}}));
    // Token 0x01 holds no formula, just the row and column of the shared formula's first cell (9,
    // 2). Flag 0x0008 marks the cell as a user of it.
    Bytes cell = formula_record(10, 2, {0x01, 9, 0, 2, 0}, 0x0008);
    Bytes own = unshare_formula_cell(cell, shared);
    // Offsets are resolved against the cell at row 10, column 2: row 10 - 1 = 9, and column byte
    // 0xFE is -2, giving column 0. Token 0x4C turns into 0x44 and 0x2C into 0x24, and the shared
    // flag is cleared. This must happen before the shift, because the offsets count from the old
    // row.
    EXPECT_EQ(own, formula_record(10, 2, cat({ref(0x44, 9, 0xC000), ref(0x24, 1, 1), {0x03}})));
    EXPECT_EQ(shift_formula_cell(own, edited()), formula_record(10, 2, cat({ref(0x44, 7, 0xC000), ref(0x24, 1, 1), {0x03}})));
}

// An array or data table is one unit. It can move, or go when its rows all go, but it cannot lose
// some of its rows.
TEST(CellFormulas, ArraysAndDataTablesMoveWhole) {
    Bytes tokens = cat({{0x25}, u16(9), u16(10), u16(0), u16(0)});
    auto array = [&](uint32_t r1, uint32_t r2, const Bytes& rgce) {
        return cat({refu(r1, r2, 1, 1), u16(0), u32(0), u16(uint32_t(rgce.size())), rgce});
    };
    EXPECT_EQ(shift_array_formula(array(9, 10, tokens), edited()),
              array(7, 8, cat({{0x25}, u16(7), u16(8), u16(0), u16(0)})));
    EXPECT_FALSE(shift_array_formula(array(5, 6, tokens), edited()));
    // Rows 4 to 6 would keep row 4 and lose the rest, so the deletion is refused instead of
    // cutting the array.
    EXPECT_EQ(kind_of([&] { shift_array_formula(array(4, 6, tokens), edited()); }), ErrorKind::Unsupported);

    auto table = [](uint32_t r1, uint32_t r2, uint16_t flags, uint32_t in1, uint32_t in2) {
        return cat({refu(r1, r2, 1, 3), u16(flags), u16(in1), u16(0), u16(in2), u16(0)});
    };
    // The range moves from 9..12 to 7..10, and the input cells are followed one by one: the first
    // stays at row 2, the second goes from 8 to 6.
    EXPECT_EQ(shift_data_table(table(9, 12, 0x0008, 2, 8), edited()), table(7, 10, 0x0008, 2, 6));
    // The table would survive here, but its input cell is on deleted row 5 and there is nothing
    // left for it to refer to. The next check refuses because the table loses its own first row,
    // 6.
    EXPECT_EQ(kind_of([&] { shift_data_table(table(9, 12, 0x0000, 5, 0), edited()); }), ErrorKind::Unsupported);
    EXPECT_EQ(kind_of([&] { shift_data_table(table(6, 12, 0x0000, 2, 0), edited()); }), ErrorKind::Unsupported);
}

TEST(ConditionalFormats, RangesBoundsAndRuleFormulas) {
    auto condfmt = [](std::initializer_list<Bytes> ranges, const Bytes& bound) {
        Bytes list = u16(uint32_t(ranges.size()));
        for (const auto& r : ranges) list = cat({list, r});
        return cat({u16(1), u16(0), bound, list});
    };
    // The two formula lengths come first, then 6 bytes of formatting and then the tokens. The
    // formatting bytes are 0xAA so that a write at the wrong place shows up.
    auto cf = [](const Bytes& rgce1) {
        return cat({{0x02, 0x00}, u16(uint32_t(rgce1.size())), u16(0), Bytes(6, 0xAA), rgce1});
    };
    // D4:D12 and F6:F7: the second goes, the first shrinks; the bound follows what is left.
    Bytes head = condfmt({ref8(3, 11, 3, 3), ref8(5, 6, 5, 5)}, ref8(3, 11, 3, 5));
    std::vector<Bytes> rules = {cf(cat({ref(0x44, 8), {0x1E, 0, 0}, {0x0D}}))};
    // Works in place on the head and on its rules together, because rule formulas are relative to
    // the top row of the ranges and must be shifted against the same change.
    ASSERT_TRUE(shift_conditional_formats(head, rules, edited()));
    EXPECT_EQ(head, condfmt({ref8(3, 9, 3, 3)}, ref8(3, 9, 3, 3)));
    EXPECT_EQ(rules[0], cf(cat({ref(0x44, 6), {0x1E, 0, 0}, {0x0D}})));

    Bytes gone = condfmt({ref8(5, 6, 0, 0)}, ref8(5, 6, 0, 0));
    std::vector<Bytes> none;
    // False tells the caller that no range is left, so the head and its rules have to go.
    EXPECT_FALSE(shift_conditional_formats(gone, none, edited()));
}

TEST(ConditionalFormats, Version12RecordsAndTheirExtension) {
    // The same range stands three times in this record: in the header, as the bound and in the
    // list. All three must agree after the shift.
    Bytes head = cat({u16(0x0879), u16(1), ref8(8, 11, 0, 0), u16(1), u16(2), ref8(8, 11, 0, 0), u16(1), ref8(8, 11, 0, 0)});
    Bytes rgce = ref(0x44, 8);
    // A rule of this kind carries two formulas, the second with its length directly in front of
    // it, after the first. Both must move.
    Bytes rule = cat({u16(0x087A), u16(0), Bytes(8, 0), {0x02, 0x00}, u16(uint32_t(rgce.size())), u16(0), u32(0), u16(0),
                      rgce, u16(uint32_t(rgce.size())), rgce, {0x02}, u16(1), u16(0), {16}, Bytes(16, 0)});
    std::vector<Bytes> rules = {rule};
    ASSERT_TRUE(shift_conditional_formats12(head, rules, edited()));
    EXPECT_EQ(head, cat({u16(0x0879), u16(1), ref8(6, 9, 0, 0), u16(1), u16(2), ref8(6, 9, 0, 0), u16(1), ref8(6, 9, 0, 0)}));
    Bytes moved = ref(0x44, 6);
    EXPECT_EQ(rules[0], cat({u16(0x087A), u16(0), Bytes(8, 0), {0x02, 0x00}, u16(5), u16(0), u32(0), u16(0), moved, u16(5),
                             moved, {0x02}, u16(1), u16(0), {16}, Bytes(16, 0)}));

    Bytes cfex = cat({u16(0x087B), u16(1), ref8(8, 11, 0, 0), u32(0), u16(2)});
    // No deletion is passed in: the bounds are taken from the head, so it must have been shifted
    // already. Rows 8..11 become the head's 6..9, and the remaining fields stay.
    set_conditional_format_ext_bounds(cfex, head, true);
    EXPECT_EQ(cfex, cat({u16(0x087B), u16(1), ref8(6, 9, 0, 0), u32(0), u16(2)}));
}

TEST(DataValidation, RangesAndFormulas) {
    auto str = [](char c) { return cat({u16(1), {0x00, uint8_t(c)}}); };
    // Four strings of variable length come before the formulas, and the cell ranges come last, so
    // each part can be found only by walking over those before it.
    auto dv = [&](const Bytes& rgce, std::initializer_list<Bytes> ranges) {
        Bytes list = u16(uint32_t(ranges.size()));
        for (const auto& r : ranges) list = cat({list, r});
        return cat({u32(0x0103), str('a'), str('b'), str('c'), str('d'), u16(uint32_t(rgce.size())), u16(0), rgce, u16(0),
                    u16(0), list});
    };
    // A list from $H$10:$H$12 over B8:B9.
    Bytes list_src = cat({{0x25}, u16(9), u16(11), u16(7), u16(7)});
    Bytes list_dst = cat({{0x25}, u16(7), u16(9), u16(7), u16(7)});
    EXPECT_EQ(shift_data_validation(dv(list_src, {ref8(7, 8, 1, 1)}), edited()), dv(list_dst, {ref8(5, 6, 1, 1)}));
    // The cells it applied to are gone, so the validation goes too, even though its list source
    // survives.
    EXPECT_FALSE(shift_data_validation(dv(list_src, {ref8(5, 6, 1, 1)}), edited()));
    // The last field counts the validations on the sheet. It has to be lowered when some are
    // dropped, or it would no longer match the records that follow.
    Bytes dval = cat({u16(0), u32(0), u32(0), u32(0xFFFFFFFF), u32(3)});
    set_validation_count(dval, 2);
    EXPECT_EQ(dval, cat({u16(0), u32(0), u32(0), u32(0xFFFFFFFF), u32(2)}));
}

TEST(PageBreaks, FollowTheirRows) {
    auto brk = [](uint32_t row) { return cat({u16(row), u16(0), u16(255)}); };
    // The break at deleted row 5 disappears instead of sliding to a neighbour, 20 becomes 18, and
    // the count falls from 3 to 2. When no break is left the record goes, as the next check shows.
    EXPECT_EQ(shift_row_page_breaks(cat({u16(3), brk(4), brk(5), brk(20)}), edited()), cat({u16(2), brk(4), brk(18)}));
    EXPECT_FALSE(shift_row_page_breaks(cat({u16(1), brk(6)}), edited()));
}

TEST(SharedFeatures, ProtectedRangesMoveTablesRefuse) {
    // The number of ranges is stored well before the ranges and must be rewritten when one goes.
    // The two bytes at the end stand for the feature's own data, which has to follow the shortened
    // list unchanged.
    auto feat = [](uint16_t isf, std::initializer_list<Bytes> refs) {
        Bytes out = cat({u16(0x0868), u16(0), Bytes(8, 0), u16(isf), {0}, u32(0), u16(uint32_t(refs.size())), u32(0), u16(0)});
        for (const auto& r : refs) out = cat({out, r});
        return cat({out, {0xAA, 0xF2}});
    };
    EXPECT_EQ(shift_shared_feature(feat(2, {ref8(5, 6, 0, 0), ref8(8, 9, 0, 2)}), edited()), feat(2, {ref8(6, 7, 0, 2)}));
    EXPECT_FALSE(shift_shared_feature(feat(3, {ref8(5, 5, 0, 0)}), edited()));
    // Kind 5 is refused because of its type, not its rows: as a plain range, 1..9 would simply
    // shrink to 1..7.
    EXPECT_EQ(kind_of([&] { shift_shared_feature(feat(5, {ref8(1, 9, 0, 2)}), edited()); }), ErrorKind::Unsupported);
}

TEST(SheetView, TopRowsPanesAndSelection) {
    Bytes window2 = cat({u16(0x06B6), u16(6), u16(0), Bytes(12, 0)});
    // The first visible row, 6, was deleted. The next surviving row, old 7, takes over and is now
    // row 5.
    EXPECT_EQ(shift_window(window2, edited()), cat({u16(0x06B6), u16(5), u16(0), Bytes(12, 0)}));
    // Frozen at row 9 with rows 6..7 among the frozen: 7 rows frozen now, lower pane from row 8.
    Bytes pane = cat({u16(0), u16(9), u16(9), u16(0), {2, 0}});
    EXPECT_EQ(shift_pane(pane, true, edited()), cat({u16(0), u16(7), u16(7), u16(0), {2, 0}}));
    // Without freezing, the second field is a split position on the screen and not a number of
    // rows, so 9 stays. The top row of the lower pane still moves from 9 to 7.
    EXPECT_EQ(shift_pane(pane, false, edited()), cat({u16(0), u16(9), u16(7), u16(0), {2, 0}}));

    // The third number is the index of the range that holds the active cell. It must stay valid
    // when ranges in front of it go.
    auto selection = [](uint32_t row, uint16_t col, uint16_t active, std::initializer_list<Bytes> ranges) {
        Bytes out = cat({{3}, u16(row), u16(col), u16(active), u16(uint32_t(ranges.size()))});
        for (const auto& r : ranges) out = cat({out, r});
        return out;
    };
    struct Case { const char* what; Bytes in, want; };
    const Case cases[] = {
        {"active cell below", selection(9, 1, 0, {refu(9, 9, 1, 1)}), selection(7, 1, 0, {refu(7, 7, 1, 1)})},
        {"active cell deleted: the row taking its place", selection(5, 1, 0, {refu(5, 5, 1, 1)}),
         selection(5, 1, 0, {refu(5, 5, 1, 1)})},
        {"active range gone, another holds the cell", selection(8, 0, 0, {refu(5, 6, 0, 0), refu(8, 9, 0, 0)}),
         selection(6, 0, 0, {refu(6, 7, 0, 0)})},
        {"active cell outside what is left", selection(6, 0, 1, {refu(1, 1, 3, 3), refu(6, 6, 0, 0)}),
         selection(1, 3, 0, {refu(1, 1, 3, 3)})},
    };
    // In the last case the active cell at row 6 first falls to row 5, which the remaining range
    // does not cover. The range's first cell (row 1, column 3) becomes active instead, and the
    // index goes from 1 to 0.
    for (const auto& c : cases) EXPECT_EQ(shift_selection(c.in, edited()), c.want) << c.what;
}

// The low flag values decide what follows the rows: 0 moves and sizes, 2 moves but keeps its size,
// 3 stays put. The dy fields are offsets inside the top and bottom rows.
Bytes anchor(uint16_t flags, uint32_t top, uint16_t dy_top, uint32_t bottom, uint16_t dy_bottom) {
    return cat({u16(0x0000), u16(0xF010), u32(18), u16(flags), u16(1), u16(0), u16(top), u16(dy_top), u16(3), u16(0),
                u16(bottom), u16(dy_bottom)});
}
Bytes container(uint16_t type, const Bytes& body) { return cat({u16(0x000F), u16(type), u32(uint32_t(body.size())), body}); }

TEST(Drawing, ClientAnchorsFollowTheirRows) {
    struct Case { const char* what; Bytes in, want; };
    // When sizing, an edge on a deleted row lands on the next surviving row with offset 0. Without
    // sizing, the top is moved and the bottom keeps its distance: 6..8 becomes 5..7, though row 8
    // by itself would become 6.
    const Case cases[] = {
        {"move and size, across the deleted rows", anchor(0, 4, 10, 9, 20), anchor(0, 4, 10, 7, 20)},
        {"move and size, top deleted", anchor(0, 5, 10, 9, 20), anchor(0, 5, 0, 7, 20)},
        {"move and size, all rows deleted", anchor(0, 5, 10, 6, 20), anchor(0, 5, 0, 5, 0)},
        {"move without sizing", anchor(2, 8, 10, 12, 20), anchor(2, 6, 10, 10, 20)},
        {"move without sizing, top deleted", anchor(2, 6, 10, 8, 20), anchor(2, 5, 10, 7, 20)},
        {"neither move nor size", anchor(3, 8, 10, 12, 20), anchor(3, 8, 10, 12, 20)},
    };
    for (const auto& c : cases) {
        // Inside a shape container inside the drawing's group, after an unrelated atom.
        Bytes atom = cat({u16(0x0002), u16(0xF00A), u32(8), Bytes(8, 0x77)});
        Bytes drawing = container(0xF002, container(0xF003, container(0xF004, cat({atom, c.in}))));
        // Anchors are rewritten in place at equal length, so the lengths stored in the enclosing
        // containers stay right.
        shift_drawing_anchors(drawing, edited());
        EXPECT_EQ(drawing, container(0xF002, container(0xF003, container(0xF004, cat({atom, c.want}))))) << c.what;
    }
    // The header promises 100 bytes and 10 follow. A drawing that cannot be walked to its end is
    // refused, since its anchors might be missed.
    Bytes cut = cat({u16(0x000F), u16(0xF002), u32(100), Bytes(10, 0)});
    EXPECT_EQ(kind_of([&] { shift_drawing_anchors(cut, edited()); }), ErrorKind::Unsupported);
}

TEST(NamesAndCharts, ThreeDReferencesToTheSheetMove) {
    auto name = [](uint16_t grbit, const Bytes& text, const Bytes& rgce) {
        return cat({u16(grbit), {0, uint8_t(text.size())}, u16(uint32_t(rgce.size())), u16(0), u16(1), {0, 0, 0, 0}, {0x00}, text, rgce});
    };
    auto area3d = [](uint16_t ixti, uint32_t r1, uint32_t r2) {
        return cat({{0x3B}, u16(ixti), u16(r1), u16(r2), u16(0), u16(7)});
    };
    // Names and chart links lie outside the sheet's cells, so just the 3D references that name the
    // edited sheet may move.
    auto ctx = edited().elsewhere();
    // Print area rows 1..20 of the sheet shrinks; the same on another sheet stays.
    EXPECT_EQ(shift_defined_name(name(0x0020, {0x06}, area3d(0, 0, 19)), ctx), name(0x0020, {0x06}, area3d(0, 0, 17)));
    EXPECT_EQ(shift_defined_name(name(0x0020, {0x06}, area3d(1, 0, 19)), ctx), name(0x0020, {0x06}, area3d(1, 0, 19)));
    Bytes gone = area3d(0, 5, 6);
    // A reference that lost all its rows changes its token to the error form and keeps its old
    // coordinates. The length is the same, so the name's token length still holds.
    gone[0] = 0x3D;  // ptgAreaErr3d
    EXPECT_EQ(shift_defined_name(name(0x0000, {'T'}, area3d(0, 5, 6)), ctx), name(0x0000, {'T'}, gone));
    // The autofilter's hidden range losing every row cannot stay consistent with the filter.
    EXPECT_EQ(kind_of([&] { shift_defined_name(name(0x0021, {0x0D}, area3d(0, 5, 6)), ctx); }), ErrorKind::Unsupported);

    Bytes ai = cat({{1, 2}, u16(0), u16(0), u16(11), area3d(0, 9, 14)});
    // 11 is the token length: 1 for the id, 2 for the sheet index and 8 for the rows and columns.
    // Shifting 9..14 to 7..12 leaves it as it is.
    EXPECT_EQ(shift_chart_link(ai, ctx), cat({{1, 2}, u16(0), u16(0), u16(11), area3d(0, 7, 12)}));
}

// OBJ payloads laid out as LibreOffice writes a check box (ftCmo, ftCblsFmla, ftEnd) and a list
// box (ftCmo, ftSbsFmla for the linked cell, ftLbsData with the fill range).
Bytes padded_formula(const Bytes& rgce) { return cat({u16(uint32_t(rgce.size())), u32(0), rgce, Bytes(rgce.size() % 2, 0)}); }
Bytes cmo(uint16_t ot) { return cat({u16(0x15), u16(0x12), u16(ot), u16(1), u16(0x11), Bytes(12, 0)}); }
Bytes check_box(const Bytes& link) {
    Bytes fmla = padded_formula(link);
    return cat({cmo(0x0B), u16(0x14), u16(uint32_t(fmla.size())), fmla, u16(0), u16(0)});
}
// Two formulas sit in different subrecords, the linked cell first and the fill range second. A
// shift that stopped after the first would leave the list filled from the wrong rows.
Bytes list_box(const Bytes& link, const Bytes& fill) {
    Bytes fmla = padded_formula(link), source = padded_formula(fill);
    return cat({cmo(0x12), u16(0x0E), u16(uint32_t(fmla.size())), fmla, u16(0x13), u16(0x1D),
                u16(uint32_t(source.size())), source, u16(9), u16(0), u16(0x0301), u16(0), u32(0)});
}
Bytes ref3d(uint8_t id, uint16_t ixti, uint32_t row) { return cat({{id}, u16(ixti), u16(row), u16(0x0001)}); }
Bytes area3d_rows(uint16_t ixti, uint32_t r1, uint32_t r2) { return cat({{0x3B}, u16(ixti), u16(r1), u16(r2), u16(0), u16(0)}); }

TEST(FormControls, LinkedCellsAndFillRangesFollowTheirSheet) {
    struct Case {
        const char* what;
        Bytes obj, want_elsewhere;
    };
    const Case cases[] = {
        {"link to the sheet below the deletion", check_box(ref3d(0x3A, 0, 9)), check_box(ref3d(0x3A, 0, 7))},
        {"link to another sheet", check_box(ref3d(0x3A, 1, 9)), check_box(ref3d(0x3A, 1, 9))},
        {"link to a deleted row", check_box(ref3d(0x3A, 0, 5)), check_box(ref3d(0x3C, 0, 5))},
        {"link of the control's own sheet", check_box(ref(0x24, 9)), check_box(ref(0x24, 9))},
        {"list: link and fill range", list_box(ref3d(0x3A, 0, 11), area3d_rows(0, 3, 11)),
         list_box(ref3d(0x3A, 0, 9), area3d_rows(0, 3, 9))},
    };
    for (const Case& c : cases) EXPECT_EQ(shift_control_links(c.obj, edited().elsewhere()), c.want_elsewhere) << c.what;
    // The same plain reference that stayed above moves here, 9 to 7, because the control is now on
    // the edited sheet.
    EXPECT_EQ(shift_control_links(check_box(ref(0x24, 9)), edited()), check_box(ref(0x24, 7)));

    // On a sheet nobody edited, a control that cannot be walked stays as it was, and the walk goes on.
    auto record = [](const Bytes& payload) { return cat({u16(0x005D), u16(uint32_t(payload.size())), payload}); };
    Bytes broken = check_box(ref3d(0x3A, 0, 9));
    // The first subrecord takes 22 bytes and the next has a 4-byte header, so byte 26 is the low
    // byte of the formula length. It rises from 7 to 80, more than the 14 bytes the subrecord
    // holds.
    broken[26] = 0x50;  // cce past the subrecord
    Bytes substream = cat({record(broken), record(check_box(ref3d(0x3A, 0, 12)))});
    // Works on a whole run of records in place, so payload sizes cannot change. The first control
    // comes back byte for byte and the second still moves from row 12 to 10.
    shift_references_in_place(substream, edited().elsewhere(), "Other");
    EXPECT_EQ(substream, cat({record(broken), record(check_box(ref3d(0x3A, 0, 10)))}));
}

TEST(Refusals, RecordsThatCannotFollowAreNamed) {
    // These types get a message for the user, which must mention the row deletion; an empty result
    // means the type does not block it.
    for (uint16_t type : {0x00B0, 0x0872, 0x0878, 0x0877, 0x01AD, 0x00AF}) {
        auto message = unshiftable_record(type);
        ASSERT_TRUE(message) << type;
        EXPECT_NE(message->find("删除行"), std::string::npos);
    }
    // Being absent from the refusals does not mean that a record needs no work: formulas (0x0006)
    // and merged cells (0x00E5), for instance, have shift functions of their own.
    for (uint16_t type : {0x0006, 0x00E5, 0x01B0, 0x0867, 0x00EF}) EXPECT_FALSE(unshiftable_record(type)) << type;
}

TEST(Phonetic, RangesMoveAndTheRecordStays) {
    EXPECT_EQ(shift_phonetic_ranges(cat({u16(5), u16(0x37), u16(2), ref8(5, 6, 0, 0), ref8(9, 9, 0, 3)}), edited()),
              cat({u16(5), u16(0x37), u16(1), ref8(7, 7, 0, 3)}));
    // Unlike merged cells, a record with no ranges is kept, because its first two fields still
    // carry settings.
    EXPECT_EQ(shift_phonetic_ranges(cat({u16(5), u16(0x37), u16(0)}), edited()), cat({u16(5), u16(0x37), u16(0)}));
}

} // namespace
