// Comparing, testing and adding cell values as the merge does.

#include "merge/cell_rules.h"

#include "merge/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using merge::CellValue;

// N and T give a number and a text, so N(10) and T("10") look alike when printed but differ in
// kind; the tables below rest on that difference.
CellValue N(double v) { return CellValue::of_number(v); }
CellValue T(const char* t) { return CellValue::of_text(t); }
const CellValue E = CellValue::empty();

TEST(MergeCellRules, Equality) {
    // `equal` is the answer expected in either order, so a pair stands in the table once.
    struct Case { CellValue a, b; bool equal; };
    const std::vector<Case> cases = {
        {E, E, true},
        {N(10), N(10.0), true},
        {N(10), N(10.5), false},
        {T("IF2401"), T("IF2401"), true},
        {T("if2401"), T("IF2401"), false},   // no case folding
        {T("IF2401 "), T("IF2401"), false},  // no trimming
        {N(10), T("10"), false},             // a number never equals a text
        {E, N(0), false},
        {E, T(""), false},
        {CellValue::of_other("TRUE"), CellValue::of_other("TRUE"), true},
        {CellValue::of_other("TRUE"), T("TRUE"), false},
    };
    for (const Case& c : cases) {
        // Text and number are both printed, so a failing pair can be told apart whichever of the
        // two its kind uses.
        EXPECT_EQ(merge::cells_equal(c.a, c.b), c.equal) << c.a.text << c.a.number << " vs " << c.b.text << c.b.number;
        // The swapped call catches a rule that looks at the kind of its first argument alone and
        // converts the second one to match.
        EXPECT_EQ(merge::cells_equal(c.b, c.a), c.equal);
    }
}

// Three questions are kept apart here: whether a cell holds the open mark, whether it is truly
// empty, and whether it merely shows nothing. T(" ") is not empty and yet shows nothing, so
// exchanging the last two changes how blank-looking cells are treated.
TEST(MergeCellRules, OpenMarkAndEmptiness) {
    // Statements write " 平" beside "开": spaces around the mark do not count.
    for (const CellValue& v : {T("开"), T("开 "), T(" 开"), T("\xE3\x80\x80开")}) EXPECT_TRUE(merge::is_open_mark(v)) << v.text;
    // 开仓 fails here but passes is_open_mark_or_word below. The strict test wants the single mark
    // once the ends are trimmed, a space inside as in "开 开" stays, and the same character held as
    // an Other value is refused.
    for (const CellValue& v : {T("开仓"), T(" 平"), T("开 开"), T(""), E, N(1), CellValue::of_other("开")})
        EXPECT_FALSE(merge::is_open_mark(v)) << v.text;
    EXPECT_TRUE(merge::is_empty(E));
    for (const CellValue& v : {N(0), T(""), T(" ")}) EXPECT_FALSE(merge::is_empty(v));
    // What shows nothing: an empty cell, an empty text (a formula giving "" reads as one), and a text
    // of spaces only, of whichever kind.
    for (const CellValue& v : {E, T(""), T(" "), T("\t\r\n"), T("\xC2\xA0"), T("\xE3\x80\x80 "), T("\xE2\x80\x8B\xEF\xBB\xBF")})
        EXPECT_TRUE(merge::shows_nothing(v)) << v.text;
    // Zero and " - " show something, and an Other value counts as showing something even with an
    // empty text.
    for (const CellValue& v : {N(0), T("0"), T(" - "), CellValue::of_other("")}) EXPECT_FALSE(merge::shows_nothing(v)) << v.text;
    // Where a heading named the column, back offices also write the word.
    for (const CellValue& v : {T("开"), T(" 开仓 ")}) EXPECT_TRUE(merge::is_open_mark_or_word(v)) << v.text;
    for (const CellValue& v : {T("平仓"), T("开仓开"), T("平今"), E}) EXPECT_FALSE(merge::is_open_mark_or_word(v)) << v.text;
}

// Trimming works on both ends of a text and does not cross kinds: an empty text still differs from
// an empty cell, and the number 1 from the text "1".
TEST(MergeCellRules, TrimmedEquality) {
    EXPECT_TRUE(merge::cells_equal_trimmed(T(" 卖"), T("卖")));
    EXPECT_TRUE(merge::cells_equal_trimmed(T("rb2405 "), T("rb2405")));
    EXPECT_TRUE(merge::cells_equal_trimmed(E, E));
    EXPECT_TRUE(merge::cells_equal_trimmed(T("\xE2\x80\x8B投机\r\n"), T("投机\xE3\x80\x80")));
    EXPECT_FALSE(merge::cells_equal_trimmed(T("买"), T(" 卖")));
    EXPECT_FALSE(merge::cells_equal_trimmed(T(""), E));
    EXPECT_FALSE(merge::cells_equal_trimmed(N(1), T("1")));
}

