/*
 * Hand-written formula token streams go through parse_formula_layout, and the lengths, extra-data
 * ranges and refusals it gives are checked. The first test looks at token lengths alone, the
 * second at where tokens find their data in the separate extra bytes, and the third at streams
 * that must end in a Damaged error. cat joins byte pieces into one stream, and sizes reduces a
 * parsed layout to its list of lengths.
 */
#include "xls/biff/formula_tokens.h"

#include "xls/base/error.h"

#include <gtest/gtest.h>

#include <vector>

using xls::Error;
using xls::ErrorKind;
using xls::parse_formula_layout;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A length counts the id byte too, so 0x1E with its two-byte integer gives 3. Refusals are not
// caught here: an Error thrown by the parser fails the calling test.
std::vector<uint32_t> sizes(const Bytes& rgce, const Bytes& extra = {}) {
    std::vector<uint32_t> out;
    for (const auto& t : parse_formula_layout(rgce, extra, "test").tokens) out.push_back(t.size);
    return out;
}

TEST(FormulaLayout, KnowsTheSizeOfEveryKindOfToken) {
    struct Case { const char* what; Bytes rgce; std::vector<uint32_t> want; };
    // Several lengths follow from the data. A string takes id, character count and flag byte, then
    // one byte a character, or two when the flag is 1: 3 + 3 = 6 and 3 + 2*2 = 7. The choose token
    // holds one more jump entry than its count says: 4 + (2 + 1)*2 = 10. Adding 0x20 or 0x40 to an
    // id changes its class, not its length, so 0x24 and 0x64 both take 5.
    const Case cases[] = {
        {"number, int, bool, error", {0x1F, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x1E, 1, 0, 0x1D, 1, 0x1C, 0x07},
         {9, 3, 2, 2}},
        {"operators and parentheses", {0x03, 0x04, 0x15, 0x16, 0x12, 0x14}, {1, 1, 1, 1, 1, 1}},
        {"ref, area in all classes", cat({{0x24, 1, 0, 2, 0xC0}, {0x45, 0, 0, 9, 0, 0, 0xC0, 1, 0xC0}, {0x64, 0, 0, 0, 0}}),
         {5, 9, 5}},
        {"3D and error forms", cat({{0x3A, 0, 0, 1, 0, 2, 0}, {0x5B, 1, 0, 0, 0, 3, 0, 0, 0, 1, 0},
                                    {0x3C, 0, 0, 0, 0, 0, 0}, {0x2B, 0, 0, 0, 0, 0, 0, 0, 0}}),
         {7, 11, 7, 9}},
        {"shared forms", cat({{0x2C, 0xFF, 0xFF, 0, 0xC0}, {0x4D, 0, 0, 1, 0, 0, 0xC0, 0, 0xC0}}), {5, 9}},
        {"functions and names", cat({{0x41, 0x04, 0x00}, {0x22, 2, 0x04, 0x00}, {0x23, 1, 0, 0, 0}, {0x39, 0, 0, 1, 0, 0, 0}}),
         {3, 4, 5, 7}},
        {"compressed string", {0x17, 3, 0x00, 'a', 'b', 'c'}, {6}},
        {"UTF-16 string", {0x17, 2, 0x01, 0x2D, 0x4E, 0x87, 0x65}, {7}},
        {"string that looks like references", {0x17, 5, 0x00, 0x24, 0x24, 0x25, 0x3A, 0x19}, {8}},
        {"attr space and sum", {0x19, 0x40, 0x00, 0x01, 0x19, 0x10, 0x00, 0x00}, {4, 4}},
        {"attr choose with its jump table", {0x19, 0x04, 0x02, 0x00, 6, 0, 10, 0, 14, 0}, {10}},
        {"exp and tbl", cat({{0x01, 5, 0, 2, 0}}), {5}},
        {"mem tokens", cat({{0x29, 5, 0}, {0x27, 0x17, 0, 0, 0, 0, 0}, {0x28, 0, 0, 0, 0, 0, 0}}), {3, 7, 7}},
        {"natural-language label", {0x18, 0x01, 0, 0, 0, 0}, {6}},
    };
    // Whole lists are compared, so one wrong length also shows in the tokens after it, which would
    // be read from the wrong byte.
    for (const auto& c : cases) EXPECT_EQ(sizes(c.rgce), c.want) << c.what;
}

TEST(FormulaLayout, FindsEachTokensExtraData) {
    // {1,"ab"} as an array constant, then a cached mem area with two rectangles, then a spare byte.
    Bytes rgce = cat({{0x60, 0, 0, 0, 0, 0, 0, 0}, {0x26, 0, 0, 0, 0, 5, 0}, {0x25, 0, 0, 1, 0, 0, 0, 0, 0}});
    // Array dimensions are stored less one, hence 1 and 0 for two columns and one row. Extra data
    // lies in token order with no gaps: the array takes 3 + 9 + 6 = 18 bytes, then the mem area 2
    // + 2*8 = 18 from offset 18.
    Bytes extra = cat({{1, 0, 0},                                   // 2 columns, 1 row
                       {0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F},        // 1.0
                       {0x02, 2, 0, 0, 'a', 'b'},                   // "ab"
                       {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 3, 0, 1, 0, 1, 0},  // two Ref8U
                       {0xEE}});
    auto layout = parse_formula_layout(rgce, extra, "test");
    ASSERT_EQ(layout.tokens.size(), 3u);
    EXPECT_EQ(layout.tokens[0].extra_offset, 0u);
    EXPECT_EQ(layout.tokens[0].extra_size, 3u + 9u + 6u);
    EXPECT_EQ(layout.tokens[1].extra_offset, 18u);
    EXPECT_EQ(layout.tokens[1].extra_size, 18u);
    EXPECT_EQ(layout.tokens[2].extra_size, 0u);
    // The spare 37th byte is neither counted nor refused: extra_used tells the caller where the
    // tokens' data ended.
    EXPECT_EQ(layout.extra_used, 36u);
}

TEST(FormulaLayout, RejectsWhatIsNotATokenStream) {
    struct Case { const char* what; Bytes rgce; Bytes extra; };
    // The cut-short cases promise more than they hold: the jump table count 5 calls for 12 bytes
    // and finds 2, and three rectangles need 24 bytes after their count and find 2. The value of
    // unknown type has a full nine bytes, so its type alone must cause the refusal.
    const Case cases[] = {
        {"unknown id", {0x00}, {}},
        {"BIFF4 sheet token", {0x1A, 0, 0}, {}},
        {"classed id without meaning", {0x2E, 0, 0, 0, 0, 0, 0}, {}},
        {"id above the classes", {0x80}, {}},
        {"ref cut short", {0x24, 1, 0}, {}},
        {"string cut short", {0x17, 9, 0x00, 'a'}, {}},
        {"jump table cut short", {0x19, 0x04, 0x05, 0x00, 1, 0}, {}},
        {"unknown extended token", {0x18, 0x04, 0, 0, 0, 0}, {}},
        {"array without its values", {0x20, 0, 0, 0, 0, 0, 0, 0}, {0, 0}},
        {"array value of unknown type", {0x20, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"mem area cache cut short", {0x26, 0, 0, 0, 0, 0, 0}, {3, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        try {
            parse_formula_layout(c.rgce, c.extra, "test");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Damaged) << c.what;
        }
    }
}

} // namespace
