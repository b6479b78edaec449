#pragma once
// Which column of "成交明细" plays which part in the merge. The statement systems write two layouts
// (the monthly report from A, the daily report without its date column), with headings in row 10
// or a few rows off it, worded as each broker words them; a sheet without them is taken to have the
// monthly report's letters, from row 11.

#include "merge/sheet.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace merge {

struct TradeColumns {
    // Lower-case letters, the form the cells are addressed in.
    char time = 'd';        // compared second
    char price = 'g';       // compared first
    char lots = 'h';        // summed
    char open_close = 'j';  // "开" marks an opening fill
    char fee = 'k';         // summed
    char profit = 'l';      // summed between closing fills; without headings, empty ends the scan
    std::optional<char> turnover;  // 成交额 where the headings name it: summed where both are numbers
    std::vector<char> hidden = {'c', 'f', 'i', 'm'};
    // Columns besides time and price that tell orders apart where the headings name them: fills that
    // differ there (a reverse order's close and open, two trading days) are different orders.
    std::vector<char> same_order;
    bool from_header = false;
    uint32_t heading_row = 0;   // counted from 1; 0 without headings
    uint32_t heading_rows = 0;  // 2 for a heading split over two rows
    uint32_t first_trade_row = 11;

    // Whether `open_close` marks an opening fill: "开", and "开仓" where a heading named the column.
    bool opens(const CellValue& open_close_value) const;
};

// The column letter as the user sees it ('d' → 'D').
inline char upper_letter(char letter) { return char(letter - 'a' + 'A'); }

// Reads rows 1 to 30 (A to Z) as far as the headings, and nothing else. Throws Error(Merge) when no
// row names all six of the merge's columns and one names two or more of them, one at another
// letter, since the fixed letters would then work on the wrong columns.
TradeColumns read_trade_columns(Sheet& trade_details);

// For the command line's result line: "表头第 10 行：成交时间 D、…" or "固定列 D、G、H、J、K、L".
std::string describe_columns(const TradeColumns& columns);

// A heading as it is compared: every space and line break inside dropped, full-width slashes and
// brackets made ASCII.
std::string normalize_heading(std::string_view text);

} // namespace merge
