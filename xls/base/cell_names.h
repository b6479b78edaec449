#pragma once
// How a person writes a cell: column letters and a row number from 1.

#include <cstdint>
#include <string>

namespace xls {

// "A".."Z", "AA".. for a zero-based column.
std::string column_letters(uint32_t column);
// "C12" for zero-based row 11, column 2.
std::string cell_name(uint32_t row, uint32_t column);

}  // namespace xls
