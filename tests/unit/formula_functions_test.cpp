// The functions of the table, each a table of cases: a formula written as Excel stores it, over a
// small grid of cells, and its result as Excel gives it, or none where the formula keeps its cache
// (Excel's answer hangs on the locale, or Excel and LibreOffice take it differently). The same
// functions over a statement merged are held against LibreOffice in
// tests/oracle/test_summary_formulas.py.

#include "xls/calc/formula_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace {

using xls::CalcValue;
using xls::CompiledFormula;
using Bytes = std::vector<uint8_t>;
using Kind = CalcValue::Kind;

// Tokens in reverse Polish order, built as Excel writes them.
struct T {
    // The token bytes of a whole formula or of one part of it. Operands come before their
    // operator, so the builders below nest parts by joining these bytes in order, with no tree in
    // between.
    Bytes b;
};

// Appends a 16-bit field low byte first, the order the token stream uses: 345 (0x0159) goes in as
// 0x59, 0x01.
void u16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// A number token: 0x1F, then the eight bytes of the double as they lie in memory. The copy matches
// the stored form on a little-endian host.
T num(double v) {
    // Bytes(9, 0x1F) in round brackets makes nine bytes of 0x1F; in braces it would make the two
    // bytes 9 and 0x1F. The first is the token, and the other eight are overwritten by the value.
    T t{Bytes(9, 0x1F)};
    std::memcpy(t.b.data() + 1, &v, 8);
    return t;
}
// A text token: 0x17, the length, a flag, then the characters. The length is one byte and counts
// UTF-16 units, so a text may have at most 255 of them, and a character past the BMP takes two.
T txt(const std::u16string& s) {
    // The flag 1 says that each character takes two bytes, which the Chinese texts need. With 0
    // the characters would be read as one byte each.
    T t{{0x17, uint8_t(s.size()), 1}};
    for (char16_t c : s) u16(t.b, c);
    return t;
}
T boolean(bool v) { return {{0x1D, uint8_t(v)}}; }
// An argument left empty between commas. It still stands for one argument, so call() counts it:
// VLOOKUP("m2409",A1:C6,3,) has four arguments, not three.
T missing() { return {{0x16}}; }

// "B3" -> (row 2, column 1); "B" alone: row 0 of the column.
std::pair<uint16_t, uint16_t> a1(std::string_view s) {
    // Reads the letters as a number in base 26 with A as 1, then takes 1 off: "IV" is 9 * 26 + 22
    // = 256, so column 255. At least one capital letter has to lead, or the column wraps round to
    // 65535.
    uint16_t col = 0, row = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= 'A' && s[i] <= 'Z'; ++i) col = uint16_t(col * 26 + (s[i] - 'A' + 1));
    for (; i < s.size(); ++i) row = uint16_t(row * 10 + (s[i] - '0'));
    // Without the test, a column given alone would have its row 0 wrap round to 65535. ref()
    // counts on 0 there, as the first row of a whole column.
    return {row == 0 ? uint16_t(0) : uint16_t(row - 1), uint16_t(col - 1)};
}

// "A1", "A1:C6", "A:A"; on sheet 1 through EXTERNSHEET entry 0 with `other`.
T ref(std::string_view s, bool other = false) {
    // Builds a cell token (0x24, or 0x3A with a sheet) or an area token (0x25 or 0x3B). The
    // coordinates are those of the cell itself even though they are marked relative, because these
    // are not the shared tokens that count from the formula's own cell.
    const size_t colon = s.find(':');
    T t;
    if (colon == std::string_view::npos) {
        auto [r, c] = a1(s);
        t.b.push_back(other ? 0x3A : 0x24);
        // The sheet entry comes before the coordinates. Entry 0 is the one that context() resolves
        // to sheet 1.
        if (other) u16(t.b, 0);
        u16(t.b, r);
        // The two top bits of the column field mark row and column as relative, as in a plain A1
        // without dollar signs. The low byte is left for the column, 0 to 255.
        u16(t.b, uint16_t(c | 0xC000));
        return t;
    }
    const std::string_view from = s.substr(0, colon), to = s.substr(colon + 1);
    auto [r1, c1] = a1(from);
    auto [r2, c2] = a1(to);
    // Digits sort before letters in ASCII, so a last character from 'A' on means that no row was
    // given. a1() returned row 0 for both ends, and the second becomes the last of 65,536 rows:
    // "A:A" covers rows 0 to 65535.
    if (to.back() >= 'A') r2 = 0xFFFF;  // a whole column
    t.b.push_back(other ? 0x3B : 0x25);
    if (other) u16(t.b, 0);
    // An area stores both rows first and then both columns, not one corner after the other.
    u16(t.b, r1);
    u16(t.b, r2);
    u16(t.b, uint16_t(c1 | 0xC000));
    u16(t.b, uint16_t(c2 | 0xC000));
    return t;
}

// Writes the arguments in order, then 0x22, their count and the function's number. An argument may
// itself be a call: in INDEX(C:C,MATCH(...)) the tokens of MATCH run first and leave its result as
// the second operand of INDEX.
T call(uint16_t id, std::initializer_list<T> args) {
    T t;
    for (const T& a : args) t.b.insert(t.b.end(), a.b.begin(), a.b.end());
    t.b.push_back(0x22);
    t.b.push_back(uint8_t(args.size()));
    u16(t.b, id);
    return t;
}

// The Excel 2007 functions, called through an external name "_xlfn." + name.
const std::vector<std::u16string> kNames = {u"_xlfn.COUNTIFS", u"_xlfn.SUMIFS", u"_xlfn.AVERAGEIF", u"_xlfn.AVERAGEIFS",
                                            u"_xlfn.IFERROR", u"COUNTIFS"};
// Calls a function that has no number of its own. The first operand is a reference to its name,
// the real arguments follow, and the function number 255 says that the name decides what is
// called. The name has to be in kNames, since the search ends only on a match.
T xlfn(const std::u16string& name, std::initializer_list<T> args) {
    uint16_t index = 0;
    while (kNames[index] != name) ++index;
    T t{{0x39}};
    u16(t.b, 0);
    // Names count from 1 in the token, so the first of kNames is stored as 1. context() takes the
    // 1 off again and refuses 0.
    u16(t.b, uint16_t(index + 1));
    u16(t.b, 0);
    for (const T& a : args) t.b.insert(t.b.end(), a.b.begin(), a.b.end());
    t.b.push_back(0x22);
    // The name reference counts as an argument too: IFERROR with two arguments is stored with a
    // count of 3.
    t.b.push_back(uint8_t(args.size() + 1));
    u16(t.b, 255);
    return t;
}

// Joins two operands and puts the operator after them. The left operand has to come first, which
// matters for division and comparison: 1/0 is 1, then 0, then 0x06.
T op(const T& a, uint8_t token, const T& b) {
    T t = a;
    t.b.insert(t.b.end(), b.b.begin(), b.b.end());
    t.b.push_back(token);
    return t;
}
// Unary minus, written after its operand. Applied twice it is the formula's "--", which turns TRUE
// into 1 so that SUMPRODUCT adds it; a bare truth value there counts 0.
T neg(const T& a) {
    T t = a;
    t.b.push_back(0x13);
    return t;
}
// The cases also write two operators as bare bytes: 0x06 for division and 0x0D for "greater than".
constexpr uint8_t kAdd = 0x03, kMul = 0x05, kJoin = 0x08, kEq = 0x0B;

