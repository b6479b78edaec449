// What the evaluator refuses and how it reads relative references; the results themselves are held
// against LibreOffice in tests/oracle/test_cached_results.py.

#include "xls/calc/formula_eval.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using xls::CalcValue;
using xls::CompiledFormula;
using Bytes = std::vector<uint8_t>;

// Cells on sheet 0 from a map; (9, 9) cannot be known.
class MapCells final : public xls::CellSource {
public:
    std::map<std::pair<uint32_t, uint32_t>, CalcValue> cells;

    std::optional<CalcValue> value(size_t, uint32_t row, uint32_t col) const override {
        if (row == 9 && col == 9) return std::nullopt;
        auto it = cells.find({row, col});
        return it == cells.end() ? CalcValue::empty() : it->second;
    }
    bool for_each_value(const xls::CellArea& a, const std::function<void(uint32_t, uint32_t, const CalcValue&)>& fn) const override {
        for (const auto& [at, v] : cells)
            if (at.first >= a.first_row && at.first <= a.last_row && at.second >= a.first_col && at.second <= a.last_col)
                fn(at.first, at.second, v);
        return !(a.first_row <= 9 && a.last_row >= 9 && a.first_col <= 9 && a.last_col >= 9);
    }
};

Bytes ref(uint8_t id, uint16_t row, uint16_t col_field) {
    return {id, uint8_t(row), uint8_t(row >> 8), uint8_t(col_field), uint8_t(col_field >> 8)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
const Bytes kInt1 = {0x1E, 1, 0};
const Bytes kAdd = {0x03};

std::optional<CalcValue> run(const Bytes& rgce, bool shared = false, xls::FormulaAddress site = {}) {
    MapCells cells;
    cells.cells[{4, 2}] = CalcValue::of_number(40);
    cells.cells[{0, 0}] = CalcValue::of_number(1);
    auto f = CompiledFormula::compile(rgce, site, shared, {});
    if (!f) return std::nullopt;
    return f->evaluate(cells, site);
}

TEST(FormulaEval, RefusesWhatItCannotComputeOrTrust) {
    Bytes deep = kInt1;
    for (int i = 0; i < 300; ++i) deep.push_back(0x13);  // -(-(-...1))
    const std::pair<const char*, Bytes> refused[] = {
        {"nested deeper than allowed", deep},
        {"an operator without operands", {0x03}},
        {"two values left over", cat({kInt1, kInt1})},
        {"a token cut short", {0x1F, 0, 0}},
        {"an unknown token", {0xFF}},
        {"a NaN, which no writer stores", {0x1F, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F}},
        {"an array constant", {0x60, 0, 0, 0, 0, 0, 0, 0}},
        {"a defined name", {0x23, 1, 0, 0, 0}},
        {"a function outside the set (TODAY)", Bytes{0x21, 221, 0}},
        {"SUM with no arguments", {0x22, 0, 4, 0}},
        {"CHOOSE's jump table", cat({kInt1, Bytes{0x19, 0x04, 1, 0, 0, 0, 0, 0}})},
        {"a relative reference outside shared tokens", ref(0x2C, 0, 0xC000)},
        {"a 3D reference without a workbook to name its sheet", {0x3A, 0, 0, 0, 0, 0, 0}},
        {"an input that cannot be known", ref(0x24, 9, 9)},
        {"a range over an input that cannot be known", cat({Bytes{0x25, 0, 0, 20, 0, 0, 0, 20, 0}, Bytes{0x22, 1, 4, 0}})},
    };
    for (const auto& [what, rgce] : refused) EXPECT_FALSE(run(rgce)) << what;
}

TEST(FormulaEval, SharedTokensCountRelativeReferencesFromTheCell) {
    // RefN one row up and two columns left, read from (5, 4): (4, 2). Absolute parts stay.
    const uint16_t up_left = uint16_t(0xC000 | uint8_t(int8_t(-2)));
    auto v = run(cat({ref(0x2C, uint16_t(int16_t(-1)), up_left), kInt1, kAdd}), true, {0, 5, 4});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->number, 41);
    v = run(cat({ref(0x2C, 0, 0), kInt1, kAdd}), true, {0, 5, 4});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->number, 2);  // absolute A1
}

