#pragma once
// Text in formulas as Excel treats it: numbers to and from text, comparisons without regard to
// case, the wildcards of criteria.

#include "xls/calc/calc_value.h"

#include <optional>
#include <string>
#include <string_view>

namespace xls {

// A number written plainly ("12", "-3.5", " 1e3 "); nullopt for anything else.
std::optional<double> text_to_number(std::u16string_view text);
// "TRUE" or "FALSE" in any case.
std::optional<bool> text_to_bool(std::u16string_view text);
// As "&" joins it: up to 15 significant digits, TRUE/FALSE, nothing for an empty cell.
std::u16string to_text(const CalcValue& v);
// <0, 0, >0; letters compared without regard to case.
int compare_text(std::u16string_view a, std::u16string_view b);
// `pattern` with * (any run), ? (any one character) and ~ (the next character as it is), against
// all of `text`, without regard to case.
bool wildcard_match(std::u16string_view pattern, std::u16string_view text);
// `v` rounded to `digits` significant decimal digits.
double to_significant_digits(double v, int digits);

} // namespace xls
