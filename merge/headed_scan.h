#pragma once
// The merge of a sheet whose headings the merge has read: each row decoded once, the money
// counted while the scan holds it.

#include "merge/sheet.h"
#include "merge/trade_columns.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace merge {

struct ScanEnd {
    size_t rows_merged = 0;
    uint32_t end_row = 0;  // numbered as in the input
};

// Merges from `columns.first_trade_row` while the row is below `last_row` (the used range's last
// row, read once). Two neighbouring fills are one order when every column of the table agrees
// except those that belong to each fill; their lots, fee, turnover and premium are added, and
// their close P&L between closing fills, one trace line each. Throws Error(Merge) for a sum that
// cannot be formed, a cell right of the table on a row a merge would delete, or money or fills
// that the merge would lose.
ScanEnd merge_headed_rows(Sheet& sheet, const TradeColumns& columns, uint32_t last_row, std::ostream& trace);

} // namespace merge
