// SUBTOTAL over references: AVERAGE, COUNT, COUNTA, MAX, MIN, PRODUCT, STDEV, STDEVP, SUM, VAR and
// VARP of their cells, leaving out the cells that are SUBTOTALs themselves. Rows hidden by hand
// count for 1 to 11 and not for 101 to 111; rows a filter hides count for neither. The rows do not
// tell which is which: on a sheet with a filter on, a reference over a hidden row keeps the cache.

#include "xls/calc/calc_evaluations.h"

#include <cmath>
#include <vector>

namespace xls {

namespace {

using Kind = CalcValue::Kind;

enum class Aggregate : uint8_t { Average = 1, Count, CountA, Max, Min, Product, StDev, StDevP, Sum, Var, VarP };

// 1 to 11 and 101 to 111 (the same leaving out hidden rows); any other number and any other kind
// of value keep the cache.
Aggregate aggregate_of(double number) {
    double n = number >= 101 ? number - 100 : number;
    if (!(n >= 1 && n <= 11)) throw Unknown{};
    return Aggregate(int(n));
}

bool spreads(Aggregate how) {
    return how == Aggregate::StDev || how == Aggregate::StDevP || how == Aggregate::Var || how == Aggregate::VarP;
}

// As Excel: the mean first, then the squared deviations from it; n - 1 for the sample ones.
CalcValue spread_of(Aggregate how, const std::vector<double>& numbers, double total) {
    const bool sample = how == Aggregate::StDev || how == Aggregate::Var;
    const size_t n = numbers.size();
    if (n < (sample ? 2u : 1u)) return CalcValue::of_error(calc_error::Div0);
    const double mean = total / double(n);
    double squares = 0;
    for (double x : numbers) squares += (x - mean) * (x - mean);
    const double variance = squares / double(sample ? n - 1 : n);
    const bool deviation = how == Aggregate::StDev || how == Aggregate::StDevP;
    return finite_or_num(deviation ? std::sqrt(variance) : variance);
}

} // namespace

Operand subtotal(const Call& c) {
    const CalcValue which = c.value(0);
    if (!which.is(Kind::Number) || which.number != std::trunc(which.number)) throw Unknown{};
    const Aggregate how = aggregate_of(which.number);
    const bool leaves_out_hidden = which.number >= 101;
    NumbersTaken numbers;
    std::vector<double> taken;  // for the spreads; no longer than the cells already paid for
    const bool keep_numbers = spreads(how);
    double counted = 0, numbers_counted = 0, product = 1;  // COUNT goes on past an error
    for (uint32_t i = 1; i < c.count(); ++i) {
        Operand o = c.operand(i);
        if (!o.is_area) throw Unknown{};  // Excel takes references only
        const CellArea& a = o.area;
        const bool some_hidden = c.cells().any_row_hidden(a.sheet, a.first_row, a.last_row);
        if (some_hidden && !c.cells().hides_rows_by_hand(a.sheet)) throw Unknown{};
        const bool skip_hidden = some_hidden && leaves_out_hidden;
        c.each(a, [&](uint32_t row, uint32_t col, const CalcValue& v) {
            c.spend(1);
            if (skip_hidden && c.cells().row_hidden(a.sheet, row)) return;
            const std::optional<bool> nested = c.cells().subtotal_at(a.sheet, row, col);
            if (!nested) throw Unknown{};
            if (*nested) return;
            if (v.is(Kind::Empty)) return;
            ++counted;  // COUNTA: errors and empty texts too
            if (v.is(Kind::Number)) {
                ++numbers_counted;
                product *= v.number;
            }
            numbers.take_cell(v);
            if (keep_numbers && !numbers.error && v.is(Kind::Number)) taken.push_back(v.number);
        });
    }
    auto value_of = [](CalcValue v) { return Operand::of(std::move(v)); };
    if (how == Aggregate::CountA) return value_of(CalcValue::of_number(counted));
    if (how == Aggregate::Count) return value_of(CalcValue::of_number(numbers_counted));
    if (numbers.error) return value_of(*numbers.error);
    switch (how) {
    case Aggregate::Average:
        if (numbers.count == 0) return value_of(CalcValue::of_error(calc_error::Div0));
        return value_of(finite_or_num(numbers.total / double(numbers.count)));
    case Aggregate::Max: return value_of(CalcValue::of_number(numbers.count ? numbers.high : 0));
    case Aggregate::Min: return value_of(CalcValue::of_number(numbers.count ? numbers.low : 0));
    case Aggregate::Product: return value_of(finite_or_num(numbers.count ? product : 0));
    case Aggregate::StDev:
    case Aggregate::StDevP:
    case Aggregate::Var:
    case Aggregate::VarP: return value_of(spread_of(how, taken, numbers.total));
    default: return value_of(finite_or_num(numbers.total));
    }
}

} // namespace xls
