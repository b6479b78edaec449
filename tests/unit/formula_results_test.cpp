// The order formulas are computed in and which cell a doubled cell reads as; the results of whole
// workbooks are held against LibreOffice in tests/oracle/test_cached_results.py.

#include "xls/calc/formula_results.h"

#include <gtest/gtest.h>

#include <limits>

#include <random>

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

TEST(FormulaResults, InputsFirstCirclesLeftAloneAndACellGivenTwice) {
    FormulaResults book(1, [](uint32_t) { return u"shared"; });
    struct Formula {
        uint32_t row, col;
        Bytes tokens;
    };
    // Each reads the cell to its right (+1), given before the cells it reads.
    const Formula formulas[] = {
        {0, 0, plus_one(ref(0, 1))},  // A1 = B1+1
        {0, 1, plus_one(ref(0, 2))},  // B1 = C1+1, C1 given twice
        {1, 0, plus_one(ref(1, 1))},  // A2 = B2+1, B2 = 7 also given as a value
        {1, 1, {0x1E, 7, 0}},
        {2, 0, plus_one(ref(2, 1))},  // A3 = B3+1, B3 = A3+1: a circle
        {2, 1, plus_one(ref(2, 0))},
        {3, 0, plus_one(ref(2, 0))},  // A4 reads the circle
        {4, 0, plus_one(ref(4, 1))},  // A5 = B5+1, B5 tokens that cannot be computed
        {4, 1, {0xFF}},
        {5, 0, {0x1E, 1, 0}},         // A6 given twice: the second counts
        {5, 0, {0x1E, 2, 0}},
        {6, 0, ref(7, 0)},            // A7 = A8, a shared string
    };
    std::vector<size_t> ids;
    for (const Formula& f : formulas) ids.push_back(*book.add_formula(0, f.row, f.col));
    EXPECT_FALSE(book.add_formula(0, 0, 256));
    const size_t late = *book.add_formula(0, 8, 0);  // its tokens come after the values
    for (size_t i = 0; i < ids.size(); ++i) {
        const xls::FormulaAddress site{0, formulas[i].row, formulas[i].col};
        book.set_tokens(ids[i], CompiledFormula::compile(formulas[i].tokens, site, false, {}));
    }
    book.add_value(0, 0, 2, CalcValue::of_number(3.5));
    book.add_value(0, 0, 2, CalcValue::of_number(30));
    book.add_value(0, 1, 1, CalcValue::of_number(8));
    book.add_shared_text(0, 7, 0, 0);
    EXPECT_FALSE(book.add_formula(0, 9, 0));
    book.set_tokens(late, CompiledFormula::compile(ref(0, 2), {0, 8, 0}, false, {}));
    book.compute();

    auto number = [&](size_t i) -> std::optional<double> {
        std::optional<CalcValue> v = book.result(ids[i]);
        if (!v) return std::nullopt;
        EXPECT_TRUE(v->is(CalcValue::Kind::Number));
        return v->number;
    };
    EXPECT_EQ(number(0), 32);
    EXPECT_EQ(number(1), 31);
    EXPECT_EQ(number(2), 8);
    for (size_t i : {4, 5, 6, 7, 8, 9}) EXPECT_EQ(number(i), std::nullopt) << formulas[i].row << "," << formulas[i].col;
    EXPECT_EQ(number(10), 2);
    ASSERT_TRUE(book.result(ids[11]));
    EXPECT_EQ(book.result(ids[11])->text, u"shared");
    EXPECT_FALSE(book.result(late));
}

// Tokens of one cell reference at (row, col), relative in both as xlwt writes them.
Bytes relative_ref(uint16_t row, uint16_t col) { return {0x24, uint8_t(row), uint8_t(row >> 8), uint8_t(col), 0xC0}; }
Bytes times(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    a.push_back(0x05);
    return a;
}