namespace fn {
// Excel's built-in function numbers, as call() puts them after the argument count. The namespace
// keeps fn::Value, the function VALUE, apart from the error code Value that comes in with
// calc_error below.
constexpr uint16_t Count = 0, If = 1, IsNa = 2, IsError = 3, Sum = 4, Int = 25, Sign = 26, Lookup = 28, Index = 29,
                   Mid = 31, Len = 32, Value = 33, Mod = 39, Match = 64, Date = 65, Day = 67, Month = 68, Year = 69,
                   Hour = 71, Minute = 72, Second = 73, Now = 74, Offset = 78, HLookup = 101, VLookup = 102, Lower = 112,
                   Upper = 113, Left = 115, Right = 116, Exact = 117, Trim = 118, IsText = 127, IsNumber = 128,
                   IsBlank = 129, N = 131, Indirect = 148, Trunc = 197, Today = 221, RoundUp = 212, RoundDown = 213,
                   SumProduct = 228, Concatenate = 336, Subtotal = 344, SumIf = 345, CountIf = 346, CountBlank = 347;
}

// Sheet 0: A1:A6 contracts, B1:B6 开/平 as statements write them, C1:C6 lots, D1:D5 sorted
// thresholds, E1:E5 their names, H1:H3 descending, I1:I3 unsorted, J1:J3 a repeated value,
// F1 a date and time, F2 a time as text, G1 TRUE, G2 #N/A, G3 an empty text, K1 a long name.
// For SUBTOTAL: L1:L5 lots with a text and a SUBTOTAL of its own at L4, M1:M3 numbers around
// #N/A, N1:N2 numbers and N40 in a hidden row, O2 a formula with SUBTOTAL inside it, P1:P8
// numbers whose deviations come out exact, Q1:Q8 the same far from zero.
// Sheet 1: A1:A3 contracts, B1:B3 lots.
class Grid final : public xls::CellSource {
public:
    // Keyed by sheet, row and column, each from 0. A key that is absent means an empty cell, which
    // differs from a stored empty text such as G3.
    std::map<std::tuple<size_t, uint32_t, uint32_t>, CalcValue> cells;
    // True where the cell's formula is itself a SUBTOTAL, so that an outer one leaves it out, and
    // no value where that cannot be told. A cell that is not listed has no SUBTOTAL in it.
    std::map<std::tuple<size_t, uint32_t, uint32_t>, std::optional<bool>> subtotals;  // the formulas that call it
    // Row 40 as formulas count it. It is hidden on sheet 0 alone.
    uint32_t hidden_row = 39;
    bool hidden_by_hand = false;  // else, as far as SUBTOTAL knows, by a filter

    Grid() {
        // Takes the row as formulas write it, from 1, and a single column letter, so that the
        // calls below read like cell addresses: 'N' and 40 are stored as row 39, column 13.
        auto put = [&](size_t sheet, char col, uint32_t row, CalcValue v) { cells[{sheet, row - 1, uint32_t(col - 'A')}] = std::move(v); };
        // The last one differs from the first in case alone. COUNTIF therefore finds "rb2405" four
        // times, in rows 1, 3, 5 and 6, while EXACT(A1,A6) is false. The first three are used
        // again for sheet 1.
        const char16_t* contracts[] = {u"rb2405", u"m2409", u"rb2405", u"IF2406", u"rb2405", u"RB2405"};
        // B2 starts with a space, so its length is 2. B5 has no entry at all, and still "<>开"
        // takes it: rows 2, 5 and 6 match, whose lots add up to 2 + 5 + 6 = 13.
        const char16_t* offsets[] = {u"开", u" 平", u"开", u"开", nullptr, u"平"};
        for (uint32_t i = 0; i < 6; ++i) {
            put(0, 'A', i + 1, CalcValue::of_text(contracts[i]));
            if (offsets[i]) put(0, 'B', i + 1, CalcValue::of_text(offsets[i]));
            put(0, 'C', i + 1, CalcValue::of_number(i + 1));
        }
        // In rising order, as an approximate lookup needs: 35 lies between 20 and 50, so it stops
        // at the third row, whose name is 大.
        const double thresholds[] = {0, 10, 20, 50, 100};
        const char16_t* names[] = {u"小", u"中", u"大", u"特大", u"巨"};
        for (uint32_t i = 0; i < 5; ++i) {
            put(0, 'D', i + 1, CalcValue::of_number(thresholds[i]));
            put(0, 'E', i + 1, CalcValue::of_text(names[i]));
        }
        // H1:H3 becomes 30, 20, 10, I1:I3 becomes 5, 1, 9 and J1:J3 becomes 1, 5, 5. The last two
        // are there for approximate lookups that have to keep their cache.
        for (uint32_t i = 0; i < 3; ++i) {
            put(0, 'H', i + 1, CalcValue::of_number(30 - 10.0 * i));
            put(0, 'I', i + 1, CalcValue::of_number(i == 0 ? 5 : i == 1 ? 1 : 9));
            put(0, 'J', i + 1, CalcValue::of_number(i == 0 ? 1 : 5));
        }
        // The day is the whole part, .5 is noon, and 61 seconds more make minute and second both
        // 1.
        put(0, 'F', 1, CalcValue::of_number(45366.5 + 61.0 / 86400));  // 2024-03-15 12:01:01
        put(0, 'F', 2, CalcValue::of_text(u"21:30:17"));
        put(0, 'G', 1, CalcValue::of_bool(true));
        put(0, 'G', 2, CalcValue::of_error(xls::calc_error::NA));
        // Stored, so ISBLANK is false for it, yet COUNTBLANK counts it: COUNTBLANK(G1:G4) is 2,
        // for this cell and the absent G4.
        put(0, 'G', 3, CalcValue::of_text(u""));
        put(0, 'K', 1, CalcValue::of_text(u"  螺纹钢   主力  "));
        const double lots[] = {2, 3, 0, 6, 4};
        // L3 gets a text in place of its number. Without L4 the numbers are 2, 3 and 4, which
        // gives the sum 9, the product 24, the mean 3 and the maximum 4. Were L4 counted, the sum
        // would be 15 and the maximum 6.
        for (uint32_t i = 0; i < 5; ++i) put(0, 'L', i + 1, i == 2 ? CalcValue::of_text(u"手") : CalcValue::of_number(lots[i]));
        // Row 3 from 0 is L4.
        subtotals[{0, 3, uint32_t('L' - 'A')}] = true;
        put(0, 'M', 1, CalcValue::of_number(5));
        put(0, 'M', 2, CalcValue::of_error(xls::calc_error::NA));
        put(0, 'M', 3, CalcValue::of_number(7));
        put(0, 'N', 1, CalcValue::of_number(1));
        put(0, 'N', 2, CalcValue::of_number(2));
        // The one value in the hidden row: N1:N40 adds up to 6 with it and to 3 without.
        put(0, 'N', 40, CalcValue::of_number(3));
        put(0, 'O', 1, CalcValue::of_number(9));
        put(0, 'O', 2, CalcValue::of_number(9));
        // An entry without a value says "cannot tell", which is not the same as having no entry.
        // SUBTOTAL over O1:O2 then has to keep its cache.
        subtotals[{0, 1, uint32_t('O' - 'A')}] = std::nullopt;
        // The mean is 40 / 8 = 5 and the squared deviations add up to 9 + 1 + 1 + 1 + 0 + 0 + 4 +
        // 16 = 32. So VARP is 4, STDEVP is 2 and VAR is 32 / 7.
        const double spread[] = {2, 4, 4, 4, 5, 5, 7, 9};
        for (uint32_t i = 0; i < 8; ++i) {
            put(0, 'P', i + 1, CalcValue::of_number(spread[i]));
            // The squares of these values add up to about 8e16, where doubles lie 16 apart. A
            // variance taken as the difference of two such sums would blur the 32 that is looked
            // for, while deviations from the mean stay exact.
            put(0, 'Q', i + 1, CalcValue::of_number(1e8 + spread[i]));
        }
        for (uint32_t i = 0; i < 3; ++i) {
            put(1, 'A', i + 1, CalcValue::of_text(contracts[i]));
            // 10, 20 and 30, which total 60 over the whole column.
            put(1, 'B', i + 1, CalcValue::of_number(10.0 * (i + 1)));
        }
    }

