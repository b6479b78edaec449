// A1 addresses as the spreadsheet operations take them.

#include "merge/cell_address.h"

#include "merge/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(MergeCellAddress, CellAddresses) {
    struct Case { const char* text; std::optional<merge::CellAddress> address; };
    const std::vector<Case> cases = {
        {"g11", merge::CellAddress{10, 6}},
        {"G11", merge::CellAddress{10, 6}},
        {"A1", merge::CellAddress{0, 0}},
        {"Z9", merge::CellAddress{8, 25}},
        {"aa2", merge::CellAddress{1, 26}},
        {"IV65536", merge::CellAddress{65535, 255}},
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.address) {
            EXPECT_EQ(merge::parse_cell_address(c.text), *c.address);
            continue;
        }
        try {
            merge::parse_cell_address(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const merge::Error& e) {
            EXPECT_EQ(e.kind(), merge::ErrorKind::InvalidArgument);
            EXPECT_NE(std::string(e.what()).find("“" + std::string(c.text) + "”"), std::string::npos) << e.what();
        }
    }
}

TEST(MergeCellAddress, ColumnSpansAndNames) {
    EXPECT_EQ(merge::parse_column_span("C:C"), (merge::ColumnSpan{2, 2}));
    EXPECT_EQ(merge::parse_column_span("m:M"), (merge::ColumnSpan{12, 12}));
    EXPECT_EQ(merge::parse_column_span("C:E"), (merge::ColumnSpan{2, 4}));
    for (const char* bad : {"C", "C:", ":C", "E:C", "C:C1", "C1:C", "IW:IW", ""})
        EXPECT_THROW(merge::parse_column_span(bad), merge::Error) << bad;
    EXPECT_EQ(merge::column_name(0), "A");
    EXPECT_EQ(merge::column_name(25), "Z");
    EXPECT_EQ(merge::column_name(26), "AA");
    EXPECT_EQ(merge::column_name(255), "IV");
}

} // namespace