TEST(FormulaResults, AColumnOfOneFormulaSharesOneCopyAndOnlyTheCellsReadAreHeld) {
    // Compiled by the caller, or from the tokens, which knows a column of one formula before compiling.
    for (const bool from_tokens : {false, true}) {
        SCOPED_TRACE(from_tokens ? "from the tokens" : "compiled by the caller");
        constexpr uint32_t kRows = 100, kG = 6, kH = 7, kO = 14, kP = 15;
        FormulaResults book(2, [](uint32_t) { return u"unused"; });
        std::vector<size_t> products, scaled;
        auto give = [&](size_t formula, const Bytes& tokens, const xls::FormulaAddress& site) {
            if (from_tokens) book.compile_tokens(formula, tokens, false, {});
            else book.set_tokens(formula, CompiledFormula::compile(tokens, site, false, {}));
        };
        // O = H*G, each row its own tokens; P = $H$1*G, whose H1 counts from another row each time.
        // A column after the other, so that each formula's tokens read as the one's before but
        // for the coordinates.
        for (uint32_t r = 0; r < kRows; ++r) {
            products.push_back(*book.add_formula(0, r, kO));
            give(products.back(), times(relative_ref(uint16_t(r), kH), relative_ref(uint16_t(r), kG)), {0, r, kO});
        }
        for (uint32_t r = 0; r < kRows; ++r) {
            scaled.push_back(*book.add_formula(0, r, kP));
            give(scaled.back(), times(ref(0, kH), relative_ref(uint16_t(r), kG)), {0, r, kP});
        }
        // SUM(O1:O100) below them
        const size_t total = *book.add_formula(0, kRows, kO);
        const Bytes sum = {0x25, 0, 0, uint8_t(kRows - 1), 0, kO, 0xC0, kO, 0xC0, 0x22, 1, 4, 0};
        give(total, sum, {0, kRows, kO});
        EXPECT_EQ(book.compiled_count(), 1 + kRows + 1);

        struct Look {
            size_t sheet;
            uint32_t row, col;
            bool read;
        };
        const Look looks[] = {
            {0, 0, kG, true}, {0, kRows - 1, kH, true}, {0, kRows, kH, false}, {0, 5, kH + 1, false},
            {0, 50, kO, true},  // a formula's cell, read by the total
            {0, kRows, kO, false}, {1, 0, kG, false}, {0, 0, 256, false}, {0, 70000, kG, false},
        };
        for (const Look& l : looks) EXPECT_EQ(book.reads(l.sheet, l.row, l.col), l.read) << l.sheet << ":" << l.row << "," << l.col;
        // Whole rows of values, in row order as a sheet gives them; the cells no formula reads dropped.
        for (uint32_t r = 0; r < kRows + 5; ++r)
            for (uint32_t c = 0; c < kO; ++c) book.add_value(0, r, c, CalcValue::of_number(c == kH ? r + 1.0 : c == kG ? 0.5 : 99));
        book.add_value(1, 0, kG, CalcValue::of_number(1));
        book.compute();
        EXPECT_EQ(book.value(0, 3, kH)->number, 4);
        EXPECT_TRUE(book.value(0, 3, kH + 1)->is(CalcValue::Kind::Empty));
        EXPECT_TRUE(book.value(0, kRows, kH)->is(CalcValue::Kind::Empty));
        EXPECT_TRUE(book.value(1, 0, kG)->is(CalcValue::Kind::Empty));
        // Looked up in any order, each from where the one before left off.
        for (uint32_t i = 0; i < 4 * kRows; ++i) {
            const uint32_t r = (i * 37) % (kRows + 5), c = i % 3 == 0 ? kG : kH;
            const std::optional<CalcValue> v = book.value(0, r, c);
            ASSERT_TRUE(v);
            if (r >= kRows) EXPECT_TRUE(v->is(CalcValue::Kind::Empty)) << r;
            else EXPECT_EQ(v->number, c == kH ? r + 1.0 : 0.5) << r << "," << c;
        }
        for (uint32_t r = 0; r < kRows; ++r) {
            EXPECT_EQ(book.result(products[r])->number, (r + 1) * 0.5) << r;
            EXPECT_EQ(book.result(scaled[r])->number, 0.5) << r;
        }
        EXPECT_EQ(book.result(total)->number, kRows * (kRows + 1) / 2 * 0.5);
    }
}

// The results' own reads of numbers (an operator's two operands, the numbers of a column in a
// total) give what the values of the cells give, cell by cell: through a source that has only those.
class ValuesOnly final : public xls::CellSource {
public:
    explicit ValuesOnly(const FormulaResults& book) : book_(book) {}
    std::optional<CalcValue> value(size_t sheet, uint32_t row, uint32_t col) const override { return book_.value(sheet, row, col); }
    bool for_each_value(const xls::CellArea& a, const std::function<void(uint32_t, uint32_t, const CalcValue&)>& fn) const override {
        return book_.for_each_value(a, fn);
    }

private:
    const FormulaResults& book_;
};

