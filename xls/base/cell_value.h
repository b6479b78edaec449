#pragma once

#include <cstdint>
#include <string>

namespace xls {

constexpr uint32_t kMaxRows = 65536;  // BIFF8: rows 0..65535
constexpr uint32_t kMaxColumns = 256; // BIFF8: columns A..IV

// A cell in one number that sorts by row, then column: the column takes the low byte.
constexpr uint32_t key_of(uint32_t row, uint32_t col) { return row << 8 | col; }
constexpr uint32_t row_of_key(uint32_t key) { return key >> 8; }
constexpr uint32_t column_of_key(uint32_t key) { return key & 0xFF; }

// What a read of one cell gives. A formula cell reads as its cached result.
struct CellValue {
    enum class Kind : uint8_t { Empty, Number, Text, Other };
    Kind kind = Kind::Empty;
    double number = 0;  // Number
    std::string text;   // Text (UTF-8); Other: its display form, "TRUE", "FALSE", "#N/A", ...

    static CellValue empty() { return {}; }
    static CellValue of_number(double v) { return {Kind::Number, v, {}}; }
    static CellValue of_text(std::string t) { return {Kind::Text, 0, std::move(t)}; }
    static CellValue of_other(std::string t) { return {Kind::Other, 0, std::move(t)}; }
};

} // namespace xls
