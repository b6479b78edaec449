#pragma once
// The trade-details merge: hides the serial number, hedge flag, turnover and actual date columns of
// the sheet "成交明细" (C, F, I and M on the monthly report) and merges every run of consecutive
// fills of one order (same time and price: D and G, and whatever else the headings say tells orders
// apart) into one row.

#include "merge/error.h"
#include "merge/sheet.h"
#include "merge/trade_columns.h"

#include "xls/book/formula_cache_report.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace merge {

struct TradeMerge {
    size_t rows_merged = 0;  // rows deleted by merging
    uint32_t end_row = 0;    // the row on which the scan stopped, numbered as in the input
    TradeColumns columns;    // as the headings named them, or the fixed ones
};

struct MergeReport {
    std::filesystem::path output;
    TradeMerge merge;
    xls::FormulaCacheReport formula_caches;  // for the command line's --trace
};

// For the command line's result line: "合并 3 行（表头第 10 行：…；扫描止于第 24 行）".
std::string describe_merge(const TradeMerge& merge);

// The window's call: `workbook_path` (UTF-8) in, "修改后.xls" in the desktop folder out, trace lines
// on standard output. Throws Error.
void merge_excl(const std::string& workbook_path);

// Refuses, with Error(InvalidArgument), an output that is the workbook itself (by any path, link or
// spelling: the file, not its name) or that exists and is no regular file (a device, a FIFO, a
// folder), which a save would replace with a file. merge_excl checks it before reading anything.
void check_output(const std::filesystem::path& workbook, const std::filesystem::path& output);

// The same with the output named and the trace stream given. Every failure's message names the
// workbook once (a failure to save names the output instead), so a caller adds no name of its own.
MergeReport merge_excl(const std::filesystem::path& workbook, const std::filesystem::path& output, std::ostream& trace);

// The work on the trade-details sheet alone: finds the headings, hides the four columns, merges
// the runs, writing one trace line per sum of profit, and checks that lots, fee, turnover, premium
// and profit add up as before and that no fill was lost. Throws Error(Merge) for a layout it cannot
// read for certain, a sum that cannot be formed, a cell beside the table on a row to delete, or
// money that the merge would lose; rows in its message are those of the input workbook.
TradeMerge merge_trade_rows(Sheet& trade_details, std::ostream& trace);

} // namespace merge
