/*
 * Converts between zero-based cell positions and names such as C12. Parsing splits a name into
 * leading letters and the digits after them, and gives no value for anything outside the sheet's
 * limits; formatting checks no limits.
 */
#include "xls/base/cell_names.h"

#include "xls/base/cell_value.h"

namespace xls {
namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string column_letters(uint32_t column) {
    std::string letters;
    // Letters have no zero digit, hence c - 1: column 27 starts at c = 28, giving B, then c = 1,
    // giving A, so AB.
    for (uint64_t c = uint64_t(column) + 1; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), char('A' + (c - 1) % 26));
    return letters;
}

std::string cell_name(uint32_t row, uint32_t column) {
    return column_letters(column) + std::to_string(uint64_t(row) + 1);
}

std::optional<uint32_t> column_of_letters(std::string_view letters) {
    // Three letters are past IV in any case.
    if (letters.empty() || letters.size() > 2) return std::nullopt;
    uint32_t column = 0;  // one-based while accumulating
    for (const char c : letters) {
        if (!is_letter(c)) return std::nullopt;
        // Clearing 0x20 folds lower case to upper; "iv" gives 9, then 9 * 26 + 22 = 256, the last
        // column.
        column = column * 26 + uint32_t((c & ~0x20) - 'A' + 1);
    }
    if (column > kMaxColumns) return std::nullopt;
    return column - 1;
}

std::optional<CellPosition> parse_cell_name(std::string_view name) {
    size_t letters = 0;
    while (letters < name.size() && is_letter(name[letters])) ++letters;
    const std::optional<uint32_t> column = column_of_letters(name.substr(0, letters));
    const std::string_view digits = name.substr(letters);
    // At most five digits without a leading zero, then 1..65536.
    if (!column || digits.empty() || digits.size() > 5 || digits[0] == '0') return std::nullopt;
    // Five digits reach at most 99999, so this cannot overflow.
    uint32_t row = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        row = row * 10 + uint32_t(c - '0');
    }
    if (row > kMaxRows) return std::nullopt;
    return CellPosition{row - 1, *column};
}

}  // namespace xls