    // An absent cell is known to be empty, so this always returns a value. A case over this grid
    // that keeps its cache does so for another reason than an unreadable cell.
    std::optional<CalcValue> value(size_t sheet, uint32_t row, uint32_t col) const override {
        auto it = cells.find({sheet, row, col});
        return it == cells.end() ? CalcValue::empty() : it->second;
    }
    // Reports stored cells only, sheet by sheet and row by row in the order of the map. The empty
    // cells of an area are left to the evaluator to account for: COUNTIF(B:B,"<>开") has to reach
    // 65536 - 3 although just five cells of column B are reported.
    bool for_each_value(const xls::CellArea& a, const std::function<void(uint32_t, uint32_t, const CalcValue&)>& fn) const override {
        for (const auto& [at, v] : cells) {
            auto [sheet, row, col] = at;
            if (sheet == a.sheet && row >= a.first_row && row <= a.last_row && col >= a.first_col && col <= a.last_col) fn(row, col, v);
        }
        // True says that nothing in the area was unknown, which holds for this grid everywhere.
        return true;
    }
    // Both ends are included, so rows 0 to 39 contain the hidden row and rows 0 to 38 do not. A
    // whole column of sheet 0 contains it too, even where its cell in row 40 is empty, as in L:L.
    bool any_row_hidden(size_t sheet, uint32_t first_row, uint32_t last_row) const override {
        return sheet == 0 && first_row <= hidden_row && hidden_row <= last_row;
    }
    // Decides whether a hidden row can be judged at all. When true, SUBTOTAL 1 to 11 count the row
    // and 101 to 111 leave it out; when false, a range that touches it keeps its cache.
    bool hides_rows_by_hand(size_t) const override { return hidden_by_hand; }
    std::optional<bool> subtotal_at(size_t sheet, uint32_t row, uint32_t col) const override {
        auto it = subtotals.find({sheet, row, col});
        // The default is an optional that holds false, a definite "no SUBTOTAL here". An empty
        // optional would say "cannot tell" and make every SUBTOTAL over such cells keep its cache.
        return it == subtotals.end() ? std::optional<bool>(false) : it->second;
    }
};

// What a case expects: a number, a text, a truth value, an error, or that the cache stays.
struct Kept {};
// A type of its own, so that the variant below can tell an error code from a number or a truth
// value.
struct Err {
    uint8_t code;
};
using Want = std::variant<double, std::u16string, bool, Err, Kept>;

// One row of a table. The type of `want` chooses how check() compares, so a number is written as a
// double (4.0, not 4) and a text as a std::u16string.
struct Case {
    // The formula as one would read it, printed when the case fails. It is not parsed; what runs
    // is `formula`.
    const char* what;
    T formula;
    Want want;
};

// Resolves what the tokens name by number: the sheet behind a 3D reference and the function behind
// an external name. The two lookups have to agree with the numbers that ref() and xlfn() write.
xls::FormulaContext context() {
    xls::FormulaContext c;
    c.sheet_of_xti = [](uint16_t ixti) -> std::optional<size_t> {
        // Entry 0 leads to the second sheet, counted from 0. Other entries have no sheet.
        if (ixti == 0) return 1;
        return std::nullopt;
    };
    c.external_name = [](uint16_t, uint16_t index) -> std::optional<std::u16string> {
        // Index 0 names nothing, and the last valid index is the size of kNames itself, since the
        // count starts at 1.
        if (index == 0 || index > kNames.size()) return std::nullopt;
        return kNames[index - 1];
    };
    return c;
}

// Puts a result into words for a failure message. A text is given by its length, because its
// UTF-16 characters do not fit a std::string as they are.
std::string describe(const CalcValue& v) {
    switch (v.kind) {
    case Kind::Number: return std::to_string(v.number);
    case Kind::Text: return "text of " + std::to_string(v.text.size());
    // A truth value is kept in `number`, as 0 or not 0.
    case Kind::Bool: return v.number ? "TRUE" : "FALSE";
    case Kind::Error: return "error " + std::to_string(v.error);
    case Kind::Empty: return "empty";
    }
    // Reached only if `kind` holds something outside the cases above.
    return "?";
}

// Compiles and evaluates each case over one grid and compares the result by kind first, then by
// value. A failed ASSERT leaves this function, so the rest of that table goes unchecked, while a
// failed EXPECT lets the next case run.
void check(const std::vector<Case>& cases, bool rows_hidden_by_hand = false) {
    Grid grid;
    grid.hidden_by_hand = rows_hidden_by_hand;
    const xls::FormulaAddress site{0, 19, 25};  // Z20, outside every range read
    for (const Case& c : cases) {
        std::optional<CalcValue> got;
        // A formula may be refused when compiled or when evaluated. Both leave `got` empty, so
        // Kept does not tell which of the two happened.
        if (auto f = CompiledFormula::compile(c.formula.b, site, false, context())) got = f->evaluate(grid, site);
        if (std::holds_alternative<Kept>(c.want)) {
            // The message reads *got, which is fine because it is built only when the expectation
            // fails, that is, when there is a value.
            EXPECT_FALSE(got) << c.what << ": " << describe(*got);
            continue;
        }
        ASSERT_TRUE(got) << c.what << ": not computed";
        if (const double* n = std::get_if<double>(&c.want)) {
            ASSERT_TRUE(got->is(Kind::Number)) << c.what << ": " << describe(*got);
            // The tolerance grows with the expected number but never falls below 1e-9: a wanted
            // 45366 allows about 4.5e-5, and a wanted 0 still allows 1e-9, where a purely relative
            // one would allow nothing.
            EXPECT_NEAR(got->number, *n, 1e-9 * std::max(1.0, std::fabs(*n))) << c.what;
        } else if (const auto* s = std::get_if<std::u16string>(&c.want)) {
            ASSERT_TRUE(got->is(Kind::Text)) << c.what << ": " << describe(*got);
            EXPECT_TRUE(got->text == *s) << c.what << ": " << describe(*got);
        } else if (const bool* b = std::get_if<bool>(&c.want)) {
            ASSERT_TRUE(got->is(Kind::Bool)) << c.what << ": " << describe(*got);
            EXPECT_EQ(got->number != 0, *b) << c.what;
        } else {
            // Kept was dealt with above, so Err is the one alternative left and std::get cannot
            // throw.
            ASSERT_TRUE(got->is(Kind::Error)) << c.what << ": " << describe(*got);
            EXPECT_EQ(got->error, std::get<Err>(c.want).code) << c.what;
        }
    }
}

using namespace xls::calc_error;

