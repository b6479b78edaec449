#pragma once

#include <cstdint>
#include <string>

namespace xls {

constexpr uint32_t kMaxRows = 65536;  // BIFF8: rows 0..65535
constexpr uint32_t kMaxColumns = 256; // BIFF8: columns A..IV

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
