#include "merge/cell_address.h"

#include "merge/error.h"
#include "xls/base/cell_names.h"
#include "xls/base/cell_value.h"

namespace merge {
namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr uint32_t kNoColumn = UINT32_MAX;

// Consumes the column letters at the front of `text`; kNoColumn when there are none or they name
// a column beyond IV.
uint32_t take_column(std::string_view& text) {
    uint32_t column = 0;  // one-based while accumulating
    size_t n = 0;
    while (n < text.size() && is_letter(text[n])) {
        if (n == 2) return kNoColumn;  // three letters are past IV in any case
        const char upper = char(text[n] & ~0x20);
        column = column * 26 + uint32_t(upper - 'A' + 1);
        ++n;
    }
    if (n == 0 || column > xls::kMaxColumns) return kNoColumn;
    text.remove_prefix(n);
    return column - 1;
}

[[noreturn]] void bad_address(const char* what, std::string_view address, const char* why) {
    throw Error(ErrorKind::InvalidArgument, std::string(what) + " “" + std::string(address) + "” 无效：" + why);
}

} // namespace

CellAddress parse_cell_address(std::string_view a1) {
    std::string_view rest = a1;
    const uint32_t column = take_column(rest);
    if (column == kNoColumn) bad_address("单元格地址", a1, "列应为 A 到 IV");
    // At most five digits without a leading zero, then 1..65536.
    bool digits = !rest.empty() && rest.size() <= 5 && rest[0] != '0';
    uint32_t row = 0;
    for (const char c : rest) {
        const uint32_t digit = uint32_t(c) - '0';
        digits = digits && digit <= 9;
        row = row * 10 + digit;
    }
    if (!digits || row > xls::kMaxRows) bad_address("单元格地址", a1, "行号应为 1 到 65536");
    return {row - 1, column};
}

ColumnSpan parse_column_span(std::string_view address) {
    std::string_view rest = address;
    const uint32_t first = take_column(rest);
    if (first == kNoColumn || rest.empty() || rest[0] != ':') bad_address("列地址", address, "应为整列地址，如 C:C");
    rest.remove_prefix(1);
    const uint32_t last = take_column(rest);
    if (last == kNoColumn || !rest.empty() || last < first) bad_address("列地址", address, "应为整列地址，如 C:C");
    return {first, last};
}

std::string column_name(uint32_t column) { return xls::column_letters(column); }

std::string to_a1(CellAddress at) {
    std::string text = column_name(at.column);
    for (char& c : text) c = char(c - 'A' + 'a');
    return text + std::to_string(size_t(at.row) + 1);
}

} // namespace merge
