#pragma once
// Checks of a Workbook stream against the structure Excel relies on when it reads a file: sheet
// positions, substream ends, the cell table's INDEX/DBCELL/DIMENSIONS, SST counts and EXTSST, the
// order of ROW blocks and cells. For the developer tool and for tests of what the engine writes.

#include "xls/stream/workbook_stream.h"

#include <string>
#include <vector>

namespace xls {

// Every problem found, one line each, naming the sheet and the stream offset; empty when none.
// A stream that cannot be parsed at all gives that one error.
std::vector<std::string> check_workbook_stream(const WorkbookStream& stream);

}  // namespace xls