Bytes area(uint16_t first_row, uint16_t last_row, uint8_t col) {
    return {0x25, uint8_t(first_row), uint8_t(first_row >> 8), uint8_t(last_row), uint8_t(last_row >> 8), col, 0, col, 0};
}
Bytes call(uint8_t argc, uint8_t function, Bytes args) {
    args.insert(args.end(), {0x22, argc, function, 0});
    return args;
}
Bytes both(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes op(Bytes a, const Bytes& b, uint8_t id) {
    a.insert(a.end(), b.begin(), b.end());
    a.push_back(id);
    return a;
}

TEST(FormulaResults, NumbersReadInPlaceAsTheirValuesRead) {
    FormulaResults book(1, [](uint32_t) { return u"7"; });
    // Column A: 1, 2.5, "x", #DIV/0!, "7" (shared), =3*2, ="a"&"b", =1/0, tokens that cannot be
    // computed, nothing; a total in C1 holds them.
    const Bytes formulas[] = {
        op({0x1E, 3, 0}, {0x1E, 2, 0}, 0x05),
        op({0x17, 1, 0, 'a'}, {0x17, 1, 0, 'b'}, 0x08),
        op({0x1E, 1, 0}, {0x1E, 0, 0}, 0x06),
        {0xFF},
        call(1, 4, area(0, 9, 0)),
    };
    const xls::FormulaAddress sites[] = {{0, 5, 0}, {0, 6, 0}, {0, 7, 0}, {0, 8, 0}, {0, 0, 2}};
    for (size_t i = 0; i < std::size(formulas); ++i)
        book.set_tokens(*book.add_formula(0, sites[i].row, sites[i].col), CompiledFormula::compile(formulas[i], sites[i], false, {}));
    book.add_value(0, 0, 0, CalcValue::of_number(1));
    book.add_number(0, 1, 0, 2.5);
    book.add_value(0, 2, 0, CalcValue::of_text(u"x"));
    book.add_value(0, 3, 0, CalcValue::of_error(xls::calc_error::Div0));
    book.add_shared_text(0, 4, 0, 0);
    book.compute();

    using Kind = CalcValue::Kind;
    struct Case {
        const char* what;
        Bytes tokens;
        std::optional<CalcValue> want;
    };
    auto number = [](double v) { return CalcValue::of_number(v); };
    auto error = [](uint8_t code) { return CalcValue::of_error(code); };
    const Case cases[] = {
        {"A1*A2", op(ref(0, 0), ref(1, 0), 0x05), number(2.5)},
        {"A2-A6", op(ref(1, 0), ref(5, 0), 0x04), number(-3.5)},
        {"A6/A10", op(ref(5, 0), ref(9, 0), 0x06), error(xls::calc_error::Div0)},
        {"A2^2", op(ref(1, 0), {0x1E, 2, 0}, 0x07), number(6.25)},
        {"A1+A5", op(ref(0, 0), ref(4, 0), 0x03), number(8)},
        {"A1+A3", op(ref(0, 0), ref(2, 0), 0x03), error(xls::calc_error::Value)},
        {"A8*A1", op(ref(7, 0), ref(0, 0), 0x05), error(xls::calc_error::Div0)},
        {"A1&A2", op(ref(0, 0), ref(1, 0), 0x08), CalcValue::of_text(u"12.5")},
        {"A1<A6", op(ref(0, 0), ref(5, 0), 0x09), CalcValue::of_bool(true)},
        {"A7&A6", op(ref(6, 0), ref(5, 0), 0x08), CalcValue::of_text(u"ab6")},
        {"A1*A9", op(ref(0, 0), ref(8, 0), 0x05), std::nullopt},
        {"SUM(A1:A3)", call(1, 4, area(0, 2, 0)), number(3.5)},
        {"SUM(A1:A7)", call(1, 4, area(0, 6, 0)), error(xls::calc_error::Div0)},
        {"AVERAGE(A1:A2,A6:A7)", call(2, 5, both(area(0, 1, 0), area(5, 6, 0))), number(9.5 / 3)},
        {"AVERAGE(A1:A2)", call(1, 5, area(0, 1, 0)), number(1.75)},
        {"MIN(A5:A7)", call(1, 6, area(4, 6, 0)), number(6)},
        {"MAX(A1:A3,10)", call(2, 7, both(area(0, 2, 0), {0x1E, 10, 0})), number(10)},
        {"MAX(A10:A12)", call(1, 7, area(9, 11, 0)), number(0)},
        {"SUM(A6:A9)", call(1, 4, area(5, 8, 0)), std::nullopt},
        {"SUM(A1:A10)", call(1, 4, area(0, 9, 0)), std::nullopt},  // past the error, A9 cannot be known
    };
    const ValuesOnly values(book);
    const xls::FormulaAddress site{0, 20, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<CompiledFormula> f = CompiledFormula::compile(c.tokens, site, false, {});
        if (!f) {
            EXPECT_FALSE(c.want);
            continue;
        }
        const std::optional<CalcValue> fast = f->evaluate(book, site), slow = f->evaluate(values, site);
        ASSERT_EQ(fast.has_value(), slow.has_value());
        ASSERT_EQ(fast.has_value(), c.want.has_value());
        if (!fast) continue;
        EXPECT_EQ(fast->kind, slow->kind);
        EXPECT_EQ(fast->kind, c.want->kind);
        for (const CalcValue* v : {&*fast, &*slow}) {
            if (v->is(Kind::Number) || v->is(Kind::Bool)) {
                EXPECT_EQ(v->number, c.want->number);
            }
            EXPECT_EQ(v->error, c.want->error);
            EXPECT_EQ(v->text, c.want->text);
        }
    }
    EXPECT_FALSE(book.result(4));  // the total in C1 as well
}

} // namespace

