#include "xls/shift/rewriters.h"

#include <gtest/gtest.h>

#include <string>

using namespace xls;

namespace {

// Rows 6 and 7 (0-based 5 and 6) deleted: everything from row 7 (0-based) up moves up two rows.
RowMap deleting(std::initializer_list<uint32_t> rows) {
    std::vector<bool> d(kMaxRows, false);
    for (auto r : rows) d[r] = true;
    return RowMap(d);
}
const RowMap& rows_5_6() {
    static const RowMap m = deleting({5, 6});
    return m;
}
// EXTERNSHEET entries: 0 names the edited sheet, 1 another sheet, 2 a range of sheets with it.
RowShiftContext edited() { return RowShiftContext(rows_5_6(), [](uint16_t ixti) { return ixti == 0; }, true); }
RowShiftContext elsewhere() { return edited().elsewhere(); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes u16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

constexpr uint16_t REL = 0xC000;   // row and column relative
constexpr uint16_t COLREL = 0x4000;

Bytes ref(uint8_t id, uint32_t row, uint16_t col = REL) { return cat({{id}, u16(row), u16(col)}); }
Bytes area(uint8_t id, uint32_t r1, uint32_t r2, uint16_t c1 = REL, uint16_t c2 = REL | 3) {
    return cat({{id}, u16(r1), u16(r2), u16(c1), u16(c2)});
}
Bytes ref3d(uint8_t id, uint16_t ixti, uint32_t row, uint16_t col = REL) { return cat({{id}, u16(ixti), u16(row), u16(col)}); }
Bytes area3d(uint8_t id, uint16_t ixti, uint32_t r1, uint32_t r2, uint16_t c1 = 0, uint16_t c2 = 3) {
    return cat({{id}, u16(ixti), u16(r1), u16(r2), u16(c1), u16(c2)});
}
uint32_t off(int d) { return uint32_t(uint16_t(int16_t(d))); }

FormulaSite at(uint32_t old_row, uint32_t new_row, FormulaForm form = FormulaForm::Cell) {
    FormulaSite s;
    s.old_row = old_row;
    s.new_row = new_row;
    s.form = form;
    return s;
}

// The formula after the deletion; an unchanged one comes back as it went in.
Bytes shifted(const Bytes& rgce, FormulaSite site, const RowShiftContext& ctx, const Bytes& extra = {},
              Bytes* extra_out = nullptr) {
    auto r = shift_formula(rgce, extra, site, ctx);
    if (extra_out) *extra_out = r ? r->extra : extra;
    return r ? r->rgce : rgce;
}

TEST(FormulaShift, ReferencesFollowTheDeletedRows) {
    struct Case { const char* what; Bytes rgce; FormulaSite site; bool on_edited; Bytes want; };
    const FormulaSite cell = at(20, 18);
    const Case cases[] = {
        {"ref above", ref(0x44, 3), cell, true, ref(0x44, 3)},
        {"ref below", ref(0x44, 10), cell, true, ref(0x44, 8)},
        {"absolute ref below", ref(0x24, 10, 2), cell, true, ref(0x24, 8, 2)},
        {"ref to a deleted row", ref(0x44, 5), cell, true, ref(0x4A, 5)},
        {"area across", area(0x25, 2, 9), cell, true, area(0x25, 2, 7)},
        {"area starting at", area(0x25, 5, 9), cell, true, area(0x25, 5, 7)},
        {"area ending at", area(0x25, 2, 6), cell, true, area(0x25, 2, 4)},
        {"area of deleted rows", area(0x65, 5, 6), cell, true, area(0x6B, 5, 6)},
        {"area below", area(0x25, 8, 9), cell, true, area(0x25, 6, 7)},
        {"whole column", area(0x25, 0, 65535), cell, true, area(0x25, 0, 65535)},
        {"N ref whose target and site moved alike", ref(0x4C, off(-1)), at(10, 8), true, ref(0x4C, off(-1))},
        {"N ref to a deleted row", ref(0x4C, off(-5)), at(10, 8), true, ref(0x4A, off(-5))},
        {"N ref above a moved site", ref(0x4C, off(-7)), at(10, 8), true, ref(0x4C, off(-5))},
        {"N ref below a site that stays", ref(0x2C, off(8)), at(2, 2), true, ref(0x2C, off(6))},
        {"N ref with absolute row", ref(0x2C, 10, COLREL), at(2, 2), true, ref(0x2C, 8, COLREL)},
        {"N area across, site moved", area(0x2D, off(-8), off(-1)), at(10, 8), true, area(0x2D, off(-6), off(-1))},
        {"3D ref to the sheet", ref3d(0x5A, 0, 10), cell, true, ref3d(0x5A, 0, 8)},
        {"3D ref to another sheet", ref3d(0x5A, 1, 10), cell, true, ref3d(0x5A, 1, 10)},
        {"3D area over several sheets", area3d(0x3B, 2, 5, 6), cell, true, area3d(0x3B, 2, 5, 6)},
        {"3D area of deleted rows", area3d(0x3B, 0, 5, 6), cell, true, area3d(0x3D, 0, 5, 6)},
        {"plain ref on another sheet", ref(0x44, 10), at(10, 10), false, ref(0x44, 10)},
        {"3D ref from another sheet", ref3d(0x3A, 0, 10), at(10, 10), false, ref3d(0x3A, 0, 8)},
        {"error refs stay", cat({ref(0x2A, 5), ref3d(0x3C, 0, 10)}), cell, true, cat({ref(0x2A, 5), ref3d(0x3C, 0, 10)})},
    };
    for (const auto& c : cases) {
        auto ctx = c.on_edited ? edited() : elsewhere();
        EXPECT_EQ(shifted(c.rgce, c.site, ctx), c.want) << c.what;
    }
}

TEST(FormulaShift, RowFormsOfRelativeAndNameFormulas) {
    struct Case { const char* what; Bytes rgce; FormulaSite site; Bytes want; };
    const Case cases[] = {
        // Shared formulas, CF, DV: a relative 3D row is an offset from the site.
        {"3D offset in a shared formula", ref3d(0x3A, 0, off(-7)), at(10, 8, FormulaForm::Relative),
         ref3d(0x3A, 0, off(-5))},
        // Names: a relative row is an offset from wherever the name is used: left alone.
        {"relative 3D row in a name", area3d(0x3B, 0, 10, 12, REL, REL), at(0, 0, FormulaForm::Name),
         area3d(0x3B, 0, 10, 12, REL, REL)},
        {"absolute 3D rows in a name", area3d(0x3B, 0, 10, 12), at(0, 0, FormulaForm::Name), area3d(0x3B, 0, 8, 10)},
    };
    for (const auto& c : cases) EXPECT_EQ(shifted(c.rgce, c.site, elsewhere()), c.want) << c.what;

    // A CF over rows 6..12 whose top rows went: relative coordinates count from the old top (5),
    // and now from the first row that survived (7, new 5). "The cell itself" stays itself.
    FormulaSite cf = at(7, 5, FormulaForm::Relative);
    cf.origin_row = 5;
    EXPECT_EQ(shifted(ref(0x44, 5), cf, edited()), ref(0x44, 5));
    EXPECT_EQ(shifted(ref(0x44, 4), cf, edited()), ref(0x4A, 4));  // the row above it was deleted
    EXPECT_EQ(shifted(ref(0x44, 2), cf, edited()), ref(0x44, 4));  // three rows above: row 4 still
    EXPECT_EQ(shifted(ref(0x44, 4, 0), cf, edited()), ref(0x44, 4, 0));  // absolute: a coordinate
}

TEST(FormulaShift, ChooseJumpTableAndStringsAreKept) {
    // CHOOSE(1, A11, A12): the jump offsets count bytes, and bytes never move.
    Bytes rgce = cat({{0x1E, 1, 0}, {0x19, 0x04, 2, 0, 6, 0, 15, 0, 24, 0}, ref(0x44, 10), {0x19, 0x08, 13, 0},
                      ref(0x44, 11), {0x19, 0x08, 3, 0}, {0x42, 3, 0x64, 0}, {0x17, 3, 0x00, 0x24, 0x05, 0x00}});
    Bytes want = cat({{0x1E, 1, 0}, {0x19, 0x04, 2, 0, 6, 0, 15, 0, 24, 0}, ref(0x44, 8), {0x19, 0x08, 13, 0},
                      ref(0x44, 9), {0x19, 0x08, 3, 0}, {0x42, 3, 0x64, 0}, {0x17, 3, 0x00, 0x24, 0x05, 0x00}});
    EXPECT_EQ(shifted(rgce, at(20, 18), edited()), want);
}

TEST(FormulaShift, MemAreaCachesFollowOrAreDropped) {
    Bytes extra_out;
    // The cache rectangle shrinks with its area; the bytes after the cache stay.
    Bytes rect_5_9 = cat({u16(5), u16(9), u16(0), u16(3)}), rect_5_7 = cat({u16(5), u16(7), u16(0), u16(3)});
    Bytes rgce = cat({{0x26, 0, 0, 0, 0, 9, 0}, area(0x25, 5, 9)});
    EXPECT_EQ(shifted(rgce, at(20, 18), edited(), cat({u16(1), rect_5_9, {0xAB}}), &extra_out),
              cat({{0x26, 0, 0, 0, 0, 9, 0}, area(0x25, 5, 7)}));
    EXPECT_EQ(extra_out, cat({u16(1), rect_5_7, {0xAB}}));

    // Every row went: the subexpression is #REF! and its cache goes.
    Bytes gone = cat({{0x26, 0, 0, 0, 0, 9, 0}, area(0x25, 5, 6)});
    EXPECT_EQ(shifted(gone, at(20, 18), edited(), cat({u16(1), u16(5), u16(6), u16(0), u16(3)}), &extra_out),
              cat({{0x27, 0x17, 0, 0, 0, 9, 0}, area(0x2B, 5, 6)}));
    EXPECT_TRUE(extra_out.empty());

    // Part of the subexpression is on another sheet: the cache cannot be trusted, so it goes.
    Bytes mixed = cat({{0x26, 0, 0, 0, 0, 21, 0}, area(0x25, 5, 9), area3d(0x3B, 1, 0, 3), {0x10}});
    Bytes cache2 = cat({u16(2), rect_5_9, cat({u16(0), u16(3), u16(0), u16(3)})});
    EXPECT_EQ(shifted(mixed, at(20, 18), edited(), cache2, &extra_out),
              cat({{0x28, 0, 0, 0, 0, 21, 0}, area(0x25, 5, 7), area3d(0x3B, 1, 0, 3), {0x10}}));
    EXPECT_TRUE(extra_out.empty());

    // A cache on another sheet only is left as it is.
    Bytes other = cat({{0x26, 0, 0, 0, 0, 11, 0}, area3d(0x3B, 1, 5, 9)});
    EXPECT_FALSE(shift_formula(other, cat({u16(1), rect_5_9}), at(20, 18), edited()));
}

TEST(FormulaShift, RefusesWhatItCannotKeepRight) {
    struct Case { const char* what; Bytes rgce; };
    const Case cases[] = {
        {"unknown token", {0x1E, 1, 0, 0x00}},
        {"token cut short", {0x44, 1}},
        {"anchor of a shared formula deleted", {0x01, 5, 0, 0, 0}},
        {"natural-language label", {0x18, 0x02, 5, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        try {
            shift_formula(c.rgce, {}, at(20, 18), edited());
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Unsupported) << c.what;
        }
    }
    // The anchor of a shared formula below the deletion moves; none of this when nothing moved.
    EXPECT_EQ(shifted({0x01, 10, 0, 2, 0}, at(12, 10), edited()), Bytes({0x01, 8, 0, 2, 0}));
    EXPECT_FALSE(shift_formula(Bytes{0x00}, {}, at(1, 1), RowShiftContext(RowMap(), nullptr, true)));
}

} // namespace
