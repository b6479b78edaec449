#include "xls/shift/row_map.h"

#include <gtest/gtest.h>

using xls::RowMap;

namespace {

RowMap deleting(std::initializer_list<uint32_t> rows) {
    std::vector<bool> d(xls::kMaxRows, false);
    for (auto r : rows) d[r] = true;
    return RowMap(d);
}

TEST(RowMap, RowsMoveUpPastDeletions) {
    RowMap m = deleting({10, 11, 20});
    EXPECT_EQ(m.row(9), 9u);
    EXPECT_FALSE(m.row(10));
    EXPECT_FALSE(m.row(11));
    EXPECT_EQ(m.row(12), 10u);
    EXPECT_EQ(m.row(21), 18u);
}

TEST(RowMap, RangesShrinkOrVanish) {
    RowMap m = deleting({10, 11, 20});
    using R = std::pair<uint32_t, uint32_t>;
    struct Case { uint32_t first, last; std::optional<R> want; };
    const Case cases[] = {
        {0, 5, R{0, 5}},        // above: unchanged
        {10, 11, std::nullopt}, // every row deleted
        {9, 12, R{9, 10}},      // loses its middle
        {10, 15, R{10, 13}},    // loses its first rows
        {5, 10, R{5, 9}},       // loses its last row
        {22, 30, R{19, 27}},    // below: moves up
        {0, 65535, R{0, 65535}},// a whole column stays whole
    };
    for (const auto& c : cases) EXPECT_EQ(m.range(c.first, c.last), c.want) << c.first << ":" << c.last;
}

} // namespace