namespace {

// Why each formula that keeps its cache was not computed: the count of `xlstool check` and --trace.
TEST(FormulaResults, WhatIsNotComputedSaysWhy) {
    struct Case {
        const char* what;
        uint32_t row;
        Bytes tokens;
        std::string_view why;  // empty: computed
    };
    const Bytes today = {0x21, 221, 0};
    const Bytes text_date = {0x17, 9, 0, '1', '2', '/', '1', '/', '2', '0', '1', '5', 0x1E, 0, 0, 0x03};  // "12/1/2015"+0
    const Case cases[] = {
        {"TODAY(): volatile", 0, today, "TODAY"},
        {"A1+1: reads TODAY's cell", 1, plus_one(ref(0, 0)), xls::not_computed::kKeptInput},
        {"A4+1 and A4=A3+1: a circle", 2, plus_one(ref(3, 0)), xls::not_computed::kCircle},
        {"", 3, plus_one(ref(2, 0)), xls::not_computed::kCircle},
        {"a text read as a date by the locale", 4, text_date, xls::not_computed::kLocale},
        {"MOD(2^28,1): Excel refuses, LibreOffice does not", 5, {0x1F, 0, 0, 0, 0, 0, 0, 0xB0, 0x41, 0x1E, 1, 0, 0x21, 39, 0},
         "MOD"},
        {"a defined name", 6, {0x23, 1, 0, 0, 0}, xls::not_computed::kName},
        {"an unknown token", 7, {0xFF}, xls::not_computed::kTokens},
        {"B1+1: computed", 8, plus_one(ref(0, 1)), ""},
        {"B10+1: a NaN in its record", 9, plus_one(ref(9, 1)), xls::not_computed::kDamage},
        {"SUM(B10:B11)", 10, {0x25, 9, 0, 10, 0, 1, 0, 1, 0, 0x22, 1, 4, 0}, xls::not_computed::kDamage},
    };
    FormulaResults book(1, [](uint32_t) { return u""; });
    std::vector<size_t> ids;
    for (const Case& c : cases) ids.push_back(*book.add_formula(0, c.row, 0));
    for (size_t i = 0; i < ids.size(); ++i) book.compile_tokens(ids[i], cases[i].tokens, false, {});
    book.add_number(0, 0, 1, 2);
    book.add_number(0, 9, 1, std::numeric_limits<double>::quiet_NaN());
    book.compute();
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(book.why_not(ids[i]), cases[i].why) << cases[i].what;
        EXPECT_EQ(book.result(ids[i]).has_value(), cases[i].why.empty()) << cases[i].what;
    }
}

