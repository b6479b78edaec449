#pragma once
// Which column of "成交明细" plays which part in the merge. The statement systems write two layouts
// (the monthly report from A, the daily report without its date column), with headings in row 10
// or rows off it, worded as each broker words them; a sheet without them is taken to have the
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
    std::optional<char> turnover;  // 成交额 where the headings name it: summed
    std::optional<char> premium;   // 权利金收支 where the headings name it: summed
    std::vector<char> hidden = {'c', 'f', 'i', 'm'};
    // Without headings: columns besides time and price that tell orders apart where row 10 names
    // them (contract and direction).
    std::vector<char> same_order;
    bool from_header = false;
    uint32_t heading_row = 0;   // counted from 1; 0 without headings
    uint32_t heading_rows = 0;  // 2 for a heading split over two rows
    uint32_t first_trade_row = 11;
    // Under headings: the table's columns, A up to its last heading, and among them those that
    // belong to each fill (serial number, lots, turnover, fee, close P&L, premium; a bit per
    // column from A). Fills are one order only where every other column agrees.
    uint32_t width = 0;
    uint32_t own_columns = 0;

    // Whether `open_close` marks an opening fill: "开", and "开仓" where a heading named the column.
    bool opens(const CellValue& open_close_value) const;
    bool belongs_to_each_fill(uint32_t column) const { return column < 32 && (own_columns >> column & 1u); }
};

// The column letter as the user sees it ('d' → 'D').
inline char upper_letter(char letter) { return char(letter - 'a' + 'A'); }

// Reads rows 1 to 100 (A to Z) as far as the headings, and the row below them. A heading row names
// 成交时间, 成交价, 手数, 开/平, 手续费 and 平仓盈亏 (alone or with the row below it), holds no
// number, and stands above a fill (or the end of an empty table). Throws Error(Merge), before
// anything changes, where the sheet's layout cannot be read for certain: a heading row above no
// fill, a row of three or more headings that lacks one of the six, a money column named twice, or
// headings at other letters than the fixed ones on a sheet without a heading row.
TradeColumns read_trade_columns(Sheet& trade_details);

// For the command line's result line: "表头第 10 行：成交时间 D、…" or "固定列 D、G、H、J、K、L".
std::string describe_columns(const TradeColumns& columns);

// A heading as it is compared: every space and line break inside dropped, full-width slashes and
// brackets made ASCII, and an English translation after the Chinese ("成交价 Price") left off.
std::string normalize_heading(std::string_view text);

// A fill's time as statements write it: a text h:mm or h:mm:ss, or a time of day as a number.
bool is_fill_time(const CellValue& value);

} // namespace merge
