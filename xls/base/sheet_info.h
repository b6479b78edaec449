#pragma once
// What the workbook's sheet list (BOUNDSHEET8) says of each sheet.

#include <cstdint>
#include <string>

namespace xls {

enum class SheetKind : uint8_t { Worksheet, Chart, Macro, Dialog, VisualBasic, Other };

struct SheetInfo {
    std::string name;     // UTF-8
    SheetKind kind = SheetKind::Worksheet;
    uint8_t visibility = 0;  // 0 visible, 1 hidden, 2 very hidden
};

} // namespace xls
