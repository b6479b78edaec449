#pragma once
// What a merge must keep: the sums of lots, fee, turnover, close P&L and premium over the fills,
// and the fills themselves (each merge takes one away). The merge takes them before and after its
// scan and refuses to save when any moved.

#include "merge/sheet.h"
#include "merge/trade_columns.h"

#include <cstddef>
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
    CompensatedSum lots, fee, turnover, profit, premium;
    size_t fills = 0;  // rows whose time or price shows something

    // The row's values of those columns: numbers and texts that read as numbers.
    void add_fill(const CellValue& time, const CellValue& price, const CellValue& lots, const CellValue& fee,
                  const CellValue* turnover, const CellValue& profit, const CellValue* premium);
    // The same without the count of fills.
    void add_money(const CellValue& lots, const CellValue& fee, const CellValue* turnover, const CellValue& profit,
                   const CellValue* premium);
};

// Over rows `first` to `last` (counted from 1); turnover and premium only where the headings name
// them.
FillTotals read_fill_totals(Sheet& sheet, const TradeColumns& columns, uint32_t first, uint32_t last);

// Throws Error(Merge) naming the first column whose sum moved by half a cent or more, and both
// sums, or the count of fills where it is not the count before less the rows merged.
void check_totals_kept(const FillTotals& before, const FillTotals& after, const TradeColumns& columns,
                       size_t rows_merged);

} // namespace merge