// C:C*C:C*... : whole columns and their products, each an array of 65,536 values.
T products_of_whole_columns(int columns) {
    // Multiplies from the left, so each step makes another whole-column array. Four columns give
    // the sum of the fourth powers of C1:C6, 1 + 16 + 81 + 256 + 625 + 1296 = 2275; nine are
    // expected to be refused.
    T t = ref("C:C");
    for (int i = 1; i < columns; ++i) t = op(t, kMul, ref("C:C"));
    return t;
}

// Most results follow from rows 1, 3, 5 and 6, where column A matches "rb2405" whatever its case.
// Their lots add up to 1 + 3 + 5 + 6 = 15 and average 3.75; with 开 in column B as well, rows 1 and
// 3 remain and give 4.
TEST(FormulaFunctions, CountsAndTotalsUnderCriteria) {
    check({
        {"COUNTIF(A1:A6,\"rb2405\"), case aside", call(fn::CountIf, {ref("A1:A6"), txt(u"rb2405")}), 4.0},
        {"COUNTIF(A:A,A1): a criterion cell, the whole column", call(fn::CountIf, {ref("A:A"), ref("A1")}), 4.0},
        {"COUNTIF(A:A,\"rb*\")", call(fn::CountIf, {ref("A:A"), txt(u"rb*")}), 4.0},
        {"COUNTIF(B1:B6,\"<>开\"): empty cells too", call(fn::CountIf, {ref("B1:B6"), txt(u"<>开")}), 3.0},
        {"COUNTIF(B:B,\"<>开\"): every cell of the column but three", call(fn::CountIf, {ref("B:B"), txt(u"<>开")}), 65536.0 - 3},
        {"COUNTIF(C1:C6,\">2\")", call(fn::CountIf, {ref("C1:C6"), txt(u">2")}), 4.0},
        {"COUNTIF(C1:C6,3)", call(fn::CountIf, {ref("C1:C6"), num(3)}), 1.0},
        {"COUNTIF(A1:C6,\"\"): empty cells", call(fn::CountIf, {ref("A1:C6"), txt(u"")}), 1.0},
        {"COUNTIF(G3,\"<=\"): an empty text is not <= \"\"", call(fn::CountIf, {ref("G3"), txt(u"<=")}), 0.0},
        {"COUNTIF of a criterion that is an error", call(fn::CountIf, {ref("A1:A6"), ref("G2")}), Kept{}},
        {"COUNTIF(成交明细!A1:A3,\"rb2405\")", call(fn::CountIf, {ref("A1:A3", true), txt(u"rb2405")}), 2.0},
        {"COUNTIFS(A1:A6,\"rb2405\",B1:B6,\"开\")", xlfn(u"_xlfn.COUNTIFS", {ref("A1:A6"), txt(u"rb2405"), ref("B1:B6"), txt(u"开")}), 2.0},
        {"COUNTIFS(A:A,A1,B:B,\"<>开\")", xlfn(u"_xlfn.COUNTIFS", {ref("A:A"), ref("A1"), ref("B:B"), txt(u"<>开")}), 2.0},
        {"COUNTIFS(B1:B6,\"<>开\",C1:C6,\"<>9\"): both take empty cells",
         xlfn(u"_xlfn.COUNTIFS", {ref("B1:B6"), txt(u"<>开"), ref("C1:C6"), txt(u"<>9")}), 3.0},
        {"COUNTIFS of ranges of two shapes", xlfn(u"_xlfn.COUNTIFS", {ref("A1:A6"), txt(u"x"), ref("B1:B5"), txt(u"y")}), Err{Value}},
        {"COUNTIFS without its _xlfn. prefix: an add-in's", xlfn(u"COUNTIFS", {ref("A1:A6"), txt(u"x")}), Kept{}},
        {"COUNTBLANK(A1:C6)", call(fn::CountBlank, {ref("A1:C6")}), 1.0},
        {"COUNTBLANK(G1:G4): the empty text counts", call(fn::CountBlank, {ref("G1:G4")}), 2.0},
        {"SUMIF(A1:A6,\"rb2405\",C1:C6)", call(fn::SumIf, {ref("A1:A6"), txt(u"rb2405"), ref("C1:C6")}), 15.0},
        {"SUMIFS(C1:C6,A1:A6,\"rb2405\",B1:B6,\"开\")",
         xlfn(u"_xlfn.SUMIFS", {ref("C1:C6"), ref("A1:A6"), txt(u"rb2405"), ref("B1:B6"), txt(u"开")}), 4.0},
        {"SUMIFS(C:C,B:B,\"<>开\")", xlfn(u"_xlfn.SUMIFS", {ref("C:C"), ref("B:B"), txt(u"<>开")}), 13.0},
        {"SUMIFS of a sum range of another shape", xlfn(u"_xlfn.SUMIFS", {ref("C1:C5"), ref("A1:A6"), txt(u"x")}), Err{Value}},
        {"AVERAGEIF(A1:A6,\"rb2405\",C1:C6)", xlfn(u"_xlfn.AVERAGEIF", {ref("A1:A6"), txt(u"rb2405"), ref("C1:C6")}), 3.75},
        {"AVERAGEIF(A1:A6,\"rb2405\",C1): the sum range in the shape of the range",
         xlfn(u"_xlfn.AVERAGEIF", {ref("A1:A6"), txt(u"rb2405"), ref("C1")}), 3.75},
        {"AVERAGEIF(C1:C6,\">4\")", xlfn(u"_xlfn.AVERAGEIF", {ref("C1:C6"), txt(u">4")}), 5.5},
        {"AVERAGEIF of nothing that matches", xlfn(u"_xlfn.AVERAGEIF", {ref("A1:A6"), txt(u"x"), ref("C1:C6")}), Err{Div0}},
        {"AVERAGEIFS(C1:C6,A1:A6,\"rb*\",C1:C6,\"<5\")",
         xlfn(u"_xlfn.AVERAGEIFS", {ref("C1:C6"), ref("A1:A6"), txt(u"rb*"), ref("C1:C6"), txt(u"<5")}), 2.0},
        {"SUMPRODUCT((A1:A6=\"rb2405\")*C1:C6)", call(fn::SumProduct, {op(op(ref("A1:A6"), kEq, txt(u"rb2405")), kMul, ref("C1:C6"))}), 15.0},
        {"SUMPRODUCT(--(A1:A6=\"rb2405\"),C1:C6)",
         call(fn::SumProduct, {neg(neg(op(ref("A1:A6"), kEq, txt(u"rb2405")))), ref("C1:C6")}), 15.0},
        {"SUMPRODUCT((A1:A6=\"rb2405\")*(B1:B6=\"开\"),C1:C6)",
         call(fn::SumProduct, {op(op(ref("A1:A6"), kEq, txt(u"rb2405")), kMul, op(ref("B1:B6"), kEq, txt(u"开"))), ref("C1:C6")}), 4.0},
        {"SUMPRODUCT(C1:C3,D1:D3)", call(fn::SumProduct, {ref("C1:C3"), ref("D1:D3")}), 0 + 20 + 60.0},
        {"SUMPRODUCT(A1:A6=\"rb2405\"): truth values count 0", call(fn::SumProduct, {op(ref("A1:A6"), kEq, txt(u"rb2405"))}), 0.0},
        {"SUMPRODUCT(--(LEFT(A1:A6,2)=\"rb\")): a function of values over each element",
         call(fn::SumProduct, {neg(neg(op(call(fn::Left, {ref("A1:A6"), num(2)}), kEq, txt(u"rb"))))}), 4.0},
        {"SUMPRODUCT(--(A:A=\"rb2405\")) over a whole column", call(fn::SumProduct, {neg(neg(op(ref("A:A"), kEq, txt(u"rb2405"))))}), 4.0},
        {"SUMPRODUCT of two shapes", call(fn::SumProduct, {ref("C1:C3"), ref("C1:C4")}), Err{Value}},
        {"SUMPRODUCT over an error", call(fn::SumProduct, {ref("G1:G3")}), Kept{}},
        {"SUMPRODUCT(IF(...)): Excel and LibreOffice take IF there differently",
         call(fn::SumProduct, {call(fn::If, {op(ref("C1:C6"), 0x0D, num(2)), num(1), num(0)})}), Kept{}},
        {"SUMPRODUCT over all of A:IV: past what one array may hold", call(fn::SumProduct, {ref("A:IV")}), Kept{}},
        {"SUMPRODUCT(C:C*C:C*C:C*C:C)", call(fn::SumProduct, {products_of_whole_columns(4)}), 2275.0},
        {"SUMPRODUCT of nine whole columns multiplied: past what one formula may hold",
         call(fn::SumProduct, {products_of_whole_columns(9)}), Kept{}},
        {"SUMPRODUCTs nested, each within the bound, together past it",
         call(fn::SumProduct, {op(products_of_whole_columns(5), kMul,
                                  call(fn::SumProduct, {products_of_whole_columns(5)}))}), Kept{}},
    });
}

