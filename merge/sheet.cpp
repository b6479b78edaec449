/*
 * Picks the concrete sheet's number or text writer by the value's kind, and refuses the other
 * kinds before anything is written.
 */
#include "merge/sheet.h"

#include "merge/error.h"

#include <string>

namespace merge {

void Sheet::write(CellAddress at, const CellValue& value) {
    switch (value.kind) {
    case CellValue::Kind::Number: write_number(at, value.number); return;
    case CellValue::Kind::Text: write_text(at, value.text); return;
    case CellValue::Kind::Empty:
    case CellValue::Kind::Other: break;
    }
    throw Error(ErrorKind::InvalidArgument, "只能向 " + to_a1(at) + " 写入数字或文本");
}

} // namespace merge
