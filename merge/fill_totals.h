#pragma once
// What a merge must keep: the sums of lots, fee, turnover and close P&L over the fills. The merge
// takes them before and after its scan and refuses to save when any moved.

#include "merge/sheet.h"
#include "merge/trade_columns.h"

#include <cstdint>

namespace merge {

// A sum that keeps its rounding error to one or two units of the last place, whatever the number
// of fills: the comparison is to the cent.
class CompensatedSum {
public:
    void add(double value);
    double value() const { return sum_ + compensation_; }

private:
    double sum_ = 0;
    double compensation_ = 0;
};

struct FillTotals {
    CompensatedSum lots, fee, turnover, profit;
};

// Numbers and texts that read as numbers in rows `first` to `last` (counted from 1); turnover only
// where the headings name it.
FillTotals read_fill_totals(Sheet& sheet, const TradeColumns& columns, uint32_t first, uint32_t last);

// Throws Error(Merge) naming the first column whose sum moved by half a cent or more, and both
// sums. Turnover is compared only when `turnover_summed`: where a pair could not be added, the
// later fill's value stays, as in the other hidden columns.
void check_totals_kept(const FillTotals& before, const FillTotals& after, const TradeColumns& columns,
                       bool turnover_summed);

} // namespace merge
