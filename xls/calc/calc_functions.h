#pragma once
// The functions formulas may call, one entry each in calc_functions.cpp: its number, its name, its
// argument counts, how it takes its arguments, and its evaluation. A function not there is not
// computed: its formula keeps its cache.

#include <cstdint>
#include <string_view>

namespace xls {

class Call;
struct Operand;

// Ftab numbers the compiler itself needs.
namespace ftab {
constexpr uint16_t Sum = 4;            // SUM of one argument, which BIFF8 may keep as an Attr
constexpr uint16_t SumIf = 345;
constexpr uint16_t Subtotal = 344;    // left out where SUBTOTAL meets it
constexpr uint16_t UserDefined = 255;  // a call of a name: the name is the first argument
}

// How a function takes its arguments.
enum class Takes : uint8_t {
    Values,    // each one value: a range meets it by implicit intersection; over an array, each element
    Branches,  // a condition, then only the branch it chooses
    Ranges,    // ranges walked cell by cell, other arguments as values
    Arrays,    // arrays computed element by element: ranges, and operators and functions of values over them
    Criteria,  // ranges and the criteria their cells are held against
    // ranges and criteria, the last range counted from its top left cell in the shape of the first
    // (SUMIF(B1:B3,"x",D10) reads D10:D12)
    CriteriaShapedRange,
};

struct FunctionInfo {
    uint16_t id;               // Ftab number; for a newer function Excel 2007's own
    std::u16string_view xlfn;  // the name BIFF8 calls a newer function by, after "_xlfn."; empty for the others
    std::string_view name;
    uint8_t min_args, max_args;
    Takes takes;
    Operand (*evaluate)(const Call&);  // nullptr: known by name, not computed
};

// nullptr for a function not known by number; one without an evaluation is not computed. A newer
// function is found by Excel 2007's number too, though BIFF8 calls it only by its name.
const FunctionInfo* function_info(uint16_t id);
// The function a call of the name "_xlfn." + `name` stands for; nullptr for one not computed.
const FunctionInfo* function_named(std::u16string_view name);

} // namespace xls
