// Addresses as the spreadsheet operations and xlstool take them.

#include "merge/cell_address.h"

#include "merge/error.h"
#include "xls/base/cell_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Positions are zero-based, row first: g11 is row 10, column 6.
TEST(MergeCellAddress, CellNames) {
    struct Case { const char* text; std::optional<xls::CellPosition> address; };
    // IV is 9*26 + 22 = 256, the last column, index 255; IW falls just outside, as does row 65537.
    // The eleven-digit row must be refused rather than wrap round to a small number.
    const std::vector<Case> cases = {
        {"g11", xls::CellPosition{10, 6}},
        {"G11", xls::CellPosition{10, 6}},
        {"A1", xls::CellPosition{0, 0}},
        {"Z9", xls::CellPosition{8, 25}},
        {"aa2", xls::CellPosition{1, 26}},
        {"IV65536", xls::CellPosition{65535, 255}},
        {"IW1", std::nullopt},
        {"AAA1", std::nullopt},
        {"A0", std::nullopt},
        {"A65537", std::nullopt},
        {"A99999999999", std::nullopt},
        {"A01", std::nullopt},
        {"", std::nullopt},
        {"11", std::nullopt},
        {"G", std::nullopt},
        {"G-1", std::nullopt},
        {"G 11", std::nullopt},
        {"G11 ", std::nullopt},
        {"$G$11", std::nullopt},
        {"Ｇ11", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(xls::parse_cell_name(c.text), c.address) << c.text;
    // Written names come out in lower case, though parsing takes either case.
    EXPECT_EQ(merge::to_a1({10, 6}), "g11");
    EXPECT_EQ(merge::to_a1({65535, 255}), "iv65536");
}

TEST(MergeCellAddress, ColumnSpansAndNames) {
    EXPECT_EQ(merge::parse_column_span("C:C"), (merge::ColumnSpan{2, 2}));
    EXPECT_EQ(merge::parse_column_span("m:M"), (merge::ColumnSpan{12, 12}));
    EXPECT_EQ(merge::parse_column_span("C:E"), (merge::ColumnSpan{2, 4}));
    // A reversed span is refused, not swapped, and a row number on either side makes it no column
    // span.
    for (const char* bad : {"C", "C:", ":C", "E:C", "C:C1", "C1:C", "IW:IW", "C:C:C", ""}) {
        try {
            merge::parse_column_span(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const merge::Error& e) {
            EXPECT_EQ(e.kind(), merge::ErrorKind::InvalidArgument);
            // The message must quote the input as given; for the empty text that is an empty pair
            // of quotation marks.
            EXPECT_NE(std::string(e.what()).find("“" + std::string(bad) + "”"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(xls::column_letters(0), "A");
    EXPECT_EQ(xls::column_letters(25), "Z");
    // Letters have no zero digit, so after Z the count goes on at AA, not BA.
    EXPECT_EQ(xls::column_letters(26), "AA");
    EXPECT_EQ(xls::column_letters(255), "IV");
    EXPECT_EQ(xls::column_of_letters("iv"), 255u);
}

} // namespace
