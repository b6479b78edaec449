// The rows' gap buffer against a plain ordered map, over a long random run of the edits the sheet
// makes: new rows, deletions that move everything below up, and lookups, at places that jump
// about as well as at the place of the last edit.

#include "xls/sheet/cell_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

TEST(CellTable, GapBufferAgreesWithAnOrderedMap) {
    std::mt19937 rng(12345);
    std::vector<xls::SheetRow> rows;
    std::map<uint32_t, uint32_t> want;  // row number -> id kept in SheetRow::original
    for (uint32_t r = 0; r < 200; r += 3) {
        xls::SheetRow row;
        row.key = r;
        row.original = 100000 + r;
        rows.push_back(row);
        want[r] = 100000 + r;
    }
    xls::CellTable table;
    table.assign(std::move(rows), {});
    uint32_t cursor = 50, next_id = 1;
    for (int step = 0; step < 5000; ++step) {
        // Mostly near the cursor, as the merge works; now and then anywhere.
        uint32_t row = rng() % 8 == 0 ? rng() % 260 : cursor + rng() % 3;
        switch (rng() % 3) {
        case 0: {
            xls::SheetRow& r = table.find_or_insert(row, next_id);
            if (!want.count(row)) want[row] = next_id++;
            EXPECT_EQ(r.original, want[row]) << step;
            break;
        }
        case 1: {
            table.erase_and_shift(row);
            std::map<uint32_t, uint32_t> moved;
            for (auto [r, id] : want)
                if (r != row) moved[r > row ? r - 1 : r] = id;
            want = std::move(moved);
            break;
        }
        case 2: {
            const xls::SheetRow* r = table.find(row);
            ASSERT_EQ(r != nullptr, want.count(row) == 1) << step;
            if (r) {
                EXPECT_EQ(r->original, want[row]) << step;
                EXPECT_EQ(table.row_number(*r), row) << step;
            }
            break;
        }
        }
        if (rng() % 50 == 0) cursor = rng() % 200;
        using Listing = std::vector<std::pair<uint32_t, uint32_t>>;
        Listing got;
        table.for_each([&](uint32_t n, const xls::SheetRow& r) { got.push_back({n, r.original}); });
        ASSERT_EQ(got, Listing(want.begin(), want.end())) << step;
    }
}

} // namespace
