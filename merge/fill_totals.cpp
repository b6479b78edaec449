/*
 * Adds up the money columns and counts the fills of a trade table, then compares two such totals
 * to prove that a merge lost nothing. Values flow through add_fill or add_money into one
 * CompensatedSum per column; check_totals_kept throws on the first difference. The scan without
 * headings calls read_fill_totals before and after its merges, while the headed scan feeds the
 * totals row by row.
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
    // A cell that gives no number is left out of the sum without an error.
    if (const std::optional<double> number = cell_number(value)) sum.add(*number);
}

// To the cent, as a statement shows money.
std::string shown(double value) {
    // 1234.567 becomes 123456.7, rounds to 123457 and shows as 1234.57. A tiny negative such as
    // -0.001 rounds to negative zero, which the test below turns into a plain 0.
    const double cents = std::round(value * 100) / 100;
    char digits[32];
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
    // The larger operand goes first so that the subtraction recovers what rounding dropped. Adding
    // 1e16, 1 and -1e16 leaves sum_ at 0 and compensation_ at 1, so value() gives 1.
    if (std::abs(sum_) >= std::abs(value)) compensation_ += (sum_ - total) + value;
    else compensation_ += (value - total) + sum_;
    // Stored last, because both branches above need the old sum_.
    sum_ = total;
}

void FillTotals::add_fill(const CellValue& time, const CellValue& price, const CellValue& lots_value,
                          const CellValue& fee_value, const CellValue* turnover_value, const CellValue& profit_value,
                          const CellValue* premium_value) {
    // The same test as Fill::is_fill in the headed scan; the two must agree or the counts of fills
    // would differ.
    if (!shows_nothing(time) || !shows_nothing(price)) ++fills;
    add_money(lots_value, fee_value, turnover_value, profit_value, premium_value);
}

void FillTotals::add_money(const CellValue& lots_value, const CellValue& fee_value, const CellValue* turnover_value,
                           const CellValue& profit_value, const CellValue* premium_value) {
    add_cell(lots, lots_value);
    add_cell(fee, fee_value);
    if (turnover_value) add_cell(turnover, *turnover_value);
    add_cell(profit, profit_value);
    if (premium_value) add_cell(premium, *premium_value);
}

FillTotals read_fill_totals(Sheet& sheet, const TradeColumns& columns, uint32_t first, uint32_t last) {
    FillTotals totals;
    // When `last` lies before `first` no row is read and the totals stay zero.
    for (uint32_t row = first; row <= last; ++row) {
        const CellValue time = sheet.read(cell_at(columns.time, row));
        const CellValue price = sheet.read(cell_at(columns.price, row));
        const CellValue lots = sheet.read(cell_at(columns.lots, row));
        const CellValue fee = sheet.read(cell_at(columns.fee, row));
        std::optional<CellValue> turnover;
        if (columns.turnover) turnover = sheet.read(cell_at(*columns.turnover, row));
        const CellValue profit = sheet.read(cell_at(columns.profit, row));
        // Premium is passed as null, so its sum stays zero in totals read here. The turnover
        // pointer refers to this row's local copy and is used only during the call.
        totals.add_fill(time, price, lots, fee, turnover ? &*turnover : nullptr, profit, nullptr);
    }
    return totals;
}

void check_totals_kept(const FillTotals& before, const FillTotals& after, const TradeColumns& columns,
                       size_t rows_merged) {
    check_column("手数", columns.lots, before.lots, after.lots);
    check_column("手续费", columns.fee, before.fee, after.fee);
    if (columns.turnover) check_column("成交额", *columns.turnover, before.turnover, after.turnover);
    check_column("平仓盈亏", columns.profit, before.profit, after.profit);
    if (columns.premium) check_column("权利金收支", *columns.premium, before.premium, after.premium);
    // Each merge turns two fills into one: 10 fills and 3 merges must leave 7. Adding on the right
    // avoids an unsigned subtraction that could wrap.
    if (before.fills != after.fills + rows_merged)
        throw Error(ErrorKind::Merge, "合并前后的成交笔数不一致：合并前 " + std::to_string(before.fills) + " 笔，合并后 " +
                                          std::to_string(after.fills) + " 笔，合并了 " + std::to_string(rows_merged) + " 行");
}

} // namespace merge
