// The order formulas are computed in and which cell a doubled cell reads as; the results of whole
// workbooks are held against LibreOffice in tests/oracle/test_cached_results.py.

#include "xls/calc/formula_results.h"

#include <gtest/gtest.h>

namespace {

using xls::CalcValue;
using xls::CompiledFormula;
using xls::FormulaResults;
using Bytes = std::vector<uint8_t>;

Bytes ref(uint16_t row, uint16_t col) { return {0x24, uint8_t(row), uint8_t(row >> 8), uint8_t(col), 0}; }
Bytes plus_one(Bytes tokens) {
    tokens.insert(tokens.end(), {0x1E, 1, 0, 0x03});
    return tokens;
}

TEST(FormulaResults, InputsFirstTheLastRecordOfACellAndCirclesLeftAlone) {
    FormulaResults book(1, [](uint32_t) { return u"shared"; });
    struct Formula {
        uint32_t row, col;
        Bytes tokens;
    };
    // Each reads the cell to its right (+1), stored before the cells it reads.
    const Formula formulas[] = {
        {0, 0, plus_one(ref(0, 1))},  // A1 = B1+1
        {0, 1, plus_one(ref(0, 2))},  // B1 = C1+1, C1 stored twice
        {1, 0, plus_one(ref(1, 1))},  // A2 = B2+1, B2 a formula then a number
        {2, 0, plus_one(ref(2, 1))},  // A3 = B3+1, B3 = A3+1: a circle
        {2, 1, plus_one(ref(2, 0))},
        {3, 0, plus_one(ref(2, 0))},  // A4 reads the circle
        {4, 0, plus_one(ref(4, 1))},  // A5 = B5+1, B5 tokens that cannot be computed
        {4, 1, {0xFF}},
    };
    std::vector<size_t> ids;
    for (const Formula& f : formulas) ids.push_back(*book.add_formula(0, f.row, f.col));
    book.add_value(0, 0, 2, CalcValue::of_number(3.5));
    book.add_value(0, 0, 2, CalcValue::of_number(30));
    const size_t given_over = *book.add_formula(0, 1, 1);
    book.add_value(0, 1, 1, CalcValue::of_number(8));
    book.add_shared_text(0, 5, 0, 0);
    EXPECT_FALSE(book.add_formula(0, 0, 256));
    book.end_sheet(0);
    EXPECT_FALSE(book.wants_tokens(given_over));
    for (size_t i = 0; i < ids.size(); ++i) {
        const xls::FormulaAddress site{0, formulas[i].row, formulas[i].col};
        book.set_tokens(ids[i], CompiledFormula::compile(formulas[i].tokens, site, false, {}));
    }
    book.compute();

    auto number = [&](size_t i) -> std::optional<double> {
        const CalcValue* v = book.result(ids[i]);
        if (!v) return std::nullopt;
        EXPECT_TRUE(v->is(CalcValue::Kind::Number));
        return v->number;
    };
    EXPECT_EQ(number(0), 32);
    EXPECT_EQ(number(1), 31);
    EXPECT_EQ(number(2), 9);
    for (size_t i : {3, 4, 5, 6, 7}) EXPECT_EQ(number(i), std::nullopt) << formulas[i].row << "," << formulas[i].col;
    EXPECT_EQ(book.result(given_over), nullptr);
    EXPECT_EQ(book.value(0, 5, 0)->text, u"shared");
}

} // namespace
