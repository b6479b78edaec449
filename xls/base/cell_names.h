#pragma once
// How a person writes a cell: column letters and a row number from 1, BIFF8's A1 to IV65536.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xls {

struct CellPosition {
    uint32_t row = 0;  // zero-based
    uint32_t column = 0;
    bool operator==(const CellPosition&) const = default;
};

// "A".."Z", "AA".. for a zero-based column.
std::string column_letters(uint32_t column);
// "C12" for zero-based row 11, column 2.
std::string cell_name(uint32_t row, uint32_t column);

// "C" or "iv" (either case) as a zero-based column; none for anything else or a column past IV.
std::optional<uint32_t> column_of_letters(std::string_view letters);
// "C12" or "c12": letters A to IV, then a row 1 to 65536 without a leading zero; none otherwise.
std::optional<CellPosition> parse_cell_name(std::string_view name);

}  // namespace xls
