#pragma once
// Text in formulas as Excel treats it: numbers to and from text, comparisons without regard to
// case, the wildcards of criteria.

#include "xls/calc/calc_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xls {

// What a text reads as where a number is wanted. Unsure: Excel may read it as a number by rules
// that hang on its locale (other date orders, month names, currencies), so it cannot be known.
struct TextNumber {
    enum class Kind : uint8_t { Number, NotNumber, Unsure } kind = Kind::NotNumber;
    double value = 0;
};
// "12", " -3.5 ", "1e3", "1,000", "50%", "$5", "(5)", "2015-12-01", "21:00:01" and the like, as
// Excel reads them; dates count in the 1900 system, in the 1904 system they are Unsure.
TextNumber text_to_number(std::u16string_view text, bool date_1904 = false);
// "TRUE" or "FALSE" in any case.
std::optional<bool> text_to_bool(std::u16string_view text);
// As "&" joins it: up to 15 significant digits, TRUE/FALSE, nothing for an empty cell.
std::u16string to_text(const CalcValue& v);
// Equal without regard to case, in Latin, Greek, Cyrillic and full-width letters alike.
bool same_text(std::u16string_view a, std::u16string_view b);
// Equality as Excel's "=" sees it: without regard to case; nullopt where the texts differ only in
// the width of their characters (full-width "Ａ" and "A"), which Excel in some locales ignores.
std::optional<bool> equal_text(std::u16string_view a, std::u16string_view b);
// <0, 0, >0 in Excel's order (punctuation before digits before letters, case aside); nullopt
// where that order hangs on the locale's collation (accents, CJK, hyphens and apostrophes, which
// it skips, two different punctuation marks).
std::optional<int> order_text(std::u16string_view a, std::u16string_view b);
// `pattern` with * (any run), ? (any one character) and ~ (the next character as it is), against
// all of `text`, without regard to case. Each step of the match costs one of `steps`; nullopt
// when they run out, or when the outcome hangs on the width of characters as equal_text's does.
std::optional<bool> wildcard_match(std::u16string_view pattern, std::u16string_view text, uint64_t& steps);
// `v` rounded to `digits` significant decimal digits.
double to_significant_digits(double v, int digits);

} // namespace xls