// The first table runs with row 40 hidden as if by a filter, so a range of sheet 0 that reaches it
// keeps its cache whichever function number is used. The second runs with it hidden by hand, and
// there 9 and 109 part: 1 + 2 + 3 = 6 against 1 + 2 = 3.
TEST(FormulaFunctions, Subtotals) {
    // Does what call() does, with the function number put in front of the references. An
    // initializer_list cannot be extended, so the arguments are gathered in a vector first.
    auto sub = [](double which, std::initializer_list<T> refs) {
        std::vector<T> args = {num(which)};
        args.insert(args.end(), refs);
        T t;
        for (const T& a : args) t.b.insert(t.b.end(), a.b.begin(), a.b.end());
        t.b.push_back(0x22);
        // Counts the function number along with the references: SUBTOTAL(9,L1:L5) is stored with
        // 2.
        t.b.push_back(uint8_t(args.size()));
        u16(t.b, fn::Subtotal);
        return t;
    };
    // Several references are pooled before anything is computed: L1:L2 and P1:P2 give 2, 3, 2 and
    // 4 with the mean 2.75, whose squared deviations add up to 2.75, so VAR is 2.75 / 3. An
    // average of the two separate variances would differ.
    check({
        {"SUBTOTAL(9,L1:L5): the SUBTOTAL at L4 left out", sub(9, {ref("L1:L5")}), 9.0},
        {"SUBTOTAL(109,L1:L5): no row hidden", sub(109, {ref("L1:L5")}), 9.0},
        {"SUBTOTAL(1,L1:L5)", sub(1, {ref("L1:L5")}), 3.0},
        {"SUBTOTAL(101,L1:L5)", sub(101, {ref("L1:L5")}), 3.0},
        {"SUBTOTAL(2,L1:L5): the text not counted", sub(2, {ref("L1:L5")}), 3.0},
        {"SUBTOTAL(3,L1:L5): the text counted", sub(3, {ref("L1:L5")}), 4.0},
        {"SUBTOTAL(4,L1:L5)", sub(4, {ref("L1:L5")}), 4.0},
        {"SUBTOTAL(5,L1:L5)", sub(5, {ref("L1:L5")}), 2.0},
        {"SUBTOTAL(6,L1:L5)", sub(6, {ref("L1:L5")}), 24.0},
        {"SUBTOTAL(106,L1:L5)", sub(106, {ref("L1:L5")}), 24.0},
        {"SUBTOTAL(9,L1:L5,C1:C3): several references", sub(9, {ref("L1:L5"), ref("C1:C3")}), 15.0},
        {"SUBTOTAL(9,L:L): row 40 hidden", sub(9, {ref("L:L")}), Kept{}},
        {"SUBTOTAL(9,成交明细!B:B): the whole column, no row hidden there", sub(9, {ref("B:B", true)}), 60.0},
        {"SUBTOTAL(9,M1:M3): the error", sub(9, {ref("M1:M3")}), Err{NA}},
        {"SUBTOTAL(1,M1:M3)", sub(1, {ref("M1:M3")}), Err{NA}},
        {"SUBTOTAL(2,M1:M3): COUNT past the error", sub(2, {ref("M1:M3")}), 2.0},
        {"SUBTOTAL(3,M1:M3): COUNTA counts it", sub(3, {ref("M1:M3")}), 3.0},
        {"SUBTOTAL(1,E1:E5): texts alone", sub(1, {ref("E1:E5")}), Err{Div0}},
        {"SUBTOTAL(4,E1:E5)", sub(4, {ref("E1:E5")}), 0.0},
        {"SUBTOTAL(6,E1:E5)", sub(6, {ref("E1:E5")}), 0.0},
        {"SUBTOTAL(9,C1:C6)*2", op(sub(9, {ref("C1:C6")}), kMul, num(2)), 42.0},
        {"SUBTOTAL(9,N1:N2)", sub(9, {ref("N1:N2")}), 3.0},
        {"SUBTOTAL(9,N1:N40): row 40 hidden, filtered or by hand", sub(9, {ref("N1:N40")}), Kept{}},
        {"SUBTOTAL(109,N:N)", sub(109, {ref("N:N")}), Kept{}},
        {"SUBTOTAL(9,N1:N2,N40)", sub(9, {ref("N1:N2"), ref("N40")}), Kept{}},
        {"SUBTOTAL(9,O1:O2): SUBTOTAL inside O2's formula", sub(9, {ref("O1:O2")}), Kept{}},
        {"SUBTOTAL(8,P1:P8): STDEVP", sub(8, {ref("P1:P8")}), 2.0},
        {"SUBTOTAL(11,P1:P8): VARP", sub(11, {ref("P1:P8")}), 4.0},
        {"SUBTOTAL(10,P1:P8): VAR, over n - 1", sub(10, {ref("P1:P8")}), 32.0 / 7},
        {"SUBTOTAL(107,P1:P8): STDEV", sub(107, {ref("P1:P8")}), std::sqrt(32.0 / 7)},
        {"SUBTOTAL(11,Q1:Q8): far from zero, the mean taken first", sub(11, {ref("Q1:Q8")}), 4.0},
        {"SUBTOTAL(10,C1:C6): VAR", sub(10, {ref("C1:C6")}), 3.5},
        {"SUBTOTAL(111,C1:C6): VARP", sub(111, {ref("C1:C6")}), 17.5 / 6},
        {"SUBTOTAL(10,L1:L5): the text and the SUBTOTAL at L4 left out", sub(10, {ref("L1:L5")}), 1.0},
        {"SUBTOTAL(10,L1:L2,P1:P2): several references", sub(10, {ref("L1:L2"), ref("P1:P2")}), 2.75 / 3},
        {"SUBTOTAL(11,C1:C6)*6: the same sum of squares", op(sub(11, {ref("C1:C6")}), kMul, num(6)), 17.5},
        {"SUBTOTAL(7,M1:M3): the error", sub(7, {ref("M1:M3")}), Err{NA}},
        {"SUBTOTAL(11,M1:M3)", sub(11, {ref("M1:M3")}), Err{NA}},
        {"SUBTOTAL(10,N1): one number", sub(10, {ref("N1")}), Err{Div0}},
        {"SUBTOTAL(7,N1)", sub(7, {ref("N1")}), Err{Div0}},
        {"SUBTOTAL(11,N1): one number has no spread", sub(11, {ref("N1")}), 0.0},
        {"SUBTOTAL(8,N1)", sub(8, {ref("N1")}), 0.0},
        {"SUBTOTAL(11,E1:E5): texts alone", sub(11, {ref("E1:E5")}), Err{Div0}},
        {"SUBTOTAL(8,E1:E5)", sub(8, {ref("E1:E5")}), Err{Div0}},
        {"SUBTOTAL(8,N1:N40): row 40 hidden", sub(8, {ref("N1:N40")}), Kept{}},
        {"SUBTOTAL(9.5,C1:C6)", sub(9.5, {ref("C1:C6")}), Kept{}},
        {"SUBTOTAL(0,C1:C6)", sub(0, {ref("C1:C6")}), Kept{}},
        {"SUBTOTAL(12,C1:C6)", sub(12, {ref("C1:C6")}), Kept{}},
        {"SUBTOTAL(100,C1:C6)", sub(100, {ref("C1:C6")}), Kept{}},
        {"SUBTOTAL(112,C1:C6)", sub(112, {ref("C1:C6")}), Kept{}},
        {"SUBTOTAL(9,5): no reference", sub(9, {num(5)}), Kept{}},
        {"SUBTOTAL(C3,L1:L5): the number in a cell", call(fn::Subtotal, {ref("C3"), ref("L1:L5")}), 4.0},
        {"SUBTOTAL(\"9\",C1:C6)", call(fn::Subtotal, {txt(u"9"), ref("C1:C6")}), Kept{}},
        {"SUBTOTAL(G2,C1:C6): #N/A", call(fn::Subtotal, {ref("G2"), ref("C1:C6")}), Kept{}},
    });
    // No filter on the sheet: row 40 was hidden by hand.
    check({
        {"SUBTOTAL(9,N1:N40): the hidden row counts", sub(9, {ref("N1:N40")}), 6.0},
        {"SUBTOTAL(109,N1:N40): the hidden row left out", sub(109, {ref("N1:N40")}), 3.0},
        {"SUBTOTAL(102,N:N)", sub(102, {ref("N:N")}), 2.0},
        {"SUBTOTAL(111,N:N)", sub(111, {ref("N:N")}), 0.25},
        {"SUBTOTAL(11,N:N)", sub(11, {ref("N:N")}), 2.0 / 3},
        {"SUBTOTAL(109,N1:N2,N40): a reference wholly hidden", sub(109, {ref("N1:N2"), ref("N40")}), 3.0},
        {"SUBTOTAL(101,N40): nothing left", sub(101, {ref("N40")}), Err{Div0}},
        {"SUBTOTAL(109,L:L): the SUBTOTAL at L4 still left out", sub(109, {ref("L:L")}), 9.0},
        {"SUBTOTAL(109,成交明细!B:B): another sheet", sub(109, {ref("B:B", true)}), 60.0},
    }, true);
}

