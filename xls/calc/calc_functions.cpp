// The table of functions. An entry: Ftab number (or Excel 2007's number and the name BIFF8 calls
// it by), name, fewest and most arguments, how it takes them, its evaluation. The evaluations of
// a few lines stand here; the longer ones in calc_*.cpp beside it.

#include "xls/calc/calc_functions.h"

#include "xls/calc/calc_evaluations.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace xls {

namespace {

using Kind = CalcValue::Kind;

Operand value_of(CalcValue v) { return Operand::of(std::move(v)); }

// Half away from zero at the decimal digits the number shows, so 2.675 goes to 2.68 as in Excel.
double round_to(double x, double digits) {
    // The clamp comes before the cast because converting a double outside the range of int is
    // undefined.
    int d = int(std::trunc(std::clamp(digits, -400.0, 400.0)));
    if (d > 15) return x;
    double scale = std::pow(10.0, std::abs(d));
    // For negative digits the number is divided by a whole power of ten, which spares a factor
    // such as 0.01 that no double holds exactly: 1234 at -2 digits gives 12.34, then 12, then
    // 1200.
    double scaled = d >= 0 ? x * scale : x / scale;
    // Scaling can land just below a half: 1.005 * 100 is 100.49999999999999 in doubles. Cut to 15
    // significant digits it is 100.5, which rounds to 101 and gives 1.01 instead of 1.
    double r = std::round(to_significant_digits(scaled, 15));
    return d >= 0 ? r / scale : r * scale;
}

// Numbers in ranges (text and truth values there ignored), and direct arguments converted as
// operators convert them; the first error wins.
NumbersTaken numbers_of(const Call& c) {
    // Arguments are taken from left to right and the loop ends once an error is set, so callers
    // must look at `error` before they use the totals, which may then cover only part of the
    // arguments.
    NumbersTaken numbers;
    for (uint32_t i = 0; i < c.count() && !numbers.error; ++i) {
        Operand o = c.operand(i);
        if (o.is_area) {
            // A range is handed over whole to the cells' own take_numbers, not walked with c.each;
            // where that declines, no result is given at all.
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
    // The total goes through finite_or_num because a sum of finite numbers can still overflow a
    // double.
    return value_of(n.error ? *n.error : finite_or_num(n.total));
}

Operand average(const Call& c) {
    NumbersTaken n = numbers_of(c);
    if (n.error) return value_of(*n.error);
    // Without a single number the division would be 0 / 0, so the answer is #DIV/0!, as for a
    // range holding only texts.
    if (n.count == 0) return value_of(CalcValue::of_error(calc_error::Div0));
    return value_of(finite_or_num(n.total / double(n.count)));
}

Operand min(const Call& c) {
    NumbersTaken n = numbers_of(c);
    // `low` means something only once a number was taken; with none, MIN gives 0, and max does the
    // same with `high`.
    return value_of(n.error ? *n.error : CalcValue::of_number(n.count ? n.low : 0));
}

Operand max(const Call& c) {
    NumbersTaken n = numbers_of(c);
    return value_of(n.error ? *n.error : CalcValue::of_number(n.count ? n.high : 0));
}

// COUNT: numbers, and direct arguments that read as numbers; COUNTA: everything not empty.
Operand count_of(const Call& c, bool any) {
    // Errors are not passed on as in numbers_of: COUNT leaves them out and COUNTA counts them like
    // other content.
    double counted = 0;
    for (uint32_t i = 0; i < c.count(); ++i) {
        Operand o = c.operand(i);
        if (o.is_area) {
            c.each(o.area, [&](uint32_t, uint32_t, const CalcValue& v) {
                // Cells are judged by kind alone, without conversion: a cell with the text "5"
                // does not count for COUNT, while the direct argument "5" does, through to_number
                // below.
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
    // The start value is the one that leaves the first operand unchanged: TRUE for AND, FALSE for
    // OR. `seen` tells a result from a start value that nothing has touched.
    bool result = is_and, seen = false;
    std::optional<CalcValue> error;
    auto take = [&](bool b) {
        seen = true;
        // A settled result does not end the walk, since a later error must still win:
        // AND(FALSE,#N/A) is #N/A, not FALSE.
        result = is_and ? result && b : result || b;
    };
    for (uint32_t i = 0; i < c.count() && !error; ++i) {
        Operand o = c.operand(i);
        if (o.is_area) {
            c.each(o.area, [&](uint32_t, uint32_t, const CalcValue& v) {
                // The walk over the cells is not broken off here, so later cells are passed over
                // once an error is held; that keeps the first one.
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
    // Nothing usable was found, for example in a range of texts only; returning the start value
    // would make AND true there.
    if (!seen) return value_of(CalcValue::of_error(calc_error::Value));
    return value_of(CalcValue::of_bool(result));
}

// A branch that was left out gives 0.
Operand branch(const Call& c, uint32_t i) {
    // The operand is returned as it came, so a branch that is a range stays a range.
    Operand o = c.operand(i);
    if (o.missing) return value_of(CalcValue::of_number(0));
    return o;
}

Operand if_(const Call& c) {
    CalcValue cond = to_bool(c.value(0));
    if (cond.is(Kind::Error)) return value_of(cond);
    // An omitted third argument and an empty one differ: IF(FALSE,1) has two arguments and gives
    // FALSE, while IF(FALSE,1,) has three and gets 0 from branch. Only the chosen operand is asked
    // for, so an error in the other does not reach the result.
    if (cond.number != 0 || c.count() == 3) return branch(c, cond.number != 0 ? 1 : 2);
    return value_of(CalcValue::of_bool(false));
}

Operand if_error(const Call& c) {
    CalcValue v = c.value(0);
    if (!v.is(Kind::Error)) return value_of(std::move(v));
    // The second argument is read only once the first has turned out to be an error.
    return branch(c, 1);
}

// One number in, one out; an error goes through.
template <double (*fn)(double)>
Operand of_number(const Call& c) {
    CalcValue v = c.number(0);
    // `fn` sees real numbers only. Being a template argument, it leaves each instance a plain
    // function taking a Call, as the table's `evaluate` pointer requires.
    return value_of(v.is(Kind::Error) ? v : finite_or_num(fn(v.number)));
}

// A function of its own, because std::fabs is overloaded and of_number needs one function from
// double to double.
double abs_of(double x) { return std::fabs(x); }

Operand round(const Call& c) {
    // The number is checked before the digits, so if both are errors the number's error is the
    // result.
    CalcValue v = c.number(0);
    if (v.is(Kind::Error)) return value_of(v);
    CalcValue d = c.number(1);
    if (d.is(Kind::Error)) return value_of(d);
    return value_of(finite_or_num(round_to(v.number, d.number)));
}

Operand not_(const Call& c) {
    // to_bool can return an error, whose `number` must not be read as a truth value; it goes
    // through unchanged.
    CalcValue b = to_bool(c.value(0));
    return value_of(b.is(Kind::Error) ? b : CalcValue::of_bool(b.number == 0));
}


// Toward zero (ROUNDDOWN, TRUNC) or away from it (ROUNDUP), at the decimal digits the number shows.
template <bool away>
double round_by(double x, double digits) {
    // Digits are cut toward zero and held within int's range, as in round_to, so 1.9 digits count
    // as 1.
    int d = int(std::trunc(std::clamp(digits, -400.0, 400.0)));
    if (d > 15) return x;
    double scale = std::pow(10.0, std::abs(d));
    // Scaling noise would shift the result by a whole step: 1.1 * 100 is 110.00000000000001, which
    // ROUNDUP would take to 111, and 4.35 * 100 is 434.99999999999994, which TRUNC would cut to
    // 434. At 15 significant digits they are 110 and 435.
    double scaled = to_significant_digits(d >= 0 ? x * scale : x / scale, 15);
    // std::ceil goes up, which for negative numbers is toward zero, so the sign is taken off
    // first: -1.21 at 1 digit scales to -12.1, becomes -13 and gives -1.3.
    double r = away ? (scaled < 0 ? -std::ceil(-scaled) : std::ceil(scaled)) : std::trunc(scaled);
    return d >= 0 ? r / scale : r * scale;
}

// Evaluates the rounding functions that take a number and its digits. An error in the number wins
// over one in the digits, and `fn` is called only when both are numbers.
template <double (*fn)(double, double)>
Operand of_two_numbers(const Call& c) {
    CalcValue v = c.number(0);
    if (v.is(Kind::Error)) return value_of(v);
    // TRUNC may come with one argument and then cuts to a whole number; the table demands two for
    // ROUNDUP and ROUNDDOWN.
    CalcValue d = c.count() > 1 ? c.number(1) : CalcValue::of_number(0);
    if (d.is(Kind::Error)) return value_of(d);
    return value_of(finite_or_num(fn(v.number, d.number)));
}

// Goes down, not toward zero: INT(-2.5) is -3 where TRUNC(-2.5) is -2.
double int_of(double x) { return std::floor(x); }
double sign_of(double x) { return x > 0 ? 1 : x < 0 ? -1 : 0; }

// The remainder with the divisor's sign; Excel refuses a quotient of 2^27 or more, LibreOffice does not.
Operand mod(const Call& c) {
    CalcValue n = c.number(0);
    if (n.is(Kind::Error)) return value_of(n);
    CalcValue d = c.number(1);
    if (d.is(Kind::Error)) return value_of(d);
    // Must come before the division, whose quotient would otherwise be infinite or not a number.
    if (d.number == 0) return value_of(CalcValue::of_error(calc_error::Div0));
    const double q = n.number / d.number;
    // Written as a negated "less than" so that a quotient that is not a number is turned away too,
    // along with an infinite one.
    if (!(std::fabs(q) < 134217728.0)) throw Unknown{};
    // Flooring gives the remainder the divisor's sign: MOD(-7,3) has the quotient -2.33, floored
    // to -3, and -7 + 9 is 2. Rounding the quotient first matters for 0.3 / 0.1, which is
    // 2.9999999999999996 in doubles: floored as it is, it would count one divisor too few.
    return value_of(finite_or_num(n.number - d.number * std::floor(to_significant_digits(q, 15))));
}

// N: a number as it is, a truth value as 1 or 0, anything else 0, an error as it is.
Operand n_of(const Call& c) {
    Operand o = c.operand(0);
    // The operand is looked at before its value is asked for, because value(0) alone would not
    // show that a wider range was given.
    if (o.is_area && !o.area.single_cell()) throw Unknown{};
    CalcValue v = c.value(0);
    if (v.is(Kind::Error) || v.is(Kind::Number)) return value_of(v);
    // A truth value keeps its 1 or 0 in `number`, so only its kind changes here.
    return value_of(CalcValue::of_number(v.is(Kind::Bool) ? v.number : 0));
}

// The IS functions: what the value is; ISBLANK only an empty cell.
template <bool (*test)(const CalcValue&)>
Operand is(const Call& c) {
    // Unlike the other evaluations of one value, this has no early return for errors: an error is
    // a value to be tested, so ISNUMBER(#N/A) is FALSE.
    return value_of(CalcValue::of_bool(test(c.value(0))));
}
bool is_number(const CalcValue& v) { return v.is(Kind::Number); }
bool is_text(const CalcValue& v) { return v.is(Kind::Text); }
// An empty text has the kind Text, so a cell whose formula gives "" is not blank.
bool is_blank(const CalcValue& v) { return v.is(Kind::Empty); }
bool is_error(const CalcValue& v) { return v.is(Kind::Error); }
// The error code is read only after the kind is known to be Error; ISERROR accepts #N/A as well.
bool is_na(const CalcValue& v) { return v.is(Kind::Error) && v.error == calc_error::NA; }

// Also the largest value that the uint8_t fields min_args and max_args can hold.
constexpr uint8_t kMany = 255;  // arguments Excel allows at most

// The order of entries does not matter to by_id, which places them by number, so a number must not
// occur twice here. An entry with an `xlfn` name can also be found through function_named. Lambdas
// may stand as evaluations only while they capture nothing, since `evaluate` is a plain function
// pointer.
constexpr FunctionInfo kFunctions[] = {
    {0, {}, "COUNT", 1, kMany, Takes::Ranges, [](const Call& c) { return count_of(c, false); }},
    {1, {}, "IF", 2, 3, Takes::Branches, if_},
    {2, {}, "ISNA", 1, 1, Takes::Values, is<is_na>},
    {3, {}, "ISERROR", 1, 1, Takes::Values, is<is_error>},
    {4, {}, "SUM", 1, kMany, Takes::Ranges, sum},
    {5, {}, "AVERAGE", 1, kMany, Takes::Ranges, average},
    {6, {}, "MIN", 1, kMany, Takes::Ranges, min},
    {7, {}, "MAX", 1, kMany, Takes::Ranges, max},
    {24, {}, "ABS", 1, 1, Takes::Values, of_number<abs_of>},
    {25, {}, "INT", 1, 1, Takes::Values, of_number<int_of>},
    {26, {}, "SIGN", 1, 1, Takes::Values, of_number<sign_of>},
    {27, {}, "ROUND", 2, 2, Takes::Values, round},
    {28, {}, "LOOKUP", 2, 3, Takes::Ranges, lookup},
    {29, {}, "INDEX", 2, 4, Takes::Ranges, index},
    {31, {}, "MID", 3, 3, Takes::Values, mid},
    {32, {}, "LEN", 1, 1, Takes::Values, len},
    {33, {}, "VALUE", 1, 1, Takes::Values, value},
    {36, {}, "AND", 1, kMany, Takes::Ranges, [](const Call& c) { return logical(c, true); }},
    {37, {}, "OR", 1, kMany, Takes::Ranges, [](const Call& c) { return logical(c, false); }},
    {38, {}, "NOT", 1, 1, Takes::Values, not_},
    {39, {}, "MOD", 2, 2, Takes::Values, mod},
    {64, {}, "MATCH", 2, 3, Takes::Ranges, match},
    {65, {}, "DATE", 3, 3, Takes::Values, date},
    {67, {}, "DAY", 1, 1, Takes::Values, day},
    {68, {}, "MONTH", 1, 1, Takes::Values, month},
    {69, {}, "YEAR", 1, 1, Takes::Values, year},
    {71, {}, "HOUR", 1, 1, Takes::Values, hour},
    {72, {}, "MINUTE", 1, 1, Takes::Values, minute},
    {73, {}, "SECOND", 1, 1, Takes::Values, second},
    {101, {}, "HLOOKUP", 3, 4, Takes::Ranges, hlookup},
    {102, {}, "VLOOKUP", 3, 4, Takes::Ranges, vlookup},
    {112, {}, "LOWER", 1, 1, Takes::Values, lower},
    {113, {}, "UPPER", 1, 1, Takes::Values, upper},
    {115, {}, "LEFT", 1, 2, Takes::Values, left},
    {116, {}, "RIGHT", 1, 2, Takes::Values, right},
    {117, {}, "EXACT", 2, 2, Takes::Values, exact},
    {118, {}, "TRIM", 1, 1, Takes::Values, trim},
    {127, {}, "ISTEXT", 1, 1, Takes::Values, is<is_text>},
    {128, {}, "ISNUMBER", 1, 1, Takes::Values, is<is_number>},
    {129, {}, "ISBLANK", 1, 1, Takes::Values, is<is_blank>},
    {131, {}, "N", 1, 1, Takes::Ranges, n_of},
    {169, {}, "COUNTA", 1, kMany, Takes::Ranges, [](const Call& c) { return count_of(c, true); }},
    {197, {}, "TRUNC", 1, 2, Takes::Values, of_two_numbers<round_by<false>>},
    {212, {}, "ROUNDUP", 2, 2, Takes::Values, of_two_numbers<round_by<true>>},
    {213, {}, "ROUNDDOWN", 2, 2, Takes::Values, of_two_numbers<round_by<false>>},
    {228, {}, "SUMPRODUCT", 1, kMany, Takes::Arrays, sum_product},
    {336, {}, "CONCATENATE", 1, kMany, Takes::Values, concatenate},
    {ftab::Subtotal, {}, "SUBTOTAL", 2, kMany, Takes::Ranges, subtotal},
    {ftab::SumIf, {}, "SUMIF", 2, 3, Takes::CriteriaShapedRange, sum_if},
    {346, {}, "COUNTIF", 2, 2, Takes::Criteria, count_if},
    {347, {}, "COUNTBLANK", 1, 1, Takes::Ranges, count_blank},
    {480, u"IFERROR", "IFERROR", 2, 2, Takes::Branches, if_error},
    {481, u"COUNTIFS", "COUNTIFS", 2, 254, Takes::Criteria, count_ifs},
    {482, u"SUMIFS", "SUMIFS", 3, 255, Takes::Criteria, sum_ifs},
    {483, u"AVERAGEIF", "AVERAGEIF", 2, 3, Takes::CriteriaShapedRange, average_if},
    {484, u"AVERAGEIFS", "AVERAGEIFS", 3, 255, Takes::Criteria, average_ifs},
};

// Functions not computed, by name for the count of the formulas that keep their cache: the
// volatile ones, which spreadsheet programs compute on load, and others traders use.
constexpr FunctionInfo kNotComputed[] = {
    {8, {}, "ROW", 0, 1, Takes::Ranges, nullptr},         {9, {}, "COLUMN", 0, 1, Takes::Ranges, nullptr},
    {10, {}, "NA", 0, 0, Takes::Values, nullptr},         {12, {}, "STDEV", 1, kMany, Takes::Ranges, nullptr},
    {30, {}, "REPT", 2, 2, Takes::Values, nullptr},       {46, {}, "VAR", 1, kMany, Takes::Ranges, nullptr},
    {48, {}, "TEXT", 2, 2, Takes::Values, nullptr},       {63, {}, "RAND", 0, 0, Takes::Values, nullptr},
    {66, {}, "TIME", 3, 3, Takes::Values, nullptr},       {70, {}, "WEEKDAY", 1, 2, Takes::Values, nullptr},
    {74, {}, "NOW", 0, 0, Takes::Values, nullptr},        {76, {}, "ROWS", 1, 1, Takes::Ranges, nullptr},
    {77, {}, "COLUMNS", 1, 1, Takes::Ranges, nullptr},    {78, {}, "OFFSET", 3, 5, Takes::Ranges, nullptr},
    {82, {}, "SEARCH", 2, 3, Takes::Values, nullptr},     {100, {}, "CHOOSE", 2, kMany, Takes::Branches, nullptr},
    {119, {}, "REPLACE", 4, 4, Takes::Values, nullptr},   {120, {}, "SUBSTITUTE", 3, 4, Takes::Values, nullptr},
    {124, {}, "FIND", 2, 3, Takes::Values, nullptr},      {125, {}, "CELL", 1, 2, Takes::Ranges, nullptr},
    {140, {}, "DATEVALUE", 1, 1, Takes::Values, nullptr}, {141, {}, "TIMEVALUE", 1, 1, Takes::Values, nullptr},
    {148, {}, "INDIRECT", 1, 2, Takes::Values, nullptr},  {183, {}, "PRODUCT", 1, kMany, Takes::Ranges, nullptr},
    {216, {}, "RANK", 2, 3, Takes::Ranges, nullptr},      {221, {}, "TODAY", 0, 0, Takes::Values, nullptr},
    {227, {}, "MEDIAN", 1, kMany, Takes::Ranges, nullptr}, {325, {}, "LARGE", 2, 2, Takes::Ranges, nullptr},
    {326, {}, "SMALL", 2, 2, Takes::Ranges, nullptr},
};

// by_id writes to t[f.id] without a bounds check, so this must grow before an entry numbered 512
// or more is added; the highest now is 484.
constexpr uint16_t kIds = 512;  // above every number of the table

// Built on the first call and kept, so a look-up by number costs one array access. Numbers without
// an entry stay nullptr, and the pointers remain valid because both tables are static.
const std::array<const FunctionInfo*, kIds>& by_id() {
    static const std::array<const FunctionInfo*, kIds> table = [] {
        std::array<const FunctionInfo*, kIds> t{};
        // The functions not computed go in first, so if a number stood in both tables the entry
        // with an evaluation would replace the other.
        for (const FunctionInfo& f : kNotComputed) t[f.id] = &f;
        for (const FunctionInfo& f : kFunctions) t[f.id] = &f;
        return t;
    }();
    return table;
}

} // namespace

// The number is checked against the table's size, since a uint16_t can reach 65535.
// ftab::UserDefined has no entry and gives nullptr.
const FunctionInfo* function_info(uint16_t id) { return id < kIds ? by_id()[id] : nullptr; }

// Walks the computed functions only, so what it returns has an evaluation. Entries with an empty
// `xlfn` are skipped before the comparison; otherwise an empty name could match the first of them,
// COUNT.
const FunctionInfo* function_named(std::u16string_view name) {
    for (const FunctionInfo& f : kFunctions)
        if (!f.xlfn.empty() && same_text(name, f.xlfn)) return &f;
    return nullptr;
}

} // namespace xls
