#pragma once
// The stream behind an open workbook, for the engine's own tools and tests.

#include "xls/book/workbook.h"
#include "xls/stream/workbook_stream.h"

namespace xls {

WorkbookStream& workbook_stream(Workbook& workbook);
const WorkbookStream& workbook_stream(const Workbook& workbook);

} // namespace xls
