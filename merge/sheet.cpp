#include "merge/sheet.h"

#include "xls/base/error.h"

#include <string>

namespace merge {

void Sheet::write(std::string_view address, const CellValue& value) {
    switch (value.kind) {
    case CellValue::Kind::Number: write_number(address, value.number); return;
    case CellValue::Kind::Text: write_text(address, value.text); return;
    case CellValue::Kind::Empty:
    case CellValue::Kind::Other: break;
    }
    throw xls::Error(xls::ErrorKind::InvalidArgument,
                     "只能向 " + std::string(address) + " 写入数字或文本");
}

} // namespace merge
