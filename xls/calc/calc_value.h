#pragma once
// A value as formulas compute it: what a cell holds or a formula gives.

#include <cstdint>
#include <string>

namespace xls {

// BIFF8 error codes (BErr).
namespace calc_error {
constexpr uint8_t Null = 0x00, Div0 = 0x07, Value = 0x0F, Ref = 0x17, Name = 0x1D, Num = 0x24, NA = 0x2A;
}

struct CalcValue {
    enum class Kind : uint8_t { Empty, Number, Text, Bool, Error };
    Kind kind = Kind::Empty;
    double number = 0;   // Number; Bool as 0 or 1
    uint8_t error = 0;   // Error: a calc_error code
    std::u16string text; // Text

    static CalcValue empty() { return {}; }
    static CalcValue of_number(double v) { return {Kind::Number, v, 0, {}}; }
    static CalcValue of_bool(bool b) { return {Kind::Bool, b ? 1.0 : 0.0, 0, {}}; }
    static CalcValue of_error(uint8_t code) { return {Kind::Error, 0, code, {}}; }
    static CalcValue of_text(std::u16string t) { return {Kind::Text, 0, 0, std::move(t)}; }

    bool is(Kind k) const { return kind == k; }
};

} // namespace xls
