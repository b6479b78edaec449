// The table of functions. An entry: Ftab number (or Excel 2007's number and the name BIFF8 calls
// it by), name, fewest and most arguments, how it takes them, its evaluation. The evaluations of
// a few lines stand here; the longer ones in calc_*.cpp beside it.

#include "xls/calc/calc_functions.h"

#include "xls/calc/calc_criteria.h"
#include "xls/calc/formula_call.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace xls {

namespace {

using Kind = CalcValue::Kind;

Operand value_of(CalcValue v) { return Operand::of(std::move(v)); }

// Half away from zero at the decimal digits the number shows, so 2.675 goes to 2.68 as in Excel.
double round_to(double x, double digits) {
    int d = int(std::trunc(std::clamp(digits, -400.0, 400.0)));
    if (d > 15) return x;
    double scale = std::pow(10.0, std::abs(d));
    double scaled = d >= 0 ? x * scale : x / scale;
    double r = std::round(to_significant_digits(scaled, 15));
    return d >= 0 ? r / scale : r * scale;
}

// Numbers in ranges (text and truth values there ignored), and direct arguments converted as
// operators convert them; the first error wins.
NumbersTaken numbers_of(const Call& c) {
    NumbersTaken numbers;
    for (uint32_t i = 0; i < c.count() && !numbers.error; ++i) {
        Operand o = c.operand(i);
        if (o.is_area) {
            if (!c.cells().take_numbers(o.area, numbers)) throw Unknown{};
        } else if (!o.missing) {
            CalcValue v = to_number(o.value, c.date_1904());
            if (v.is(Kind::Error)) numbers.error = v;
            else numbers.take(v.number);
        }
    }
    return numbers;
}

Operand sum(const Call& c) {
    NumbersTaken n = numbers_of(c);
    return value_of(n.error ? *n.error : finite_or_num(n.total));
}

Operand average(const Call& c) {
    NumbersTaken n = numbers_of(c);
    if (n.error) return value_of(*n.error);
    if (n.count == 0) return value_of(CalcValue::of_error(calc_error::Div0));
    return value_of(finite_or_num(n.total / double(n.count)));
}

Operand min(const Call& c) {
    NumbersTaken n = numbers_of(c);
    return value_of(n.error ? *n.error : CalcValue::of_number(n.count ? n.low : 0));
}

Operand max(const Call& c) {
    NumbersTaken n = numbers_of(c);
    return value_of(n.error ? *n.error : CalcValue::of_number(n.count ? n.high : 0));
}

// COUNT: numbers, and direct arguments that read as numbers; COUNTA: everything not empty.
Operand count_of(const Call& c, bool any) {
    double counted = 0;
    for (uint32_t i = 0; i < c.count(); ++i) {
        Operand o = c.operand(i);
        if (o.is_area) {
            c.each(o.area, [&](uint32_t, uint32_t, const CalcValue& v) {
                if (any ? !v.is(Kind::Empty) : v.is(Kind::Number)) ++counted;
            });
        } else if (o.missing) {
            if (!any) ++counted;  // COUNT(,) counts its empty arguments as zeros
        } else if (any) {
            ++counted;
        } else if (!o.value.is(Kind::Error) && !to_number(o.value, c.date_1904()).is(Kind::Error)) {
            ++counted;
        }
    }
    return value_of(CalcValue::of_number(counted));
}

Operand logical(const Call& c, bool is_and) {
    bool result = is_and, seen = false;
    std::optional<CalcValue> error;
    auto take = [&](bool b) {
        seen = true;
        result = is_and ? result && b : result || b;
    };
    for (uint32_t i = 0; i < c.count() && !error; ++i) {
        Operand o = c.operand(i);
        if (o.is_area) {
            c.each(o.area, [&](uint32_t, uint32_t, const CalcValue& v) {
                if (error) return;
                if (v.is(Kind::Error)) error = v;
                else if (v.is(Kind::Number) || v.is(Kind::Bool)) take(v.number != 0);
            });
        } else if (o.missing) {
            take(false);  // AND(,TRUE) is FALSE
        } else {
            CalcValue b = to_bool(o.value);
            if (b.is(Kind::Error)) error = b;
            else take(b.number != 0);
        }
    }
    if (error) return value_of(*error);
    if (!seen) return value_of(CalcValue::of_error(calc_error::Value));
    return value_of(CalcValue::of_bool(result));
}

// A branch that was left out gives 0.
Operand branch(const Call& c, uint32_t i) {
    Operand o = c.operand(i);
    if (o.missing) return value_of(CalcValue::of_number(0));
    return o;
}

Operand if_(const Call& c) {
    CalcValue cond = to_bool(c.value(0));
    if (cond.is(Kind::Error)) return value_of(cond);
    if (cond.number != 0 || c.count() == 3) return branch(c, cond.number != 0 ? 1 : 2);
    return value_of(CalcValue::of_bool(false));
}

Operand if_error(const Call& c) {
    CalcValue v = c.value(0);
    if (!v.is(Kind::Error)) return value_of(std::move(v));
    return branch(c, 1);
}

// One number in, one out; an error goes through.
template <double (*fn)(double)>
Operand of_number(const Call& c) {
    CalcValue v = c.number(0);
    return value_of(v.is(Kind::Error) ? v : finite_or_num(fn(v.number)));
}

double abs_of(double x) { return std::fabs(x); }

Operand round(const Call& c) {
    CalcValue v = c.number(0);
    if (v.is(Kind::Error)) return value_of(v);
    CalcValue d = c.number(1);
    if (d.is(Kind::Error)) return value_of(d);
    return value_of(finite_or_num(round_to(v.number, d.number)));
}

Operand not_(const Call& c) {
    CalcValue b = to_bool(c.value(0));
    return value_of(b.is(Kind::Error) ? b : CalcValue::of_bool(b.number == 0));
}

// SUMIF(range, criterion, [sum range]): the sum range has the shape of the range, from its own
// top left cell. Only cells that hold a value are visited: where the criterion matches empty
// cells, the walk goes over the cells to add instead.
Operand sum_if(const Call& c) {
    Operand range = c.operand(0);
    if (!range.is_area) return value_of(CalcValue::of_error(calc_error::Value));
    CalcValue crit = c.value(1);
    if (crit.is(Kind::Error)) return value_of(crit);
    Operand sums = range;
    if (c.count() == 3) {
        sums = c.operand(2);
        if (sums.missing) sums = range;
        if (!sums.is_area) return value_of(CalcValue::of_error(calc_error::Value));
    }
    const Criterion k = Criterion::of(crit, c.date_1904());
    auto matches = [&](const CalcValue& v) { return k.matches(v, c); };
    const CellArea& r = range.area;
    CellArea s = sums.area;
    s.last_row = std::min(kMaxRows - 1, s.first_row + (r.last_row - r.first_row));
    s.last_col = std::min(kMaxColumns - 1, s.first_col + (r.last_col - r.first_col));
    NumbersTaken taken;
    auto add = [&](const CalcValue& v) { taken.take_cell(v); };
    if (matches(CalcValue::empty())) {
        c.each(s, [&](uint32_t row, uint32_t col, const CalcValue& v) {
            if (matches(c.cell(r.sheet, r.first_row + (row - s.first_row), r.first_col + (col - s.first_col)))) add(v);
        });
    } else {
        c.each(r, [&](uint32_t row, uint32_t col, const CalcValue& v) {
            uint32_t sr = s.first_row + (row - r.first_row), sc = s.first_col + (col - r.first_col);
            if (sr <= s.last_row && sc <= s.last_col && matches(v)) add(c.cell(s.sheet, sr, sc));
        });
    }
    if (taken.error) return value_of(*taken.error);
    return value_of(finite_or_num(taken.total));
}

constexpr uint8_t kMany = 255;  // arguments Excel allows at most

constexpr FunctionInfo kFunctions[] = {
    {0, {}, "COUNT", 1, kMany, Takes::Ranges, [](const Call& c) { return count_of(c, false); }},
    {1, {}, "IF", 2, 3, Takes::Values, if_},
    {4, {}, "SUM", 1, kMany, Takes::Ranges, sum},
    {5, {}, "AVERAGE", 1, kMany, Takes::Ranges, average},
    {6, {}, "MIN", 1, kMany, Takes::Ranges, min},
    {7, {}, "MAX", 1, kMany, Takes::Ranges, max},
    {24, {}, "ABS", 1, 1, Takes::Values, of_number<abs_of>},
    {27, {}, "ROUND", 2, 2, Takes::Values, round},
    {36, {}, "AND", 1, kMany, Takes::Ranges, [](const Call& c) { return logical(c, true); }},
    {37, {}, "OR", 1, kMany, Takes::Ranges, [](const Call& c) { return logical(c, false); }},
    {38, {}, "NOT", 1, 1, Takes::Values, not_},
    {169, {}, "COUNTA", 1, kMany, Takes::Ranges, [](const Call& c) { return count_of(c, true); }},
    {ftab::SumIf, {}, "SUMIF", 2, 3, Takes::CriteriaShapedRange, sum_if},
    {480, u"IFERROR", "IFERROR", 2, 2, Takes::Values, if_error},
};

constexpr uint16_t kIds = 512;  // above every number of the table

const std::array<const FunctionInfo*, kIds>& by_id() {
    static const std::array<const FunctionInfo*, kIds> table = [] {
        std::array<const FunctionInfo*, kIds> t{};
        for (const FunctionInfo& f : kFunctions) t[f.id] = &f;
        return t;
    }();
    return table;
}

} // namespace

const FunctionInfo* function_info(uint16_t id) { return id < kIds ? by_id()[id] : nullptr; }

const FunctionInfo* function_named(std::u16string_view name) {
    for (const FunctionInfo& f : kFunctions)
        if (!f.xlfn.empty() && same_text(name, f.xlfn)) return &f;
    return nullptr;
}

} // namespace xls
