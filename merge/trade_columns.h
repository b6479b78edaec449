#pragma once
// Which column of "成交明细" plays which part in the merge. The statement systems write two layouts
// (the monthly report from A, the daily report without its date column), both with headings in
// row 10; a sheet without them is taken to have the monthly report's letters.

#include "merge/sheet.h"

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
    char profit = 'l';      // summed between closing fills; empty ends the scan
    std::vector<char> hidden = {'c', 'f', 'i', 'm'};
    // Contract and direction where the headings name them outside the compared columns: fills that
    // differ there are different orders even at one time and price.
    std::vector<char> same_order;
    bool from_header = false;
};

// The column letter as the user sees it ('d' → 'D').
inline char upper_letter(char letter) { return char(letter - 'a' + 'A'); }

// Reads row 10 (A to Z) and nothing else. Throws Error(Merge) when the headings put one of the
// merge's columns at another letter without naming all six, since the fixed letters would then
// work on the wrong columns.
TradeColumns read_trade_columns(Sheet& trade_details);

// For the command line's result line: "表头列：成交时间 C、…" or "固定列 D、G、H、J、K、L".
std::string describe_columns(const TradeColumns& columns);

} // namespace merge
