#pragma once
// The worksheet operations the merge needs, counted as the engine counts (row and column from 0).
// The engine serves them (merge/spreadsheet.h); tests serve them from memory.

#include "merge/cell_address.h"
#include "xls/base/cell_value.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace merge {

using CellValue = xls::CellValue;

class Sheet {
public:
    virtual ~Sheet() = default;

    // Whole columns, "C:C".
    virtual void hide_columns(std::string_view address) = 0;
    // The row number of the used range's last row, counted from 1 as the user sees it; 1 for a
    // sheet without cells (the engine's Worksheet::last_used_row counts from 0, and may be none).
    virtual uint32_t last_used_row_number() = 0;
    // The cell's value now, every earlier write and deletion included.
    virtual CellValue read(CellAddress at) = 0;
    virtual void write_number(CellAddress at, double value) = 0;
    virtual void write_text(CellAddress at, std::string_view utf8) = 0;
    // The whole row of the cell; the rows below move up one.
    virtual void delete_entire_row(CellAddress at) = 0;
    // Every cell of row `first_row` (counted from 1) and below as the sheet holds it now, in row
    // and column order; cells without a value may be left out.
    virtual void for_each_cell_from(uint32_t first_row, const std::function<void(CellAddress, const CellValue&)>& fn) = 0;

    // A number or a text; any other kind is Error(InvalidArgument).
    void write(CellAddress at, const CellValue& value);
};

} // namespace merge
