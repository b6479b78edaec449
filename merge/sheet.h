#pragma once
// The worksheet operations the merge needs, addressed as a spreadsheet application addresses them.
// The engine serves them (merge/spreadsheet.h); tests serve them from memory.

#include "xls/base/cell_value.h"

#include <cstdint>
#include <string_view>

namespace merge {

using CellValue = xls::CellValue;

class Sheet {
public:
    virtual ~Sheet() = default;

    // Whole columns, "C:C".
    virtual void hide_columns(std::string_view address) = 0;
    // The last row of the used range, counted from 1; 1 for a sheet without cells.
    virtual uint32_t last_used_row() = 0;
    // "g11": the cell's value now, every earlier write and deletion included.
    virtual CellValue read(std::string_view address) = 0;
    virtual void write_number(std::string_view address, double value) = 0;
    virtual void write_text(std::string_view address, std::string_view utf8) = 0;
    // The whole row of the addressed cell; the rows below move up one.
    virtual void delete_entire_row(std::string_view address) = 0;

    // A number or a text; any other kind is Error(InvalidArgument).
    void write(std::string_view address, const CellValue& value);
};

} // namespace merge