TEST(MergeCellRules, NumbersInText) {
    struct Case { const char* text; std::optional<double> number; };
    // Commas are accepted where they cut the whole part into threes: "1,234,567.89" is read,
    // "1,00" and "1234,567" are not. A text carries one sign at most, so "(350.00)" is -350 while
    // "(-5)" is refused, the brackets being a minus already.
    const std::vector<Case> cases = {
        {"1", 1}, {"-3", -3}, {"+5", 5}, {" 2.5 ", 2.5}, {"\t7\t", 7}, {"1,000", 1000}, {"1,234,567.89", 1234567.89},
        {"-1,000.5", -1000.5}, {".5", 0.5}, {"5.", 5}, {"1,000.", 1000}, {"-3.", -3}, {"0012", 12}, {"\xE3\x80\x80" "8", 8}, {"\xC2\xA0" "9", 9},
        {"", std::nullopt}, {" ", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt}, {"-.", std::nullopt}, {"1,00", std::nullopt},
        {"1234,567", std::nullopt}, {",123", std::nullopt}, {"1,,000", std::nullopt}, {"1,000,", std::nullopt},
        {"1e5", std::nullopt}, {"1 000", std::nullopt}, {"--1", std::nullopt}, {"abc", std::nullopt},
        {"inf", std::nullopt}, {"0x10", std::nullopt}, {"1.2.3", std::nullopt},
        // As a spreadsheet program reads a typed number: full-width forms, the minus sign, brackets
        // for a negative, a currency sign.
        {"１２", 12}, {"２.９８", 2.98}, {"２．９８", 2.98}, {"－５", -5}, {"＋５", 5}, {"１，０００", 1000},
        {"\xE2\x88\x92" "100", -100}, {"(350.00)", -350}, {"（350）", -350}, {" ( 350 ) ", -350},
        {"￥300", 300}, {"¥ 300", 300}, {"$1,234.50", 1234.5}, {"-￥300", -300}, {"￥-300", -300}, {"(￥300)", -300},
        {"1手", std::nullopt}, {"300元", std::nullopt}, {"(-5)", std::nullopt}, {"(5", std::nullopt}, {"5)", std::nullopt},
        {"--5", std::nullopt}, {"-￥-5", std::nullopt}, {"￥￥5", std::nullopt}, {"￥", std::nullopt}, {"()", std::nullopt},
        {"5%", std::nullopt}, {"1 2", std::nullopt}, {"--", std::nullopt},
    };
    // The optionals are compared exactly, so no value and a value of 0 are different answers.
    for (const Case& c : cases) EXPECT_EQ(merge::number_in_text(c.text), c.number) << "“" << c.text << "”";
}

TEST(MergeCellRules, Sums) {
    struct Case { CellValue a, b; CellValue sum; };
    const std::vector<Case> cases = {
        {N(1), N(2.5), N(3.5)},
        {T("1"), T("2"), N(3)},           // both read as numbers: added, not joined
        {T("1,000.5"), N(2), N(1002.5)},
        {N(-1), T(" 3 "), N(2)},
        {T("５."), T(".5"), N(5.5)},      // not joined into "5..5"
        {T("１"), T("２"), N(3)},         // not "１２", twelve lots
        {T("(350.00)"), T("(700.00)"), N(-1050)},
    };
    for (const Case& c : cases) {
        // The two cell names matter when the sum fails: they go into the message, as the next test
        // checks.
        const CellValue s = merge::cell_sum(c.a, "H12", c.b, "H13");
        EXPECT_EQ(s.kind, c.sum.kind) << c.a.text << "+" << c.b.text;
        EXPECT_EQ(s.number, c.sum.number);
        // The sum is a number whatever the operands were, so its text has to match that of a plain
        // number value: "1" and "2" give the number 3, not a text "12".
        EXPECT_EQ(s.text, c.sum.text);
    }
}

TEST(MergeCellRules, SumsThatFailNameTheCellsAndTheCause) {
    struct Case { CellValue a, b; const char* message; };
    const std::vector<Case> cases = {
        {E, N(1), "H12 和 H13 无法相加：H12 是空单元格"},
        {N(1), E, "H12 和 H13 无法相加：H13 是空单元格"},
        {E, E, "H12 和 H13 无法相加：两个单元格都是空的"},
        {N(1.5), T("abc"), "H12 和 H13 无法相加：H13 是文本“abc”，不是数字"},
        {T("1,00"), N(1), "H12 和 H13 无法相加：H12 是文本“1,00”，不是数字"},
        {CellValue::of_other("#N/A"), N(1), "H12 和 H13 无法相加：H12 是“#N/A”，不是数字"},
        {T("abc"), T("def"), "H12 和 H13 无法相加：H12 是文本“abc”，H13 是文本“def”，都不是数字"},
        {T(""), T("1"), "H12 和 H13 无法相加：H12 是文本“”，不是数字"},
    };
    for (const Case& c : cases) {
        try {
            merge::cell_sum(c.a, "H12", c.b, "H13");
            // Reached when cell_sum returns, so a pair that adds up after all fails the test
            // instead of slipping through.
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const merge::Error& e) {
            EXPECT_EQ(e.kind(), merge::ErrorKind::Merge);
            // The whole message is compared. With one bad operand that one is named, with two both
            // are, and two empty cells have a wording of their own.
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
