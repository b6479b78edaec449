#pragma once
// The trade-details merge: hides the serial number, hedge flag, turnover and actual date columns of
// the sheet "成交明细" (C, F, I and M on the monthly report) and merges every run of consecutive
// fills (from row 11) of one order (same time and price: D and G) into one row.

#include "merge/error.h"
#include "merge/sheet.h"
#include "merge/trade_columns.h"

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace merge {

struct MergeReport {
    std::filesystem::path output;
    size_t rows_merged = 0;  // rows deleted by merging
    TradeColumns columns;     // as row 10 named them, or the fixed ones
};

// The window's call: `workbook_path` (UTF-8) in, "修改后.xls" in the desktop folder out, trace lines
// on standard output. Throws Error.
void merge_excl(const std::string& workbook_path);

// The same with the output named and the trace stream given.
MergeReport merge_excl(const std::filesystem::path& workbook, const std::filesystem::path& output, std::ostream& trace);

// The work on the trade-details sheet alone: reads the headings of row 10, hides the four columns
// and merges the runs, writing one trace line per sum of profit. Returns the number of rows merged
// away, and the columns it used in `used`. Throws Error(Merge) for misplaced headings or a sum that
// cannot be formed; rows in its message are those of the input workbook.
size_t merge_trade_rows(Sheet& trade_details, std::ostream& trace, TradeColumns* used = nullptr);

} // namespace merge
