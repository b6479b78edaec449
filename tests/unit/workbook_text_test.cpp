// Text as BIFF8 stores it, to and from UTF-8: compressed (Latin-1) and UTF-16, surrogate pairs,
// and what broken input becomes.

#include "xls/base/utf8.h"
#include "xls/biff/xl_string.h"

#include <gtest/gtest.h>

using namespace xls;

TEST(WorkbookText, CharactersRoundTripThroughTheStoredForms) {
    struct Case {
        const char* utf8;
        bool high_byte;  // how encode_chars stores it
    };
    const Case cases[] = {{"", false}, {"abc", false}, {"café ÿ", false}, {"成交明细", true}, {"a😀b", true}, {"平今\n开", true}};
    for (const auto& c : cases) {
        std::u16string units = utf8_to_utf16(c.utf8);
        Bytes stored;
        EXPECT_EQ(encode_chars(units, stored), c.high_byte) << c.utf8;
        EXPECT_EQ(decode_chars(stored, units.size(), c.high_byte), c.utf8);
        EXPECT_EQ(utf16_to_utf8(units), c.utf8);
    }
    EXPECT_EQ(utf8_to_utf16("😀"), u"\xD83D\xDE00");
}

TEST(WorkbookText, BrokenInputBecomesReplacementCharacters) {
    EXPECT_EQ(utf16_to_utf8(u"a\xD83D"), "a\xEF\xBF\xBD");          // lone high surrogate at the end
    EXPECT_EQ(utf16_to_utf8(u"\xDE00x"), "\xEF\xBF\xBDx");          // lone low surrogate
    EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\xFFFD" "b");          // not UTF-8
    EXPECT_EQ(utf8_to_utf16("\xE4\xB8"), u"\xFFFD\xFFFD");          // cut short
    EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), u"\xFFFD");                // overlong
    const uint8_t odd[] = {0x2D, 0x4E, 0x87};                       // one and a half UTF-16 units
    EXPECT_EQ(decode_chars(odd, 2, true), "中");
}

// The cell's limit counts the units the text will be stored as, broken bytes included.
TEST(WorkbookText, Utf16LengthCountsTheUnitsOfTheConversion) {
    for (std::string_view text : {"", "abc", "中文", "😀x", "a\xFF" "b", "\xE4\xB8", "\xC0\xAF", "\xF4\x90\x80\x80"})
        EXPECT_EQ(utf16_length(text), utf8_to_utf16(text).size()) << text;
}

TEST(WorkbookText, StrictUtf8IsWhatTheDecoderTakesWhole) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"结算单 2026.xls", true}, {"😀", true}, {"", true},
        {"\xC0\xAF", false},         // overlong
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"\xE4\xB8", false},         // cut short
        {"a\xFF", false},            // starts nothing
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}