// A random formula of references in every form (relative and absolute, areas, 3D-free shared N
// forms), constants and operators, written at `site` so that it reads near there, as a column of
// one formula does; rows and columns wrap at the sheet's edges.
Bytes random_tokens(std::mt19937& random, const xls::FormulaAddress& site, bool shared) {
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    auto corner = [&](Bytes& t) {
        const bool row_relative = pick(2), col_relative = pick(2);
        const int dr = int(pick(5)) - 2, dc = int(pick(3)) - 1;
        const uint16_t row = shared && row_relative ? uint16_t(dr) : uint16_t((site.row + uint32_t(dr)) & 0xFFFF);
        const uint8_t col = shared && col_relative ? uint8_t(dc) : uint8_t((site.col + uint32_t(dc)) & 0xFF);
        t.insert(t.end(), {uint8_t(row), uint8_t(row >> 8)});
        t.insert(t.end(), {col, uint8_t((row_relative ? 0x80 : 0) | (col_relative ? 0x40 : 0))});
    };
    auto operand = [&]() {
        Bytes t;
        switch (pick(3)) {
        case 0:
            t.push_back(shared ? 0x2C : 0x24);
            corner(t);
            break;
        case 1: {
            t.push_back(shared ? 0x2D : 0x25);
            Bytes first, last;
            corner(first);
            corner(last);
            t.insert(t.end(), {first[0], first[1], last[0], last[1], first[2], first[3], last[2], last[3]});
            t.insert(t.end(), {0x22, 1, 4, 0});  // SUM of the area
            break;
        }
        default: t = {0x1E, uint8_t(pick(9)), 0}; break;
        }
        return t;
    };
    Bytes t = operand();
    for (uint32_t k = pick(3); k > 0; --k) {
        const Bytes u = operand();
        t.insert(t.end(), u.begin(), u.end());
        t.push_back(uint8_t(0x03 + pick(3)));  // + - *
    }
    return t;
}

}  // namespace

// The compiled copy taken again for tokens that read as the formula's before (site_key_like) or
// as a recent one's (RecentTokens) against each formula compiled at its own cell: the same result
// for every formula, in runs down a column and scattered, at the sheet's edges where rows and
// columns wrap, plain and shared.
TEST(FormulaResults, ACompiledCopyTakenAgainComputesWhatItsOwnTokensWould) {
    std::mt19937 random(4012027);
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    FormulaResults fast(1, [](uint32_t) { return u""; }), slow(1, [](uint32_t) { return u""; });
    const uint32_t first_rows[] = {0, 100, 65530};
    const uint32_t first_cols[] = {0, 40, 254};
    std::vector<std::pair<size_t, size_t>> formulas;
    for (int run = 0; run < 60; ++run) {
        const uint32_t col = first_cols[pick(3)] + pick(2);
        uint32_t row = first_rows[pick(3)] + pick(4);
        const bool shared = pick(2);
        // A run keeps its tokens' shape while its coordinates follow the rows, or takes new ones.
        std::mt19937 shape(random());
        for (uint32_t k = 0, n = 1 + pick(6); k < n && row < xls::kMaxRows; ++k, ++row) {
            const xls::FormulaAddress site{0, row, col};
            std::mt19937 same = shape;
            const Bytes tokens = random_tokens(pick(4) ? same : random, site, shared);
            const std::optional<size_t> f = fast.add_formula(0, row, col), s = slow.add_formula(0, row, col);
            ASSERT_TRUE(f && s);
            fast.compile_tokens(*f, tokens, shared, {});
            slow.set_tokens(*s, CompiledFormula::compile(tokens, site, shared, {}));
            formulas.emplace_back(*f, *s);
        }
    }
    for (uint32_t row : first_rows)
        for (uint32_t r = row; r < std::min(row + 12, xls::kMaxRows); ++r)
            for (uint32_t col : first_cols)
                for (uint32_t c = col; c < std::min(col + 3, xls::kMaxColumns); ++c) {
                    fast.add_number(0, r, c, double(r * 7 + c));
                    slow.add_number(0, r, c, double(r * 7 + c));
                }
    fast.compute();
    slow.compute();
    size_t computed = 0;
    for (const auto& [f, s] : formulas) {
        const std::optional<CalcValue> a = fast.result(f), b = slow.result(s);
        ASSERT_EQ(a.has_value(), b.has_value()) << fast.address(f).row << "," << fast.address(f).col;
        if (!a) continue;
        ++computed;
        EXPECT_EQ(a->kind, b->kind);
        EXPECT_EQ(a->number, b->number) << fast.address(f).row << "," << fast.address(f).col;
    }
    EXPECT_GT(computed, formulas.size() / 4) << "most formulas read cells in a circle or unknown";
}
