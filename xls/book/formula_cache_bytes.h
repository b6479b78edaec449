#pragma once
// The bytes of a formula's cached result: what a FORMULA record holds for a value (and the STRING
// record after a text), where those parts stand in a FORMULA's run, and whether a run already
// caches a value.

#include "xls/base/byte_writer.h"
#include "xls/calc/calc_value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace xls {

// The FormulaValue bytes of a FORMULA for a result: a number, or a type with its value.
std::array<uint8_t, 8> formula_value(const CalcValue& v);
// A STRING record with the text, and the CONTINUE records a long one needs; nullopt for a text no
// cell holds.
std::optional<Bytes> string_record(std::u16string_view text);

// Where the parts of a FORMULA run stand, from its start: the run ends after the FORMULA and its
// SHRFMLA, ARRAY or TABLE, before the STRING of its text result and that STRING's CONTINUEs.
struct RunParts {
    size_t run_end = 0;
    size_t string_at = 0, string_end = 0;  // equal: no STRING
};
// The FORMULA at `formula_at` of `records`, whose run ends at or before `end`.
RunParts parts_of(std::span<const uint8_t> records, size_t formula_at, size_t end);
// Whether a FORMULA run (as the sheet model holds it: its data 22 bytes or more) already caches
// `v`: then its bytes stay as they are.
bool caches(std::span<const uint8_t> run, const CalcValue& v);
// The same from the FORMULA's value bytes alone, when they hold a number; nullopt for a cache of
// another kind, which only the run tells.
std::optional<bool> caches_number(std::span<const uint8_t, 8> value, const CalcValue& v);

} // namespace xls