// Every cell holds its own address, row * 1000 + column.
class Addresses final : public xls::CellSource {
public:
    std::optional<CalcValue> value(size_t, uint32_t row, uint32_t col) const override {
        return CalcValue::of_number(row * 1000.0 + col);
    }
    bool for_each_value(const xls::CellArea& a, const std::function<void(uint32_t, uint32_t, const CalcValue&)>& fn) const override {
        for (uint32_t r = a.first_row; r <= a.last_row; ++r)
            for (uint32_t c = a.first_col; c <= a.last_col; ++c) fn(r, c, *value(0, r, c));
        return true;
    }
};

TEST(FormulaEval, OneCompiledCopyReadsAtEveryCellWhatItsOwnTokensWouldThere) {
    const uint16_t rel_both = 0xC000, rel_row = 0x8000;
    const uint16_t left2 = uint16_t(uint8_t(int8_t(-2))), up1 = uint16_t(int16_t(-1));
    // Where the same tokens compile to the same copy: absolute references count from the cell too.
    enum class Same { Everywhere, InItsColumn, AtItsCell };
    struct Case {
        const char* what;
        Bytes rgce;
        bool shared;
        Same same;
    };
    const Case cases[] = {
        {"shared: a row up, two columns left", ref(0x2C, up1, rel_both | left2), true, Same::Everywhere},
        {"shared: a row up, column C absolute", ref(0x2C, up1, rel_row | 2), true, Same::InItsColumn},
        {"shared: rows up and down, both relative",
         cat({Bytes{0x2D}, Bytes{0xFF, 0xFF, 1, 0}, Bytes{0x00, 0xC0, 0x00, 0xC0}, Bytes{0x22, 1, 4, 0}}), true, Same::Everywhere},
        {"absolute A1 and relative H of the same row", cat({ref(0x24, 0, 0), ref(0x24, 4, rel_both | 7), kAdd}), false,
         Same::AtItsCell},
    };
    // Row 0 and column A wrap round to row 65,536 and column IV.
    const xls::FormulaAddress sites[] = {{0, 4, 4}, {0, 0, 1}, {0, 0, 0}, {0, 65535, 255}, {0, 0, 4}};
    Addresses cells;
    Bytes key_there, key_here, key_like;  // what tells, before compiling, that the copy will do
    std::vector<uint32_t> fields_there, fields_here;
    for (const Case& c : cases) {
        const auto copy = CompiledFormula::compile(c.rgce, sites[0], c.shared, {});
        ASSERT_TRUE(copy) << c.what;
        ASSERT_TRUE(CompiledFormula::site_key(c.rgce, sites[0], c.shared, key_there, fields_there));
        for (const xls::FormulaAddress& site : sites) {
            const auto own = CompiledFormula::compile(c.rgce, site, c.shared, {});
            ASSERT_TRUE(own);
            const bool same = c.same == Same::Everywhere || (c.same == Same::InItsColumn && site.col == sites[0].col) ||
                              &site == &sites[0];
            ASSERT_EQ(*own == *copy, same) << c.what << " at " << site.row << "," << site.col;
            ASSERT_TRUE(CompiledFormula::site_key(c.rgce, site, c.shared, key_here, fields_here));
            ASSERT_EQ(key_here == key_there, same) << c.what << " at " << site.row << "," << site.col;
            // The same key from where the first site's read found the coordinates.
            CompiledFormula::site_key_like(c.rgce, site, c.shared, fields_there, key_like);
            EXPECT_EQ(key_like, key_here) << c.what << " at " << site.row << "," << site.col;
            if (!same) continue;
            EXPECT_EQ(own->hash(), copy->hash()) << c.what;
            EXPECT_EQ(copy->references(site), own->references(site)) << c.what << " at " << site.row << "," << site.col;
            auto placed = copy->evaluate(cells, site), compiled_there = own->evaluate(cells, site);
            ASSERT_TRUE(placed && compiled_there) << c.what;
            EXPECT_EQ(placed->number, compiled_there->number) << c.what << " at " << site.row << "," << site.col;
        }
    }
    // The first case from (0, 1): row 65,535, column IV; from (4, 4): C4, the cell (3, 2). The second from (0, 4): C65536.
    const auto copy = CompiledFormula::compile(cases[0].rgce, sites[0], true, {});
    EXPECT_EQ(copy->evaluate(cells, sites[1])->number, 65535 * 1000.0 + 255);
    EXPECT_EQ(copy->evaluate(cells, sites[0])->number, 3 * 1000.0 + 2);
    EXPECT_EQ(CompiledFormula::compile(cases[1].rgce, sites[0], true, {})->evaluate(cells, sites[4])->number, 65535 * 1000.0 + 2);
    // SUMIF sizes its sum range from its range put in order where it stands, so no key: A1:A3
    // read from row 65,535 wraps round to A65536:A2, whose order turns round.
    const Bytes sumif = cat({Bytes{0x25, 0, 0, 2, 0, 0, 0, 0, 0}, kInt1, ref(0x24, 9, 3), Bytes{0x42, 3, 0x59, 0x01}});
    EXPECT_TRUE(CompiledFormula::compile(sumif, sites[0], false, {}));
    EXPECT_FALSE(CompiledFormula::site_key(sumif, sites[0], false, key_here, fields_here));
}

