#pragma once
// A sheet the save copies, as it reads once the edits are made: formulas that reach the edited
// sheets through 3D references follow their deleted rows, and the formulas take their new caches
// (STRING records put in, taken out or replaced; INDEX and DBCELL following them). Made before the
// save writes, for the stream to copy in place of the substream read.

#include "xls/base/byte_writer.h"
#include "xls/sheet/sheet_model.h"
#include "xls/shift/rewriters.h"

#include <optional>
#include <span>
#include <string>

namespace xls {

// The substream of sheet `name` (its BOF at stream position `bof`) as it now reads; nullopt when
// it stays as it is. `kept`: the formulas whose new cache could not go in, since the row blocks'
// positions could not follow a longer STRING, and which keep their old one. Throws
// Error(Unsupported) when a formula cannot follow the deleted rows without changing size.
std::optional<Bytes> copied_sheet_now(std::span<const uint8_t> substream, uint32_t bof, const std::string& name,
                                      std::span<const RowShiftContext> elsewhere, const FormulaCaches* caches, size_t& kept);

} // namespace xls
