#pragma once
// Cached formula results after an edit. A reader that does not calculate (xlrd, preview panes)
// shows what a FORMULA record caches; after rows moved or cells changed those values are stale.
// Every formula that the evaluator can compute from inputs it can know gets its result written
// back; the others, and formulas in a circle, keep what they had. The marks that make spreadsheet
// programs calculate on load stay as they are.

#include "xls/base/byte_writer.h"

namespace xls {

// `stream`: a Workbook stream this engine has just written. The values inside FORMULA records
// change, and the STRING records (with their CONTINUE records) after those whose result is text
// are put in, taken out or written again, the stream's positions following them. A stream that
// cannot be read is left as it is.
void refresh_cached_results(Bytes& stream);

} // namespace xls