// Exact searches take the first match in any order. Approximate ones need a sorted line without
// repeats and of the same kind as the value sought, and keep their cache otherwise.
TEST(FormulaFunctions, LookUps) {
    // Positions count from 1 within the range. MATCH(60,D1:D5) stops at 50, the fourth value, and
    // MATCH(15,H1:H3,-1) at 20, the second. LOOKUP(70,...) also finds the fourth place, but its
    // result range has three cells. A VLOOKUP column below 1 gives Value, and one past the table's
    // width gives Ref.
    check({
        {"VLOOKUP(\"m2409\",A1:C6,3,FALSE)", call(fn::VLookup, {txt(u"m2409"), ref("A1:C6"), num(3), boolean(false)}), 2.0},
        {"VLOOKUP(\"RB2405\",A1:C6,3,0): the first, case aside", call(fn::VLookup, {txt(u"RB2405"), ref("A1:C6"), num(3), num(0)}), 1.0},
        {"VLOOKUP(\"IF*\",A:C,3,FALSE): wildcards", call(fn::VLookup, {txt(u"IF*"), ref("A:C"), num(3), boolean(false)}), 4.0},
        {"VLOOKUP(\"m2409\",A1:C6,3,): exact", call(fn::VLookup, {txt(u"m2409"), ref("A1:C6"), num(3), missing()}), 2.0},
        {"VLOOKUP(\"x\",A1:C6,3,FALSE)", call(fn::VLookup, {txt(u"x"), ref("A1:C6"), num(3), boolean(false)}), Err{NA}},
        {"VLOOKUP(\"m2409\",A1:C6,4,FALSE)", call(fn::VLookup, {txt(u"m2409"), ref("A1:C6"), num(4), boolean(false)}), Err{Ref}},
        {"VLOOKUP(\"m2409\",A1:C6,0,FALSE)", call(fn::VLookup, {txt(u"m2409"), ref("A1:C6"), num(0), boolean(false)}), Err{Value}},
        {"VLOOKUP(G2,...): the value's error", call(fn::VLookup, {ref("G2"), ref("A1:C6"), num(3), boolean(false)}), Err{NA}},
        {"VLOOKUP with an index given as text", call(fn::VLookup, {txt(u"m2409"), ref("A1:C6"), txt(u"3"), boolean(false)}), Kept{}},
        {"VLOOKUP(35,D1:E5,2,TRUE): sorted", call(fn::VLookup, {num(35), ref("D1:E5"), num(2), boolean(true)}), std::u16string(u"大")},
        {"VLOOKUP(100,D1:E5,2)", call(fn::VLookup, {num(100), ref("D1:E5"), num(2)}), std::u16string(u"巨")},
        {"VLOOKUP(-1,D1:E5,2)", call(fn::VLookup, {num(-1), ref("D1:E5"), num(2)}), Err{NA}},
        {"VLOOKUP(35,D:E,2): the column's empty cells after", call(fn::VLookup, {num(35), ref("D:E"), num(2)}), std::u16string(u"大")},
        {"VLOOKUP(4,I1:I3,1): unsorted", call(fn::VLookup, {num(4), ref("I1:I3"), num(1)}), Kept{}},
        {"VLOOKUP(5,J1:J3,1): a value repeated", call(fn::VLookup, {num(5), ref("J1:J3"), num(1)}), Kept{}},
        {"VLOOKUP(\"b\",D1:E5,2): another kind than the column's", call(fn::VLookup, {txt(u"b"), ref("D1:E5"), num(2)}), Kept{}},
        {"HLOOKUP(10,C2:D2,1,FALSE)", call(fn::HLookup, {num(10), ref("C2:D2"), num(1), boolean(false)}), 10.0},
        {"MATCH(\"IF2406\",A:A,0)", call(fn::Match, {txt(u"IF2406"), ref("A:A"), num(0)}), 4.0},
        {"MATCH(\"m2409\",A1:A6,0)", call(fn::Match, {txt(u"m2409"), ref("A1:A6"), num(0)}), 2.0},
        {"MATCH(\"x\",A1:A6,0)", call(fn::Match, {txt(u"x"), ref("A1:A6"), num(0)}), Err{NA}},
        {"MATCH(60,D1:D5)", call(fn::Match, {num(60), ref("D1:D5")}), 4.0},
        {"MATCH(15,H1:H3,-1): descending", call(fn::Match, {num(15), ref("H1:H3"), num(-1)}), 2.0},
        {"MATCH(1,C1:D2,0) of two columns", call(fn::Match, {num(1), ref("C1:D2"), num(0)}), Err{NA}},
        {"INDEX(A1:C6,4,3)", call(fn::Index, {ref("A1:C6"), num(4), num(3)}), 4.0},
        {"INDEX(C1:C6,5)", call(fn::Index, {ref("C1:C6"), num(5)}), 5.0},
        {"INDEX(C2:D2,2): along one row", call(fn::Index, {ref("C2:D2"), num(2)}), 10.0},
        {"INDEX(C1:C6,7)", call(fn::Index, {ref("C1:C6"), num(7)}), Err{Ref}},
        {"SUM(INDEX(A1:C6,0,3)): a whole column of the range", call(fn::Sum, {call(fn::Index, {ref("A1:C6"), num(0), num(3)})}), 21.0},
        {"INDEX(C:C,MATCH(\"IF2406\",A:A,0))", call(fn::Index, {ref("C:C"), call(fn::Match, {txt(u"IF2406"), ref("A:A"), num(0)})}), 4.0},
        {"LOOKUP(35,D1:D5,E1:E5)", call(fn::Lookup, {num(35), ref("D1:D5"), ref("E1:E5")}), std::u16string(u"大")},
        {"LOOKUP(35,D1:E5): the last column", call(fn::Lookup, {num(35), ref("D1:E5")}), std::u16string(u"大")},
        {"LOOKUP(70,D1:D5,E1:E3): past the result line", call(fn::Lookup, {num(70), ref("D1:D5"), ref("E1:E3")}), Kept{}},
        {"VLOOKUP(\"rb2405\",成交明细!A1:B3,2,FALSE)", call(fn::VLookup, {txt(u"rb2405"), ref("A1:B3", true), num(2), boolean(false)}), 10.0},
    });
}

