#pragma once
// Cached formula results after an edit. A reader that does not calculate (xlrd, preview panes)
// shows what a FORMULA record caches; after rows moved or cells changed those values are stale.
// Every formula that the evaluator can compute from inputs it can know gets its result written
// back; the others, and formulas in a circle, keep what they had. The marks that make spreadsheet
// programs calculate on load stay as they are.

#include "xls/base/byte_writer.h"

namespace xls {

// `stream`: a Workbook stream this engine has just written. Only the values inside FORMULA and
// STRING records change, never a record's size; a result that would need another size (a text
// where a number was) is left alone. A stream that cannot be read is left as it is.
void refresh_cached_results(Bytes& stream);

} // namespace xls
