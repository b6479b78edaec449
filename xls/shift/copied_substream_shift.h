#pragma once
// What the globals and the sheets nobody edited say about the rows of an edited sheet: defined
// names and formulas that reach it through 3D references follow its deleted rows.

#include "xls/shift/rewriters.h"

#include <span>
#include <string>

namespace xls {

// Rewrites, in place, every formula of a copied substream (cells, arrays, shared formulas, chart
// links, the linked cells and list ranges of form controls) that names the edited sheet through a 3D reference; `ctx` is the deletion seen from
// elsewhere. Throws Error(Unsupported) naming `sheet_name` when a formula there cannot be kept
// right without changing its record's size, since a copied sheet keeps every position.
void shift_references_in_place(std::span<uint8_t> substream, const RowShiftContext& ctx, const std::string& sheet_name);

}  // namespace xls