TEST(FormulaFunctions, NumbersAndChoices) {
    // As doubles, 0.1 * 3 is slightly above 0.3, and rounding that up to one decimal would give
    // 0.4; the result wanted is 0.3. MOD follows the quotient rounded down: -7 / 3 goes to -3, and
    // -7 + 9 = 2, while 7 / -3 also goes to -3, and 7 - 9 = -2.
    check({
        {"ROUNDUP(2.01,0)", call(fn::RoundUp, {num(2.01), num(0)}), 3.0},
        {"ROUNDUP(-2.01,1)", call(fn::RoundUp, {num(-2.01), num(1)}), -2.1},
        {"ROUNDUP(1234,-2)", call(fn::RoundUp, {num(1234), num(-2)}), 1300.0},
        {"ROUNDUP(0.1*3,1): the digits shown", call(fn::RoundUp, {op(num(0.1), kMul, num(3)), num(1)}), 0.3},
        {"ROUNDDOWN(2.99,0)", call(fn::RoundDown, {num(2.99), num(0)}), 2.0},
        {"ROUNDDOWN(-2.99,1)", call(fn::RoundDown, {num(-2.99), num(1)}), -2.9},
        {"INT(-2.5)", call(fn::Int, {num(-2.5)}), -3.0},
        {"INT(\"3.7\")", call(fn::Int, {txt(u"3.7")}), 3.0},
        {"MOD(7,3)", call(fn::Mod, {num(7), num(3)}), 1.0},
        {"MOD(-7,3): the divisor's sign", call(fn::Mod, {num(-7), num(3)}), 2.0},
        {"MOD(7,-3)", call(fn::Mod, {num(7), num(-3)}), -2.0},
        {"MOD(7,0)", call(fn::Mod, {num(7), num(0)}), Err{Div0}},
        {"MOD(2^28,1): Excel refuses, LibreOffice does not", call(fn::Mod, {num(268435456), num(1)}), Kept{}},
        {"TRUNC(-2.99)", call(fn::Trunc, {num(-2.99)}), -2.0},
        {"TRUNC(2.987,2)", call(fn::Trunc, {num(2.987), num(2)}), 2.98},
        {"SIGN(-0.5)", call(fn::Sign, {num(-0.5)}), -1.0},
        {"SIGN(0)", call(fn::Sign, {num(0)}), 0.0},
        {"SIGN(\"x\")", call(fn::Sign, {txt(u"x")}), Err{Value}},
        {"N(C2)", call(fn::N, {ref("C2")}), 2.0},
        {"N(A1)", call(fn::N, {ref("A1")}), 0.0},
        {"N(G1)", call(fn::N, {ref("G1")}), 1.0},
        {"N(G2)", call(fn::N, {ref("G2")}), Err{NA}},
        {"ISNUMBER(C1)", call(fn::IsNumber, {ref("C1")}), true},
        {"ISNUMBER(\"1\")", call(fn::IsNumber, {txt(u"1")}), false},
        {"ISTEXT(A1)", call(fn::IsText, {ref("A1")}), true},
        {"ISBLANK(B5)", call(fn::IsBlank, {ref("B5")}), true},
        {"ISBLANK(G3): an empty text is not blank", call(fn::IsBlank, {ref("G3")}), false},
        {"ISERROR(G2)", call(fn::IsError, {ref("G2")}), true},
        {"ISERROR(1/0)", call(fn::IsError, {op(num(1), 0x06, num(0))}), true},
        {"ISNA(G2)", call(fn::IsNa, {ref("G2")}), true},
        {"ISNA(1/0)", call(fn::IsNa, {op(num(1), 0x06, num(0))}), false},
        {"ISNA(MATCH(\"x\",A1:A6,0))", call(fn::IsNa, {call(fn::Match, {txt(u"x"), ref("A1:A6"), num(0)})}), true},
        {"IF(COUNTIF(...)>3,\"活跃\",\"清淡\")",
         call(fn::If, {op(call(fn::CountIf, {ref("A1:A6"), txt(u"rb2405")}), 0x0D, num(3)), txt(u"活跃"), txt(u"清淡")}),
         std::u16string(u"活跃")},
        {"IFERROR(VLOOKUP(\"x\",A1:C6,3,FALSE),\"无\")",
         xlfn(u"_xlfn.IFERROR", {call(fn::VLookup, {txt(u"x"), ref("A1:C6"), num(3), boolean(false)}), txt(u"无")}),
         std::u16string(u"无")},
        {"TODAY(): volatile", call(fn::Today, {}), Kept{}},
        {"NOW()", call(fn::Now, {}), Kept{}},
        {"INDIRECT(\"A1\")", call(fn::Indirect, {txt(u"A1")}), Kept{}},
        {"OFFSET(A1,1,0)", call(fn::Offset, {ref("A1"), num(1), num(0)}), Kept{}},
    });
}

