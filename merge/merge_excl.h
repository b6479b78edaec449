#pragma once
// The trade-details merge: hides columns C, F, I and M of the sheet "成交明细" and merges every run
// of consecutive rows (from row 11) that agree in D and G into one row.

#include "merge/sheet.h"
#include "xls/error.h"

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace merge {

using Error = xls::Error;  // every failure of the merge, with a message a user can act on

struct MergeReport {
    std::filesystem::path output;
    size_t rows_merged = 0;  // rows deleted by merging
};

// The window's call: `workbook_path` (UTF-8) in, "修改后.xls" in the desktop folder out, trace lines
// on standard output. Throws Error.
void merge_excl(const std::string& workbook_path);

// The same with the output named and the trace stream given.
MergeReport merge_excl(const std::filesystem::path& workbook, const std::filesystem::path& output, std::ostream& trace);

// The work on the trade-details sheet alone: hides the four columns and merges the runs, writing one
// trace line per sum of column L. Returns the number of rows merged away. Throws Error(Merge) for a
// sum that cannot be formed; rows in its message are those of the input workbook.
size_t merge_trade_rows(Sheet& trade_details, std::ostream& trace);

} // namespace merge
