// The tree of a compiled formula computed as Excel computes it: values convert where Excel
// converts them, errors travel left to right, ranges meet a single value by implicit intersection.
// The functions themselves stand in the table of calc_functions.cpp.

#include "xls/calc/formula_eval.h"

#include "xls/calc/calc_functions.h"
#include "xls/calc/formula_call.h"
#include "xls/base/cell_value.h"

#include <cmath>

namespace xls {

using Kind = CalcValue::Kind;

// An error comes back as a value the caller has to test for. Text whose reading is unsure throws
// Unknown instead, which abandons the whole formula: evaluate() catches it and gives nullopt.
CalcValue to_number(const CalcValue& v, bool date_1904) {
    switch (v.kind) {
    case Kind::Empty: return CalcValue::of_number(0);
    case Kind::Number: return v;
    case Kind::Bool: return CalcValue::of_number(v.number);
    case Kind::Text: {
        TextNumber n = text_to_number(v.text, date_1904);
        if (n.kind == TextNumber::Kind::Unsure) throw Unknown{};
        if (n.kind == TextNumber::Kind::Number) return CalcValue::of_number(n.value);
        return CalcValue::of_error(calc_error::Value);
    }
    case Kind::Error: return v;
    }
    return v;
}

// Any number but zero is true. Unlike to_number this never throws Unknown itself: text that
// text_to_bool does not read is #VALUE!.
CalcValue to_bool(const CalcValue& v) {
    switch (v.kind) {
    case Kind::Empty: return CalcValue::of_bool(false);
    case Kind::Number: case Kind::Bool: return CalcValue::of_bool(v.number != 0);
    case Kind::Text:
        if (auto b = text_to_bool(v.text)) return CalcValue::of_bool(*b);
        return CalcValue::of_error(calc_error::Value);
    case Kind::Error: return v;
    }
    return v;
}

// SUM(...)=100 holds for 99.99999999999999.
int compare_numbers(double a, double b) {
    if (a == b) return 0;
    // Equality is judged on 15 significant digits, so 0.1+0.2, held as 0.30000000000000004, equals
    // 0.3. Only numbers that differ there are ordered by their doubles.
    if (to_significant_digits(a, 15) == to_significant_digits(b, 15)) return 0;
    return a < b ? -1 : 1;
}

// Keeps infinities and NaN out of results: 1E308*10 overflows and becomes #NUM! here.
CalcValue finite_or_num(double v) { return std::isfinite(v) ? CalcValue::of_number(v) : CalcValue::of_error(calc_error::Num); }

namespace {

// Numbers sort before text and text before truth values, whatever they hold: 5 < "1" < FALSE.
// Empty and Error would fall in with the truth values, so both must be gone before this is asked.
int rank(Kind k) { return k == Kind::Number ? 0 : k == Kind::Text ? 1 : 2; }

} // namespace

// Gives -1, 0 or 1. With `equality` set, a 1 for two texts means only that they differ, not which
// is greater. Errors must be dealt with by the caller, as binary() does.
int compare(CalcValue a, CalcValue b, bool equality) {
    auto nothing_like = [](const CalcValue& other) {
        if (other.is(Kind::Text)) return CalcValue::of_text(u"");
        if (other.is(Kind::Bool)) return CalcValue::of_bool(false);
        return CalcValue::of_number(0);
    };
    if (a.is(Kind::Empty)) a = nothing_like(b);
    // Runs after `a` is replaced, so two empty cells meet as 0 and 0 and are equal. An empty cell
    // also equals "" and FALSE.
    if (b.is(Kind::Empty)) b = nothing_like(a);
    if (rank(a.kind) != rank(b.kind)) return rank(a.kind) < rank(b.kind) ? -1 : 1;
    if (a.is(Kind::Text)) {
        if (equality) {
            if (std::optional<bool> eq = equal_text(a.text, b.text)) return *eq ? 0 : 1;
            throw Unknown{};
        }
        if (std::optional<int> c = order_text(a.text, b.text)) return *c;
        throw Unknown{};
    }
    return compare_numbers(a.number, b.number);
}

namespace {

// +, -, *, / and ^ (ptgAdd .. ptgPower) of two numbers.
CalcValue arithmetic(uint8_t op, double x, double y) {
    switch (op) {
    case 0x03: return finite_or_num(x + y);
    case 0x04: return finite_or_num(x - y);
    case 0x05: return finite_or_num(x * y);
    case 0x06:
        // Tested before dividing, since the infinity or NaN of x/0 would come out as #NUM!.
        if (y == 0) return CalcValue::of_error(calc_error::Div0);
        return finite_or_num(x / y);
    default:
        // std::pow(0, 0) is 1, so this case has to be caught by hand. Zero to a negative power
        // would be an infinity, hence the next test.
        if (x == 0 && y == 0) return CalcValue::of_error(calc_error::Num);
        if (x == 0 && y < 0) return CalcValue::of_error(calc_error::Div0);
        return finite_or_num(std::pow(x, y));  // a negative base to a fraction is NaN
    }
}

} // namespace

CalcValue binary(uint8_t op, const CalcValue& a, const CalcValue& b, bool date_1904) {
    if (op < 0x08 && a.is(Kind::Number) && b.is(Kind::Number)) return arithmetic(op, a.number, b.number);
    // Errors already in the operands go before any conversion, the left one first: "abc"+#N/A is
    // #N/A, not the #VALUE! of the text.
    if (a.is(Kind::Error)) return a;
    if (b.is(Kind::Error)) return b;
    if (op == 0x08) {
        std::u16string joined = to_text(a) + to_text(b);
        if (joined.size() > kMaxTextLength) return CalcValue::of_error(calc_error::Value);  // as Excel
        return CalcValue::of_text(std::move(joined));
    }
    if (op >= 0x09) {
        // Only = and <> ask for equality; the other four need the true order of texts.
        int c = compare(a, b, op == 0x0B || op == 0x0E);
        switch (op) {
        case 0x09: return CalcValue::of_bool(c < 0);
        case 0x0A: return CalcValue::of_bool(c <= 0);
        case 0x0B: return CalcValue::of_bool(c == 0);
        case 0x0C: return CalcValue::of_bool(c >= 0);
        case 0x0D: return CalcValue::of_bool(c > 0);
        default: return CalcValue::of_bool(c != 0);
        }
    }
    CalcValue x = to_number(a, date_1904);
    if (x.is(Kind::Error)) return x;
    CalcValue y = to_number(b, date_1904);
    if (y.is(Kind::Error)) return y;
    return arithmetic(op, x.number, y.number);
}

CalcValue unary(uint8_t op, CalcValue v, bool date_1904) {
    if (op == 0x12) return v;  // unary plus changes nothing, not even text
    v = to_number(v, date_1904);
    // 0x13 negates and what remains is percent: 5% gives 0.05.
    return v.is(Kind::Error) ? v : CalcValue::of_number(op == 0x13 ? -v.number : v.number / 100);
}

CalcValue CompiledFormula::Evaluator::scalar(const Node& n) const {
    // Most operands are cells and constants: read without an Operand between.
    if (n.kind == NodeKind::Area) return scalar(place(n.area, site));
    if (n.kind == NodeKind::Constant) return f.constants_[n.value];
    // Binary nodes must be finished here: eval() sends them back to this method, so falling
    // through to it would recurse without end.
    if (n.kind == NodeKind::Binary) {
        // Two numbers, nearly every operator's: without a value between.
        double x, y;
        const bool x_number = number(arg(n, 0), x);
        const CalcValue a = x_number ? CalcValue::of_number(x) : scalar(arg(n, 0));
        const bool y_number = number(arg(n, 1), y);
        if (x_number && y_number && n.op < 0x08) return arithmetic(n.op, x, y);
        // The right operand is read even when the left is an error, so an Unknown on the right
        // still stops the formula.
        const CalcValue b = y_number ? CalcValue::of_number(y) : scalar(arg(n, 1));
        return binary(n.op, a, b, f.date_1904_);
    }
    return scalar(eval(n));
}

// False means only that the quick way does not apply, and `out` must then not be used; the caller
// reads the operand through scalar().
bool CompiledFormula::Evaluator::number(const Node& n, double& out) const {
    if (n.kind == NodeKind::Constant) {
        const CalcValue& c = f.constants_[n.value];
        out = c.number;
        // A truth value is refused though it carries a number: taken as one, TRUE=1 would hold.
        return c.is(Kind::Number);
    }
    if (n.kind != NodeKind::Area) return false;
    const CellArea a = place(n.area, site);
    return a.single_cell() && cells.number_at(a.sheet, a.first_row, a.first_col, out);
}

// Ranges stay ranges and omitted arguments stay marked as missing, so that functions can tell them
// from single values.
Operand CompiledFormula::Evaluator::eval(const Node& n) const {
    Operand o;
    switch (n.kind) {
    case NodeKind::Constant: o.value = f.constants_[n.value]; break;
    case NodeKind::Area: o.is_area = true; o.area = place(n.area, site); break;
    case NodeKind::Missing: o.missing = true; break;
    case NodeKind::Name: o.value = CalcValue::of_error(calc_error::Name); break;
    case NodeKind::Unary: o.value = unary(n.op, scalar(arg(n, 0)), f.date_1904_); break;
    case NodeKind::Binary: o.value = scalar(n); break;
    case NodeKind::Function: return function(n);
    }
    return o;
}

Operand CompiledFormula::Evaluator::function(const Node& n) const {
    const FunctionInfo* info = function_info(n.function);
    if (!info || !info->evaluate) throw Unknown{};
    try {
        return info->evaluate(Call(*this, n));
    } catch (const Unknown&) {
        // The exception passes the innermost function first, and the outer ones find the name
        // already set and leave it.
        if (stopped_in.empty()) stopped_in = info->name;
        throw;
    }
}

std::optional<CalcValue> CompiledFormula::evaluate(const CellSource& cells, const FormulaAddress& site,
                                                   std::string_view* stopped_in) const {
    // The state of a computation lives in this local object, so one compiled formula can be
    // evaluated at many cells.
    Evaluator e{*this, cells, site};
    try {
        CalcValue v = e.scalar(nodes_[root_]);
        if (v.is(Kind::Empty)) return CalcValue::of_number(0);  // =A1 of an empty A1 shows 0
        return v;
    } catch (const Unknown&) {
        // Written only on failure, and empty when no function was being computed, as when a plain
        // operator met text of unsure reading.
        if (stopped_in) *stopped_in = e.stopped_in;
        return std::nullopt;
    }
}

} // namespace xls