// Numbers and truth values are turned into their text before a text function cuts them: TRUE ends
// in "UE", and C1 equals "1" for EXACT.
TEST(FormulaFunctions, Texts) {
    // MID counts characters from 1, so a start of 0 is an error while a start past the end gives
    // an empty text. TRIM drops the spaces at both ends of K1 and leaves one of the three inside.
    // A time of day becomes a fraction of a day: 21 / 24 = 0.875.
    check({
        {"LEFT(A1,2)", call(fn::Left, {ref("A1"), num(2)}), std::u16string(u"rb")},
        {"LEFT(A1)", call(fn::Left, {ref("A1")}), std::u16string(u"r")},
        {"LEFT(A1,99)", call(fn::Left, {ref("A1"), num(99)}), std::u16string(u"rb2405")},
        {"LEFT(A1,-1)", call(fn::Left, {ref("A1"), num(-1)}), Err{Value}},
        {"LEFT(1234.5,3): a number as it shows", call(fn::Left, {num(1234.5), num(3)}), std::u16string(u"123")},
        {"RIGHT(A1,4)", call(fn::Right, {ref("A1"), num(4)}), std::u16string(u"2405")},
        {"RIGHT(G1,2)", call(fn::Right, {ref("G1"), num(2)}), std::u16string(u"UE")},
        {"MID(A1,3,2)", call(fn::Mid, {ref("A1"), num(3), num(2)}), std::u16string(u"24")},
        {"MID(A1,9,2)", call(fn::Mid, {ref("A1"), num(9), num(2)}), std::u16string(u"")},
        {"MID(A1,0,2)", call(fn::Mid, {ref("A1"), num(0), num(2)}), Err{Value}},
        {"LEN(B2)", call(fn::Len, {ref("B2")}), 2.0},
        {"LEN(B5): an empty cell", call(fn::Len, {ref("B5")}), 0.0},
        {"LEN(G2)", call(fn::Len, {ref("G2")}), Err{NA}},
        {"LEN of a character past the BMP, which LibreOffice counts once", call(fn::Len, {txt(u"\U0002000B")}), Kept{}},
        {"TRIM(K1)", call(fn::Trim, {ref("K1")}), std::u16string(u"螺纹钢 主力")},
        {"TRIM keeps the ideographic space", call(fn::Trim, {txt(u" a\u3000b ")}), std::u16string(u"a\u3000b")},
        {"UPPER(A1)", call(fn::Upper, {ref("A1")}), std::u16string(u"RB2405")},
        {"LOWER(\"IF2406合约\")", call(fn::Lower, {txt(u"IF2406合约")}), std::u16string(u"if2406合约")},
        {"UPPER(\"é\"): beyond ASCII the locale decides", call(fn::Upper, {txt(u"é")}), Kept{}},
        {"CONCATENATE(A1,\"：\",C1,\"笔\")", call(fn::Concatenate, {ref("A1"), txt(u"："), ref("C1"), txt(u"笔")}),
         std::u16string(u"rb2405：1笔")},
        {"CONCATENATE(A1,G2)", call(fn::Concatenate, {ref("A1"), ref("G2")}), Err{NA}},
        {"EXACT(A1,A6)", call(fn::Exact, {ref("A1"), ref("A6")}), false},
        {"EXACT(A1,A3)", call(fn::Exact, {ref("A1"), ref("A3")}), true},
        {"EXACT(C1,\"1\")", call(fn::Exact, {ref("C1"), txt(u"1")}), true},
        {"VALUE(\"1,234.5\")", call(fn::Value, {txt(u"1,234.5")}), 1234.5},
        {"VALUE(RIGHT(A1,4))", call(fn::Value, {call(fn::Right, {ref("A1"), num(4)})}), 2405.0},
        {"VALUE(\"21:00:00\")", call(fn::Value, {txt(u"21:00:00")}), 0.875},
        {"VALUE(\"abc\")", call(fn::Value, {txt(u"abc")}), Err{Value}},
        {"VALUE(\"$1,000\"): currency as the locale has it", call(fn::Value, {txt(u"$1,000")}), Kept{}},
        {"VALUE(\"\")", call(fn::Value, {txt(u"")}), Kept{}},
        {"A1&\"-\"&C1 still joins", op(op(ref("A1"), kJoin, txt(u"-")), kJoin, ref("C1")), std::u16string(u"rb2405-1")},
    });
}

// Serial 60 is 29 February 1900, a day the calendar does not have but Excel counts. So 59 is 28
// February, 61 is 1 March, and serials from there on are one higher than a true count of days
// would give.
TEST(FormulaFunctions, DatesAndTimes) {
    // Months and days outside their range carry over: month 14 of 2024 is February 2025, month 0
    // is December 2023, and day 0 of March is 29 February 2024, which is 45351. A year of 124 is
    // taken as 1900 + 124 = 2024.
    check({
        {"DATE(2024,3,15)", call(fn::Date, {num(2024), num(3), num(15)}), 45366.0},
        {"DATE(2024,14,1): months roll on", call(fn::Date, {num(2024), num(14), num(1)}), 45689.0},
        {"DATE(2024,3,0): the day before", call(fn::Date, {num(2024), num(3), num(0)}), 45351.0},
        {"DATE(2024,0,1)", call(fn::Date, {num(2024), num(0), num(1)}), 45261.0},
        {"DATE(124,1,1): years count from 1900", call(fn::Date, {num(124), num(1), num(1)}), 45292.0},
        {"DATE(1900,2,29): Excel's day that never was", call(fn::Date, {num(1900), num(2), num(29)}), 60.0},
        {"DATE(1900,1,1): 1 (LibreOffice: 2)", call(fn::Date, {num(1900), num(1), num(1)}), 1.0},
        {"DATE(10000,1,1)", call(fn::Date, {num(10000), num(1), num(1)}), Err{Num}},
        {"DATE(-1,1,1)", call(fn::Date, {num(-1), num(1), num(1)}), Err{Num}},
        {"YEAR(F1)", call(fn::Year, {ref("F1")}), 2024.0},
        {"MONTH(F1)", call(fn::Month, {ref("F1")}), 3.0},
        {"DAY(F1)", call(fn::Day, {ref("F1")}), 15.0},
        {"DAY(60)", call(fn::Day, {num(60)}), 29.0},
        {"DAY(61)", call(fn::Day, {num(61)}), 1.0},
        {"DAY(59): 28 (LibreOffice: 27)", call(fn::Day, {num(59)}), 28.0},
        {"YEAR(0)", call(fn::Year, {num(0)}), 1900.0},
        {"DAY(0)", call(fn::Day, {num(0)}), 0.0},
        {"YEAR(-1)", call(fn::Year, {num(-1)}), Err{Num}},
        {"YEAR(\"2024-03-15\")", call(fn::Year, {txt(u"2024-03-15")}), 2024.0},
        {"MONTH(\"x\")", call(fn::Month, {txt(u"x")}), Err{Value}},
        {"HOUR(F1)", call(fn::Hour, {ref("F1")}), 12.0},
        {"MINUTE(F1)", call(fn::Minute, {ref("F1")}), 1.0},
        {"SECOND(F1)", call(fn::Second, {ref("F1")}), 1.0},
        {"HOUR(F2): a time as text", call(fn::Hour, {ref("F2")}), 21.0},
        {"MINUTE(F2)", call(fn::Minute, {ref("F2")}), 30.0},
        {"SECOND(F2)", call(fn::Second, {ref("F2")}), 17.0},
        {"SECOND(0.5/86400): between two seconds", call(fn::Second, {num(0.5 / 86400)}), Kept{}},
        {"HOUR(G2)", call(fn::Hour, {ref("G2")}), Err{NA}},
    });
}

// DATE makes a serial number and YEAR reads one. The same serial means days 1,462 apart in the two
// date systems, so neither result of the 1900 system would hold here.
TEST(FormulaFunctions, DatesInA1904WorkbookKeepTheirCache) {
    // Starts from the context of the other tests, so the date system is the one thing that
    // differs.
    xls::FormulaContext c = context();
    c.date_1904 = true;
    Grid grid;
    for (const T& t : {call(fn::Date, {num(2024), num(3), num(15)}), call(fn::Year, {num(45000)})}) {
        auto f = CompiledFormula::compile(t.b, {}, false, c);
        // The formula has to compile, which shows that the refusal comes from evaluating it. It
        // also guards the use of `f` in the next line.
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->evaluate(grid, {}));
    }
}

} // namespace
