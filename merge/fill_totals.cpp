/*
 * Sums the money columns over a range of rows and compares two such sets of sums. The merge reads
 * one set before its scan and one after it, over a range shorter by the rows deleted, and a
 * difference in a compared column stops it before saving. The sums are compensated so that
 * rounding over many fills is not taken for lost money.
 */
#include "merge/fill_totals.h"

#include "merge/cell_address.h"
#include "merge/cell_rules.h"
#include "merge/error.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace merge {
namespace {

void add_cell(CompensatedSum& sum, const CellValue& value) {
    // A cell that gives no number adds nothing and is no error, so blank cells in the range do no
    // harm.
    if (const std::optional<double> number = cell_number(value)) sum.add(*number);
}

// To the cent, as a statement shows money.
std::string shown(double value) {
    const double cents = std::round(value * 100) / 100;
    char digits[32];
    // A value such as -0.001 rounds to minus zero, which would be written "-0"; the comparison
    // turns it into plain 0.
    const auto end = std::to_chars(digits, digits + sizeof digits, cents == 0 ? 0.0 : cents).ptr;
    return std::string(digits, end);
}

void check_column(std::string_view heading, char column, const CompensatedSum& before, const CompensatedSum& after) {
    // Written so that a sum that is not a number (an infinity in a damaged file) refuses too.
    if (std::abs(before.value() - after.value()) < 0.005) return;
    throw Error(ErrorKind::Merge, "合并前后" + std::string(heading) + "（" + upper_letter(column) + " 列）的合计不一致：合并前 " +
                                      shown(before.value()) + "，合并后 " + shown(after.value()));
}

} // namespace

void CompensatedSum::add(double value) {
    // Neumaier's summation: the low-order part lost by each addition is carried separately.
    const double total = sum_ + value;
    // The loss is recovered from the larger operand: with sum_ 1e16 and value 1 the total stays
    // 1e16, and (1e16 - 1e16) + 1 puts the lost 1 into compensation_.
    if (std::abs(sum_) >= std::abs(value)) compensation_ += (sum_ - total) + value;
    else compensation_ += (value - total) + sum_;
    sum_ = total;
}

FillTotals read_fill_totals(Sheet& sheet, const TradeColumns& columns, uint32_t first, uint32_t last) {
    FillTotals totals;
    for (uint32_t row = first; row <= last; ++row) {
        add_cell(totals.lots, sheet.read(cell_at(columns.lots, row)));
        add_cell(totals.fee, sheet.read(cell_at(columns.fee, row)));
        if (columns.turnover) add_cell(totals.turnover, sheet.read(cell_at(*columns.turnover, row)));
        add_cell(totals.profit, sheet.read(cell_at(columns.profit, row)));
    }
    return totals;
}

void check_totals_kept(const FillTotals& before, const FillTotals& after, const TradeColumns& columns,
                       bool turnover_summed) {
    check_column("手数", columns.lots, before.lots, after.lots);
    check_column("手续费", columns.fee, before.fee, after.fee);
    if (columns.turnover && turnover_summed) check_column("成交额", *columns.turnover, before.turnover, after.turnover);
    check_column("平仓盈亏", columns.profit, before.profit, after.profit);
}

} // namespace merge
