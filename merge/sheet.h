#pragma once
// The worksheet operations the merge needs, counted as the engine counts (row and column from 0).
// The engine serves them (merge/spreadsheet.h); tests serve them from memory.

#include "merge/cell_address.h"
#include "xls/base/cell_value.h"

#include <cstdint>
#include <string_view>
#include <vector>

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
    // For each row from `first_row` to `last_row` (counted from 1) that holds a value at or right
    // of `column` (counted from 0): the first such cell, in row order. Empty cells do not count.
    virtual std::vector<CellAddress> cells_from_column(uint32_t column, uint32_t first_row, uint32_t last_row) = 0;

    // A number or a text; any other kind is Error(InvalidArgument).
    void write(CellAddress at, const CellValue& value);
};

} // namespace merge
