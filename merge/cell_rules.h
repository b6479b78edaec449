#pragma once
// What the merge does with cell values: compare D and G, test J for an opening trade, test L for
// emptiness, and add H, K and L.

#include "xls/base/cell_value.h"

#include <cstddef>
#include <optional>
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

// Only the empty kind; a zero or a text of no characters is not empty.
bool is_empty(const CellValue& value);

// A text that reads as a decimal number: optional sign, digits with optional thousands commas
// ("1,234"), optional point and fraction ("5." and ".5" too), surrounding spaces ignored.
std::optional<double> number_in_text(std::string_view text);

// The number a summed cell stands for: a number, or a text that reads as one.
std::optional<double> cell_number(const CellValue& value);

// `earlier` followed by `later`: numbers, and texts that read as numbers, give their sum as a
// number; other texts are joined. An empty value, or a number beside a text that is not one,
// throws Error(Merge) naming both cells by the labels given ("H12", "H13") and the cause.
CellValue cell_sum(const CellValue& earlier, std::string_view earlier_label,
                   const CellValue& later, std::string_view later_label);
// The same sum, or nullopt where cell_sum throws: for a caller that names the cells only then.
std::optional<CellValue> try_cell_sum(const CellValue& earlier, const CellValue& later);

} // namespace merge
