// XLUnicodeString read from a record and its CONTINUE records: where a string is split, and what
// is refused. The byte layout is fixed by [MS-XLS] 2.5.294; real files from other writers reach the
// same reader through the corpus tests.

#include "xls/biff/xl_string.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace xls;

namespace {

using Segment = std::vector<uint8_t>;

// The spans point into the segments' own buffers and copy nothing, so the segments must outlive
// both the result and the readers built on it.
std::vector<std::span<const uint8_t>> spans_of(const std::vector<Segment>& segments) {
    return {segments.begin(), segments.end()};
}

}  // namespace

// Each case goes through the reading and the skipping function, which must agree on where a string
// ends and on what they refuse.
TEST(XlStringReader, ReadsAcrossContinuationsAndRefusesWhatIsCutShort) {
    struct Case {
        const char* what;
        std::vector<Segment> segments;  // the record's data, then each CONTINUE's
        std::optional<std::u16string> text;  // nullopt: Damaged
    };
    // The first two bytes are the character count, low byte first, and the third is the flags
    // byte: 0x00 means one byte per character, 0x01 two. A CONTINUE that resumes the characters
    // starts with a flags byte of its own, so the width may change in mid-string. In the second
    // case 0x2D, 0x4E is U+4E2D, low byte first.
    const Case cases[] = {
        {"compressed, in one record", {{3, 0, 0x00, 'a', 'b', 'c'}}, u"abc"},
        {"UTF-16, in one record", {{2, 0, 0x01, 0x2D, 0x4E, 0x87, 0x65}}, u"中文"},
        {"empty", {{0, 0, 0x00}}, u""},
        {"split at a character", {{4, 0, 0x00, 'a', 'b'}, {0x00, 'c', 'd'}}, u"abcd"},
        {"compressed, then UTF-16 after the CONTINUE", {{3, 0, 0x00, 'a'}, {0x01, 0x2D, 0x4E, 0x87, 0x65}}, u"a中文"},
        {"UTF-16, then compressed after the CONTINUE", {{3, 0, 0x01, 0x2D, 0x4E}, {0x00, 'x', 'y'}}, u"中xy"},
        {"a stray byte too short for a UTF-16 character", {{2, 0, 0x01, 0x2D, 0x4E, 0x00}, {0x01, 0x87, 0x65}}, u"中文"},
        {"count and flags before the split", {{2, 0}, {0x00, 'o', 'k'}}, u"ok"},
        {"cut short with no CONTINUE left", {{3, 0, 0x00, 'a'}}, std::nullopt},
        {"empty CONTINUE", {{2, 0, 0x00, 'a'}, {}}, std::nullopt},
        {"UTF-16 cut inside its last character", {{1, 0, 0x01, 0x2D}}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto spans = spans_of(c.segments);
        // Two readers over the same spans, because each one keeps its own position.
        biff::ContinuedReader read(spans, "测试字符串", 100);
        biff::ContinuedReader skip(spans, "测试字符串", 100);
        if (c.text) {
            EXPECT_EQ(read_xl_string(read, LengthField::Word), *c.text) << c.what;
            skip_xl_string(skip, LengthField::Word);
            EXPECT_TRUE(read.at_end()) << c.what;
            EXPECT_TRUE(skip.at_end()) << c.what << ": skipping stops where reading does";
            continue;
        }
        for (auto* in : {&read, &skip}) {
            try {
                if (in == &read) read_xl_string(*in, LengthField::Word);
                else skip_xl_string(*in, LengthField::Word);
                // This records the failure without leaving the test, so the skipping reader and
                // the later cases still run.
                ADD_FAILURE() << c.what << ": accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Damaged) << c.what;
                EXPECT_NE(std::string(e.what()).find("测试字符串"), std::string::npos) << e.what();
            }
        }
    }
}

// Four characters are announced and two are there, so the data runs out at the end of the second
// segment.
TEST(XlStringReader, DamageNamesTheOffsetInTheStream) {
    // Data at stream offset 100; the second segment's data starts after a 4-byte header.
    std::vector<Segment> segments = {{4, 0, 0x00, 'a'}, {0x00, 'b'}};
    auto spans = spans_of(segments);
    biff::ContinuedReader in(spans, "LABEL 记录", 100);
    try {
        read_xl_string(in, LengthField::Word);
        FAIL() << "accepted";
    } catch (const Error& e) {
        // The first segment takes 4 bytes from 100, the CONTINUE header 4 more, and the second
        // segment 2, so the data ends at offset 110.
        EXPECT_NE(std::string(e.what()).find("（偏移 " + std::to_string(100 + 4 + 4 + 2) + "）"), std::string::npos)
            << e.what();
    }
}

TEST(XlStringReader, ShortStringInOneRecord) {
    const uint8_t sheet_name[] = {2, 0x01, 0x10, 0x62, 0xA4, 0x4E, 0xFF};  // "成交", then another field
    ByteReader in(sheet_name, "BOUNDSHEET8 记录");
    EXPECT_EQ(read_xl_string(in, LengthField::Byte), u"成交");
    // One count byte, one flags byte and two characters of two bytes make 6; the 0xFF after them
    // stays unread.
    EXPECT_EQ(in.offset(), 6u);
    ByteReader skip(sheet_name, "BOUNDSHEET8 记录");
    skip_xl_string(skip, LengthField::Byte);
    EXPECT_EQ(skip.offset(), 6u);

    // Three characters are announced but two follow, and a plain ByteReader has no CONTINUE to go
    // on with.
    const uint8_t cut[] = {3, 0x00, 'a', 'b'};
    ByteReader short_in(cut, "BOUNDSHEET8 记录");
    EXPECT_THROW(read_xl_string(short_in, LengthField::Byte), Error);
}
