#pragma once
// Where the fields of the records that hold formulas stand in their data: FORMULA, SHRFMLA, ARRAY.
// Every layer that reads or writes one of them goes by these, and fAlwaysCalc is set here alone.

#include "xls/biff/records.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace xls::biff {

// FORMULA: the cell (row 0, column 2, XF 4), the cached FormulaValue (8 bytes), grbit, chn, cce,
// then rgce and rgcb.
namespace formula {
constexpr size_t kRowAt = 0, kColumnAt = 2, kValueAt = 6, kValueSize = 8, kFlagsAt = 14, kTokensLengthAt = 20,
                 kTokensAt = 22;
constexpr uint16_t kAlwaysCalc = 0x0001, kShared = 0x0008;
}  // namespace formula

// SHRFMLA: RefU (6), reserved (1), cUse (1), cce, then rgce and rgcb.
namespace shared_formula {
constexpr size_t kTokensLengthAt = 8, kTokensAt = 10;
}

// ARRAY: RefU (6), grbit, chn (4), cce, then rgce and rgcb.
namespace array_formula {
constexpr size_t kFlagsAt = 6, kTokensLengthAt = 12, kTokensAt = 14;
constexpr uint16_t kAlwaysCalc = 0x0001;
}  // namespace array_formula

// NAME: grbit, chKey (1), cch (1), cce, reserved (2), itab (2), reserved (4), then the name (a flags
// byte and cch characters), rgce and rgcb.
namespace defined_name {
constexpr size_t kFlagsAt = 0, kNameLengthAt = 3, kTokensLengthAt = 4, kNameAt = 14;
constexpr uint16_t kBuiltin = 0x0020;  // the name is one character, a code (0x0D: an autofilter's range)
}  // namespace defined_name

// A FORMULA record, header included, being written in place: up to its cached value, checked.
using FormulaRecordOut = WritableFields<kRecordHeader + formula::kValueAt + formula::kValueSize>;

// fAlwaysCalc on a FORMULA or an ARRAY, so that spreadsheet programs compute it on load instead
// of showing a cached result that edits made stale (LibreOffice and others go by it): a save sets
// it on every formula of a workbook whose cells or rows changed, since which formulas depend on
// which cells (through names, other sheets, INDIRECT) is more than it can follow. A cell of a
// shared formula is marked through its FORMULA. False for a record of another type, or one too
// short to hold its flags.
inline bool mark_for_recalculation(uint16_t type, std::span<uint8_t> data) {
    const size_t at = type == rt::Formula ? formula::kFlagsAt : type == rt::Array ? array_formula::kFlagsAt : SIZE_MAX;
    if (at == SIZE_MAX || data.size() < at + 2) return false;
    data[at] |= uint8_t(formula::kAlwaysCalc);  // the same bit in both
    return true;
}

}  // namespace xls::biff
