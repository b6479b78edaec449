// The tree of a compiled formula computed as Excel computes it: values convert where Excel
// converts them, errors travel left to right, ranges meet a single value by implicit intersection.

#include "xls/calc/formula_eval.h"

#include "xls/calc/calc_text.h"
#include "xls/base/cell_value.h"

#include <cmath>

namespace xls {

namespace {

struct Unknown {};  // an input cannot be known: the formula keeps what it had

struct Operand {
    bool is_area = false;
    bool missing = false;
    CellArea area;
    CalcValue value;
};

using Kind = CalcValue::Kind;

constexpr size_t kMaxTextLength = 32767;      // characters in a cell's text
constexpr size_t kMaxWildcardWork = 1 << 22;  // pattern length times text length for one match
constexpr uint64_t kWildcardStepsPerRead = 2;  // steps of a match that take as long as reading a cell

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

// Excel compares numbers at the 15 digits it shows: SUM(...)=100 holds for 99.99999999999999.
int compare_numbers(double a, double b) {
    if (a == b) return 0;
    if (to_significant_digits(a, 15) == to_significant_digits(b, 15)) return 0;
    return a < b ? -1 : 1;
}

CalcValue finite_or_num(double v) { return std::isfinite(v) ? CalcValue::of_number(v) : CalcValue::of_error(calc_error::Num); }

int rank(Kind k) { return k == Kind::Number ? 0 : k == Kind::Text ? 1 : 2; }

// Excel's ordering: numbers before text before logical values; text without regard to case; an
// empty cell as the other side's kind of nothing. `equality`: only whether they are the same.
int compare(CalcValue a, CalcValue b, bool equality) {
    auto nothing_like = [](const CalcValue& other) {
        if (other.is(Kind::Text)) return CalcValue::of_text(u"");
        if (other.is(Kind::Bool)) return CalcValue::of_bool(false);
        return CalcValue::of_number(0);
    };
    if (a.is(Kind::Empty)) a = nothing_like(b);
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

// +, -, *, / and ^ (ptgAdd .. ptgPower) of two numbers.
CalcValue arithmetic(uint8_t op, double x, double y) {
    switch (op) {
    case 0x03: return finite_or_num(x + y);
    case 0x04: return finite_or_num(x - y);
    case 0x05: return finite_or_num(x * y);
    case 0x06:
        if (y == 0) return CalcValue::of_error(calc_error::Div0);
        return finite_or_num(x / y);
    default:
        if (x == 0 && y == 0) return CalcValue::of_error(calc_error::Num);
        if (x == 0 && y < 0) return CalcValue::of_error(calc_error::Div0);
        return finite_or_num(std::pow(x, y));  // a negative base to a fraction is NaN
    }
}

CalcValue binary(uint8_t op, const CalcValue& a, const CalcValue& b, bool date_1904) {
    if (op < 0x08 && a.is(Kind::Number) && b.is(Kind::Number)) return arithmetic(op, a.number, b.number);
    if (a.is(Kind::Error)) return a;
    if (b.is(Kind::Error)) return b;
    if (op == 0x08) {
        std::u16string joined = to_text(a) + to_text(b);
        if (joined.size() > kMaxTextLength) return CalcValue::of_error(calc_error::Value);  // as Excel
        return CalcValue::of_text(std::move(joined));
    }
    if (op >= 0x09) {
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

// Half away from zero at the decimal digits the number shows, so 2.675 goes to 2.68 as in Excel.
double round_to(double x, double digits) {
    int d = int(std::trunc(std::clamp(digits, -400.0, 400.0)));
    if (d > 15) return x;
    double scale = std::pow(10.0, std::abs(d));
    double scaled = d >= 0 ? x * scale : x / scale;
    double r = std::round(to_significant_digits(scaled, 15));
    return d >= 0 ? r / scale : r * scale;
}

// A criterion of SUMIF as Excel reads it: "" takes empty cells and empty texts, "=" empty cells
// alone, "<>" everything not empty; "<>x" everything but x, errors and empty cells included; a bare
// "<" or ">" compares texts with the empty text.
struct Criterion {
    enum Op { Eq, Ne, Lt, Le, Gt, Ge } op = Eq;
    CalcValue operand;  // Empty: "", "=" and "<>"
    bool bare = false;  // "" without an operator

    // `steps`: what wildcard matching may still take.
    bool matches(const CalcValue& v, bool date_1904, uint64_t& steps) const {
        int c = 0;
        switch (operand.kind) {
        case Kind::Empty:
            if (op == Ne) return !v.is(Kind::Empty);
            return v.is(Kind::Empty) || (bare && v.is(Kind::Text) && v.text.empty());
        case Kind::Error: {
            bool eq = v.is(Kind::Error) && v.error == operand.error;
            if (op == Eq || op == Ne) return (op == Eq) == eq;
            throw Unknown{};
        }
        case Kind::Text:
            if (op == Eq || op == Ne) {
                bool eq = false;
                if (v.is(Kind::Text)) {
                    if (operand.text.size() * v.text.size() > kMaxWildcardWork) throw Unknown{};
                    std::optional<bool> m = wildcard_match(operand.text, v.text, steps);
                    if (!m) throw Unknown{};
                    eq = *m;
                }
                return op == Eq ? eq : !eq;
            }
            if (!v.is(Kind::Text)) return false;
            if (std::optional<int> order = order_text(v.text, operand.text)) c = *order;
            else throw Unknown{};
            break;
        default:
            // Excel's matching of numbers stored as text against a number differs between programs.
            if ((op == Eq || op == Ne) && operand.is(Kind::Number) && v.is(Kind::Text) &&
                text_to_number(v.text, date_1904).kind != TextNumber::Kind::NotNumber)
                throw Unknown{};
            if (v.kind != operand.kind) return op == Ne;
            c = compare_numbers(v.number, operand.number);
        }
        switch (op) {
        case Eq: return c == 0;
        case Ne: return c != 0;
        case Lt: return c < 0;
        case Le: return c <= 0;
        case Gt: return c > 0;
        default: return c >= 0;
        }
    }
};

std::optional<uint8_t> error_named(std::u16string_view s) {
    static constexpr std::pair<std::u16string_view, uint8_t> errors[] = {
        {u"#NULL!", calc_error::Null}, {u"#DIV/0!", calc_error::Div0}, {u"#VALUE!", calc_error::Value},
        {u"#REF!", calc_error::Ref},   {u"#NAME?", calc_error::Name},  {u"#NUM!", calc_error::Num},
        {u"#N/A", calc_error::NA}};
    for (const auto& [name, code] : errors)
        if (same_text(s, name)) return code;
    return std::nullopt;
}

Criterion criterion_of(const CalcValue& v, bool date_1904) {
    Criterion k;
    if (v.is(Kind::Number) || v.is(Kind::Bool)) {
        k.operand = v;
        return k;
    }
    if (!v.is(Kind::Text)) throw Unknown{};  // an empty criterion reads differently in each program
    std::u16string_view s = v.text;
    static constexpr std::pair<std::u16string_view, Criterion::Op> ops[] = {
        {u"<>", Criterion::Ne}, {u"<=", Criterion::Le}, {u">=", Criterion::Ge},
        {u"<", Criterion::Lt},  {u">", Criterion::Gt},  {u"=", Criterion::Eq}};
    k.bare = true;
    for (const auto& [prefix, op] : ops) {
        if (s.substr(0, prefix.size()) == prefix) {
            k.op = op;
            k.bare = false;
            s.remove_prefix(prefix.size());
            break;
        }
    }
    if (s.empty()) {
        if (k.op != Criterion::Eq && k.op != Criterion::Ne) k.operand = CalcValue::of_text(u"");
        return k;
    }
    if (auto e = error_named(s)) {
        k.operand = CalcValue::of_error(*e);
        return k;
    }
    TextNumber n = text_to_number(s, date_1904);
    if (n.kind == TextNumber::Kind::Unsure) throw Unknown{};
    if (n.kind == TextNumber::Kind::Number) k.operand = CalcValue::of_number(n.value);
    else if (auto b = text_to_bool(s)) k.operand = CalcValue::of_bool(*b);
    else k.operand = CalcValue::of_text(std::u16string(s));
    return k;
}

} // namespace

struct CompiledFormula::Evaluator {
    const CompiledFormula& f;
    const CellSource& cells;
    const FormulaAddress& site;

    const Node& arg(const Node& n, uint32_t i) const { return f.nodes_[f.args_[n.first_arg + i]]; }

    CalcValue cell(size_t sheet, uint32_t row, uint32_t col) const {
        CalcValue v;
        if (!cells.value_into(sheet, row, col, v)) throw Unknown{};
        return v;
    }
    template <class Fn>
    void each(const CellArea& a, Fn&& fn) const {
        if (!cells.for_each_value(a, fn)) throw Unknown{};
    }

    // A range where one value is wanted: the cell of the range in the formula's own row or column.
    CalcValue scalar(const Operand& o) const {
        if (o.missing) return CalcValue::empty();
        if (!o.is_area) return o.value;
        return scalar(o.area);
    }
    CalcValue scalar(const CellArea& a) const {
        if (a.single_cell()) return cell(a.sheet, a.first_row, a.first_col);
        if (a.first_col == a.last_col && site.row >= a.first_row && site.row <= a.last_row)
            return cell(a.sheet, site.row, a.first_col);
        if (a.first_row == a.last_row && site.col >= a.first_col && site.col <= a.last_col)
            return cell(a.sheet, a.first_row, site.col);
        return CalcValue::of_error(calc_error::Value);
    }
    CalcValue scalar(const Node& n) const {
        // Most operands are cells and constants: read without an Operand between.
        if (n.kind == NodeKind::Area) return scalar(place(n.area, site));
        if (n.kind == NodeKind::Constant) return f.constants_[n.value];
        if (n.kind == NodeKind::Binary) {
            // Two numbers, nearly every operator's: without a value between.
            double x, y;
            const bool x_number = number(arg(n, 0), x);
            const CalcValue a = x_number ? CalcValue::of_number(x) : scalar(arg(n, 0));
            const bool y_number = number(arg(n, 1), y);
            if (x_number && y_number && n.op < 0x08) return arithmetic(n.op, x, y);
            const CalcValue b = y_number ? CalcValue::of_number(y) : scalar(arg(n, 1));
            return binary(n.op, a, b, f.date_1904_);
        }
        return scalar(eval(n));
    }

    // A cell or constant that is a number, as scalar() would give it; false: ask scalar().
    bool number(const Node& n, double& out) const {
        if (n.kind == NodeKind::Constant) {
            const CalcValue& c = f.constants_[n.value];
            out = c.number;
            return c.is(Kind::Number);
        }
        if (n.kind != NodeKind::Area) return false;
        const CellArea a = place(n.area, site);
        return a.single_cell() && cells.number_at(a.sheet, a.first_row, a.first_col, out);
    }

    Operand eval(const Node& n) const {
        Operand o;
        switch (n.kind) {
        case NodeKind::Constant: o.value = f.constants_[n.value]; break;
        case NodeKind::Area: o.is_area = true; o.area = place(n.area, site); break;
        case NodeKind::Missing: o.missing = true; break;
        case NodeKind::Name: o.value = CalcValue::of_error(calc_error::Name); break;
        case NodeKind::Unary: {
            CalcValue v = scalar(arg(n, 0));
            if (n.op == 0x12) {  // unary plus changes nothing, not even text
                o.value = std::move(v);
                break;
            }
            v = to_number(v, f.date_1904_);
            o.value = v.is(Kind::Error) ? v : CalcValue::of_number(n.op == 0x13 ? -v.number : v.number / 100);
            break;
        }
        case NodeKind::Binary: o.value = scalar(n); break;
        case NodeKind::Function: return function(n);
        }
        return o;
    }

    Operand value_of(CalcValue v) const {
        Operand o;
        o.value = std::move(v);
        return o;
    }

    Operand function(const Node& n) const;
    CalcValue aggregate(const Node& n) const;
    CalcValue count(const Node& n) const;
    CalcValue logical(const Node& n) const;
    CalcValue sum_if(const Node& n) const;
};

// SUM, AVERAGE, MIN, MAX: numbers in ranges (text and logical values there ignored), and direct
// arguments converted as operators convert them; the first error wins.
CalcValue CompiledFormula::Evaluator::aggregate(const Node& n) const {
    NumbersTaken numbers;
    for (uint32_t i = 0; i < n.arg_count && !numbers.error; ++i) {
        Operand o = eval(arg(n, i));
        if (o.is_area) {
            if (!cells.take_numbers(o.area, numbers)) throw Unknown{};
        } else if (!o.missing) {
            CalcValue v = to_number(o.value, f.date_1904_);
            if (v.is(Kind::Error)) numbers.error = v;
            else numbers.take(v.number);
        }
    }
    if (numbers.error) return *numbers.error;
    switch (n.function) {
    case ftab::Sum: return finite_or_num(numbers.total);
    case ftab::Average:
        if (numbers.count == 0) return CalcValue::of_error(calc_error::Div0);
        return finite_or_num(numbers.total / double(numbers.count));
    case ftab::Min: return CalcValue::of_number(numbers.count ? numbers.low : 0);
    default: return CalcValue::of_number(numbers.count ? numbers.high : 0);
    }
}

CalcValue CompiledFormula::Evaluator::count(const Node& n) const {
    const bool any = n.function == ftab::CountA;
    double counted = 0;
    for (uint32_t i = 0; i < n.arg_count; ++i) {
        Operand o = eval(arg(n, i));
        if (o.is_area) {
            each(o.area, [&](uint32_t, uint32_t, const CalcValue& v) {
                if (any ? !v.is(Kind::Empty) : v.is(Kind::Number)) ++counted;
            });
        } else if (o.missing) {
            if (!any) ++counted;  // COUNT(,) counts its empty arguments as zeros
        } else if (any) {
            ++counted;
        } else if (!o.value.is(Kind::Error) && !to_number(o.value, f.date_1904_).is(Kind::Error)) {
            ++counted;
        }
    }
    return CalcValue::of_number(counted);
}

CalcValue CompiledFormula::Evaluator::logical(const Node& n) const {
    const bool is_and = n.function == ftab::And;
    bool result = is_and, seen = false;
    std::optional<CalcValue> error;
    auto take = [&](bool b) {
        seen = true;
        result = is_and ? result && b : result || b;
    };
    for (uint32_t i = 0; i < n.arg_count && !error; ++i) {
        Operand o = eval(arg(n, i));
        if (o.is_area) {
            each(o.area, [&](uint32_t, uint32_t, const CalcValue& v) {
                if (error) return;
                if (v.is(Kind::Error)) error = v;
                else if (v.is(Kind::Number) || v.is(Kind::Bool)) take(v.number != 0);
            });
        } else if (o.missing) {
            take(false);  // AND(,TRUE) is FALSE
        } else {
            CalcValue b = to_bool(o.value);
            if (b.is(Kind::Error)) error = b;
            else take(b.number != 0);
        }
    }
    if (error) return *error;
    if (!seen) return CalcValue::of_error(calc_error::Value);
    return CalcValue::of_bool(result);
}

// SUMIF(range, criterion, [sum range]): the sum range has the shape of the range, from its own
// top left cell. Only cells that hold a value are visited: where the criterion matches empty
// cells, the walk goes over the cells to add instead.
CalcValue CompiledFormula::Evaluator::sum_if(const Node& n) const {
    Operand range = eval(arg(n, 0));
    if (!range.is_area) return CalcValue::of_error(calc_error::Value);
    CalcValue crit = scalar(arg(n, 1));
    if (crit.is(Kind::Error)) return crit;
    Operand sums = range;
    if (n.arg_count == 3) {
        sums = eval(arg(n, 2));
        if (sums.missing) sums = range;
        if (!sums.is_area) return CalcValue::of_error(calc_error::Value);
    }
    const Criterion k = criterion_of(crit, f.date_1904_);
    // Wildcard matching costs what it steps through, out of the work allowed for the whole save.
    auto matches = [&](const CalcValue& v) {
        uint64_t steps = UINT64_MAX;
        bool m = k.matches(v, f.date_1904_, steps);
        if (uint64_t used = UINT64_MAX - steps; used >= kWildcardStepsPerRead && !cells.spend(used / kWildcardStepsPerRead))
            throw Unknown{};
        return m;
    };
    const CellArea& r = range.area;
    CellArea s = sums.area;
    s.last_row = std::min(kMaxRows - 1, s.first_row + (r.last_row - r.first_row));
    s.last_col = std::min(kMaxColumns - 1, s.first_col + (r.last_col - r.first_col));
    NumbersTaken taken;
    auto add = [&](const CalcValue& v) { taken.take_cell(v); };
    if (matches(CalcValue::empty())) {
        each(s, [&](uint32_t row, uint32_t col, const CalcValue& v) {
            if (matches(cell(r.sheet, r.first_row + (row - s.first_row), r.first_col + (col - s.first_col)))) add(v);
        });
    } else {
        each(r, [&](uint32_t row, uint32_t col, const CalcValue& v) {
            uint32_t sr = s.first_row + (row - r.first_row), sc = s.first_col + (col - r.first_col);
            if (sr <= s.last_row && sc <= s.last_col && matches(v)) add(cell(s.sheet, sr, sc));
        });
    }
    if (taken.error) return *taken.error;
    return finite_or_num(taken.total);
}

Operand CompiledFormula::Evaluator::function(const Node& n) const {
    switch (n.function) {
    case ftab::If: {
        CalcValue c = to_bool(scalar(arg(n, 0)));
        if (c.is(Kind::Error)) return value_of(c);
        if (c.number != 0 || n.arg_count == 3) {
            Operand o = eval(arg(n, c.number != 0 ? 1 : 2));
            if (o.missing) return value_of(CalcValue::of_number(0));
            return o;
        }
        return value_of(CalcValue::of_bool(false));
    }
    case ftab::IfError: {
        CalcValue v = scalar(arg(n, 0));
        if (!v.is(Kind::Error)) return value_of(std::move(v));
        Operand o = eval(arg(n, 1));
        if (o.missing) return value_of(CalcValue::of_number(0));
        return o;
    }
    case ftab::Sum: case ftab::Average: case ftab::Min: case ftab::Max: return value_of(aggregate(n));
    case ftab::Count: case ftab::CountA: return value_of(count(n));
    case ftab::And: case ftab::Or: return value_of(logical(n));
    case ftab::Not: {
        CalcValue b = to_bool(scalar(arg(n, 0)));
        return value_of(b.is(Kind::Error) ? b : CalcValue::of_bool(b.number == 0));
    }
    case ftab::Abs: {
        CalcValue v = to_number(scalar(arg(n, 0)), f.date_1904_);
        return value_of(v.is(Kind::Error) ? v : CalcValue::of_number(std::fabs(v.number)));
    }
    case ftab::Round: {
        CalcValue v = to_number(scalar(arg(n, 0)), f.date_1904_);
        if (v.is(Kind::Error)) return value_of(v);
        CalcValue d = to_number(scalar(arg(n, 1)), f.date_1904_);
        if (d.is(Kind::Error)) return value_of(d);
        return value_of(finite_or_num(round_to(v.number, d.number)));
    }
    case ftab::SumIf: return value_of(sum_if(n));
    default: throw Unknown{};
    }
}

std::optional<CalcValue> CompiledFormula::evaluate(const CellSource& cells, const FormulaAddress& site) const {
    try {
        Evaluator e{*this, cells, site};
        CalcValue v = e.scalar(nodes_[root_]);
        if (v.is(Kind::Empty)) return CalcValue::of_number(0);  // =A1 of an empty A1 shows 0
        return v;
    } catch (const Unknown&) {
        return std::nullopt;
    }
}

} // namespace xls
