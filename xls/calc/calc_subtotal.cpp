// SUBTOTAL over references: AVERAGE, COUNT, COUNTA, MAX, MIN, PRODUCT and SUM of their cells,
// leaving out the cells that are SUBTOTALs themselves. Where a row of a reference is hidden the
// answer hangs on whether it was filtered or hidden by hand, which the rows do not tell: the
// formula keeps its cache then, as it does for the deviations and variances.

#include "xls/calc/calc_evaluations.h"

#include <cmath>

namespace xls {

namespace {

using Kind = CalcValue::Kind;

enum class Aggregate : uint8_t { Average = 1, Count, CountA, Max, Min, Product, Sum = 9 };

// 1 to 11 and 101 to 111 (the same leaving out hidden rows, which are not computed here); the
// deviations and variances (7, 8, 10, 11), any other number and any other kind of value keep the cache.
Aggregate aggregate_of(const CalcValue& v) {
    if (!v.is(Kind::Number) || v.number != std::trunc(v.number)) throw Unknown{};
    double n = v.number >= 101 ? v.number - 100 : v.number;
    if (!(n >= 1 && n <= 9) || n == 7 || n == 8) throw Unknown{};
    return Aggregate(int(n));
}

} // namespace

Operand subtotal(const Call& c) {
    const Aggregate how = aggregate_of(c.value(0));
    NumbersTaken numbers;
    double counted = 0, numbers_counted = 0, product = 1;  // COUNT goes on past an error
    for (uint32_t i = 1; i < c.count(); ++i) {
        Operand o = c.operand(i);
        if (!o.is_area) throw Unknown{};  // Excel takes references only
        const CellArea& a = o.area;
        if (c.cells().any_row_hidden(a.sheet, a.first_row, a.last_row)) throw Unknown{};
        c.each(a, [&](uint32_t row, uint32_t col, const CalcValue& v) {
            c.spend(1);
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
    default: return value_of(finite_or_num(numbers.total));
    }
}

} // namespace xls
