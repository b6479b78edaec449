#pragma once
// What the merge does with cell values: compare D and G, test J for an opening trade, test L for
// emptiness, and add H, K and L (and under headings turnover and premium).

#include "xls/base/cell_value.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace merge {

using CellValue = xls::CellValue;

// Same kind and same content: numbers by value, texts character for character (no trimming, no
// case folding); two empty values are equal.
bool cells_equal(const CellValue& a, const CellValue& b);

// The text "开", spaces around it aside (statements write " 平" and "开"), marks an opening trade.
bool is_open_mark(const CellValue& value);
// The same, "开仓" included: for the columns a heading named 开/平, whose back offices write both.
bool is_open_mark_or_word(const CellValue& value);

// What a user sees as nothing: an empty cell, or a text of spaces only or of no characters (a
// formula showing "", a template row's cell left with a space).
bool shows_nothing(const CellValue& value);

// Equality of texts once spaces around them are dropped; other values as cells_equal.
bool cells_equal_trimmed(const CellValue& a, const CellValue& b);

// The spaces around a text dropped: ASCII blanks and line breaks, the no-break and the ideographic
// space, and the zero-width characters that pasting leaves behind.
std::string_view trim_spaces(std::string_view text);
// The length of the space that `text` begins with, or 0.
size_t leading_space_length(std::string_view text);

// What a cell holds, for messages: "空单元格", "数字 1.5", "文本“abc”".
std::string describe_value(const CellValue& value);

// Only the empty kind; a zero or a text of no characters is not empty.
bool is_empty(const CellValue& value);

// A text that reads as a number the way a spreadsheet program reads a typed one: digits with
// optional thousands commas ("1,234"), optional point and fraction ("5." and ".5" too), one sign
// (+, -, the minus sign U+2212) or brackets for a negative ("(350.00)"), one currency sign (￥ ¥ $),
// full-width digits, point, comma, signs and brackets, spaces around. No exponent, no percent.
std::optional<double> number_in_text(std::string_view text);

// The number a summed cell stands for: a number, or a text that reads as one.
std::optional<double> cell_number(const CellValue& value);

// `earlier` followed by `later`, each a number or a text that reads as one: their sum, a number.
// Two texts are never joined (1 and 2 lots are 3, not 12). Any other pair (an empty value, a text
// that is no number) throws Error(Merge) naming the cells by the labels given ("H12", "H13") and
// what they hold.
CellValue cell_sum(const CellValue& earlier, std::string_view earlier_label,
                   const CellValue& later, std::string_view later_label);
// The same sum, or nullopt where cell_sum throws: for a caller that names the cells only then.
std::optional<CellValue> try_cell_sum(const CellValue& earlier, const CellValue& later);

// The same where an empty value adds nothing (a fill without turnover or premium): nullopt when
// both are empty.
std::optional<CellValue> cell_sum_skipping_empty(const CellValue& earlier, std::string_view earlier_label,
                                                 const CellValue& later, std::string_view later_label);

} // namespace merge