TEST(FormulaEval, ResultsOfAnEmptyCellAndOfMissingArguments) {
    auto v = run(ref(0x24, 7, 7));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->is(CalcValue::Kind::Number));  // =H8 of an empty H8 shows 0
    EXPECT_EQ(v->number, 0);
    // IF(TRUE,,1): the missing branch is 0
    v = run(cat({Bytes{0x1D, 1}, Bytes{0x16}, kInt1, Bytes{0x22, 3, 1, 0}}));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->number, 0);
}

TEST(FormulaEval, DatesAsTextCountInTheWorkbooksDateSystem) {
    // "2015-12-01"+0: a serial of the 1900 system; in a 1904 workbook it is left alone
    std::u16string date = u"2015-12-01";
    Bytes rgce = {0x17, uint8_t(date.size()), 0};
    for (char16_t c : date) rgce.push_back(uint8_t(c));
    rgce.insert(rgce.end(), {0x1E, 0, 0, 0x03});
    MapCells cells;
    xls::FormulaContext context;
    auto v = CompiledFormula::compile(rgce, {}, false, context)->evaluate(cells, {});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->number, 42339);
    context.date_1904 = true;
    EXPECT_FALSE(CompiledFormula::compile(rgce, {}, false, context)->evaluate(cells, {}));
}

// Cells A1:A10 of one long text; spend() takes from `budget` and counts what was taken.
class LongTexts final : public xls::CellSource {
public:
    std::u16string text = std::u16string(4000, u'a');
    mutable uint64_t budget = UINT64_MAX, spent = 0;

    std::optional<CalcValue> value(size_t, uint32_t row, uint32_t col) const override {
        return col == 0 && row < 10 ? CalcValue::of_text(text) : CalcValue::empty();
    }
    bool for_each_value(const xls::CellArea& a, const std::function<void(uint32_t, uint32_t, const CalcValue&)>& fn) const override {
        for (uint32_t r = a.first_row; r <= std::min(a.last_row, 9u) && a.first_col == 0; ++r) fn(r, 0, value(0, r, 0).value());
        return true;
    }
    bool spend(uint64_t work) const override {
        spent += work;
        if (work > budget) return false;
        budget -= work;
        return true;
    }
};

TEST(FormulaEval, WildcardMatchingCountsAgainstTheWorkAllowed) {
    // SUMIF(A1:A10,"*aaa...ab"): each match steps through the text once for every place the run of a's may start
    std::u16string pattern = u"*" + std::u16string(250, u'a') + u"b";
    Bytes rgce = {0x25, 0, 0, 9, 0, 0, 0, 0, 0, 0x17, uint8_t(pattern.size()), 0};
    for (char16_t c : pattern) rgce.push_back(uint8_t(c));
    rgce.insert(rgce.end(), {0x22, 2, 0x59, 0x01});
    auto f = CompiledFormula::compile(rgce, {}, false, {});
    ASSERT_TRUE(f);

    LongTexts cells;
    auto v = f->evaluate(cells, {});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->number, 0);
    EXPECT_GT(cells.spent, 10u * 250 * 3750 / 2 / 2);  // two steps a cell read, half of the worst at least

    LongTexts poorer;
    poorer.budget = cells.spent / 2;
    EXPECT_FALSE(f->evaluate(poorer, {}));
}

} // namespace
