#pragma once
// Pieces the record rewriters of rewriters.h share: cell ranges and formulas embedded in payloads.

#include "xls/base/byte_reader.h"
#include "xls/base/cell_names.h"
#include "xls/shift/rewriters.h"

#include <string>
#include <vector>

namespace xls {

struct CellRange {
    uint32_t first_row = 0, last_row = 0;
    uint16_t first_col = 0, last_col = 0;
};

// Ranges moved and shrunk; those that lost every row are left out.
std::vector<CellRange> shift_ranges(const std::vector<CellRange>& ranges, const RowMap& rows);

// Ref8U (rows and columns 2 bytes each) and RefU (columns 1 byte each).
CellRange read_ref8(ByteReader& r);
void put_ref8(Bytes& out, const CellRange& range);
CellRange read_refu(ByteReader& r);
void put_refu(Bytes& out, const CellRange& range);

// A count (2 bytes) and that many Ref8U.
std::vector<CellRange> read_ref8_list(ByteReader& r);
void put_ref8_list(Bytes& out, const std::vector<CellRange>& ranges);

// The smallest range holding all of `ranges` (not empty).
CellRange bounding_range(const std::vector<CellRange>& ranges);

// The site of a formula that stands at `old_row` of the substream at hand. A formula of the edited
// sheet on a deleted row has no site: the caller drops it before asking (Error(Internal) otherwise).
FormulaSite site_at(uint32_t old_row, FormulaForm form, const RowShiftContext& ctx);

// Rewrites in `payload` the formula whose rgce starts at `rgce_at` (cce bytes) and whose extra
// data runs from there up to `extra_end`. Returns whether anything changed.
bool shift_formula_in(Bytes& payload, size_t rgce_at, size_t cce, size_t extra_end, FormulaSite site,
                      const RowShiftContext& ctx);

} // namespace xls
