/*
 * Converts between address text and zero-based numbers, leaving the letter arithmetic to the xls
 * helpers: "C:E" becomes columns 2 to 4, and row 10, column 6 becomes "g11".
 */
#include "merge/cell_address.h"

#include "merge/error.h"
#include "xls/base/cell_names.h"

#include <optional>

namespace merge {
namespace {

[[noreturn]] void bad_span(std::string_view address) {
    throw Error(ErrorKind::InvalidArgument, "列地址“" + std::string(address) + "”无效：应为整列地址，如 C:C");
}

} // namespace

ColumnSpan parse_column_span(std::string_view address) {
    const size_t colon = address.find(':');
    if (colon == std::string_view::npos) bad_span(address);
    const std::optional<uint32_t> first = xls::column_of_letters(address.substr(0, colon));
    const std::optional<uint32_t> last = xls::column_of_letters(address.substr(colon + 1));
    // A reversed span such as "E:C" is refused, not swapped, so first never exceeds last in a
    // result.
    if (!first || !last || *last < *first) bad_span(address);
    return {*first, *last};
}

std::string to_a1(CellAddress at) {
    std::string text = xls::column_letters(at.column);
    for (char& c : text) c = char(c - 'A' + 'a');
    return text + std::to_string(size_t(at.row) + 1);
}

} // namespace merge
