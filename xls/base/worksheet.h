#pragma once
// A worksheet as the workbook hands it out: what the sheet model implements and the
// spreadsheet operations use.

#include "xls/base/cell_value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace xls {

// One worksheet of a Workbook; lives as long as the workbook. Rows and columns count from 0.
// Arguments out of range (row >= kMaxRows, column >= kMaxColumns) throw Error(InvalidArgument).
class Worksheet {
public:
    virtual ~Worksheet() = default;

    virtual const std::string& name() const = 0;

    virtual CellValue cell(uint32_t row, uint32_t column) const = 0;
    // Whether the cell holds a formula, whose value is its cached result (computed again on save
    // after an edit).
    virtual bool holds_formula(uint32_t row, uint32_t column) const = 0;
    // The last row holding any cell record (a formatted blank included); nullopt for no cells.
    virtual std::optional<uint32_t> last_used_row() const = 0;
    // Every cell record in row and column order, blanks included (as Empty).
    virtual void for_each_cell(const std::function<void(uint32_t row, uint32_t column, const CellValue&)>& fn) const = 0;

    // The cell keeps its format; a formula there becomes the constant.
    virtual void set_number(uint32_t row, uint32_t column, double value) = 0;
    virtual void set_text(uint32_t row, uint32_t column, std::string_view utf8) = 0;

    virtual void hide_column(uint32_t column) = 0;
    virtual bool column_hidden(uint32_t column) const = 0;

    // Removes the row; everything below moves up one row. Throws Error(Unsupported) when the sheet
    // holds a row-anchored structure that could not be kept consistent (the workbook is unchanged).
    virtual void delete_row(uint32_t row) = 0;
};

} // namespace xls
