#pragma once
// A criterion of SUMIF, COUNTIF and their kin as Excel reads it from a text, a number or a truth
// value, and whether a cell's value meets it.

#include "xls/calc/calc_value.h"

#include <cstdint>

namespace xls {

class Call;

// "" takes empty cells and empty texts, "=" empty cells alone, "<>" everything not empty; "<>x"
// everything but x, errors and empty cells included; a bare "<" or ">" compares texts with the
// empty text. Texts match with the wildcards * ? ~ and without regard to case.
struct Criterion {
    enum Op { Eq, Ne, Lt, Le, Gt, Ge } op = Eq;
    CalcValue operand;  // Empty: "", "=" and "<>"
    bool bare = false;  // "" without an operator

    // Throws Unknown where a reading hangs on the locale (an empty criterion, text that may be a
    // number). An error is no criterion: the caller gives it as the result.
    static Criterion of(const CalcValue& v, bool date_1904);
    // `steps`: what wildcard matching may still take. Throws Unknown where the locale decides.
    bool matches(const CalcValue& v, bool date_1904, uint64_t& steps) const;
    // The same, its wildcard steps taken from the work the whole computation may do.
    bool matches(const CalcValue& v, const Call& call) const;
};

} // namespace xls
