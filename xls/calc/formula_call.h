#pragma once
// What a function of the table (calc_functions.h) sees of its call: its arguments as ranges or
// values, the cells they read, and Excel's conversions between kinds of value. For the evaluator
// and the functions only.

#include "xls/calc/formula_eval.h"

#include "xls/calc/calc_text.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace xls {

struct Unknown {};  // an input cannot be known: the formula keeps what it had

// An argument as a function takes it: a range, a value, or nothing written.
struct Operand {
    bool is_area = false;
    bool missing = false;
    CellArea area;
    CalcValue value;

    static Operand of(CalcValue v) {
        Operand o;
        o.value = std::move(v);
        return o;
    }
    static Operand of_area(const CellArea& a) {
        Operand o;
        o.is_area = true;
        o.area = a;
        return o;
    }
};

constexpr size_t kMaxTextLength = 32767;  // characters in a cell's text

// Where a number is wanted: text read as Excel reads it, nothing as 0, truth values as 0 and 1.
CalcValue to_number(const CalcValue& v, bool date_1904);
// Where a truth value is wanted.
CalcValue to_bool(const CalcValue& v);
CalcValue finite_or_num(double v);
// Excel's ordering: numbers before text before truth values; an empty cell as the other side's kind
// of nothing. `equality`: only whether they are the same. Throws Unknown where a locale decides.
int compare(CalcValue a, CalcValue b, bool equality);
// Excel compares numbers at the 15 digits it shows.
int compare_numbers(double a, double b);
// The operator tokens ptgAdd .. ptgNe, ptgUplus .. ptgPercent, on values.
CalcValue binary(uint8_t op, const CalcValue& a, const CalcValue& b, bool date_1904);
CalcValue unary(uint8_t op, CalcValue v, bool date_1904);

struct CompiledFormula::Evaluator {
    const CompiledFormula& f;
    const CellSource& cells;
    const FormulaAddress& site;
    mutable std::string_view stopped_in = {};  // the innermost function whose evaluation could not finish
    mutable size_t array_elements = 0;         // made for SUMPRODUCT's arrays so far

    const Node& arg(const Node& n, uint32_t i) const { return f.nodes_[f.args_[n.first_arg + i]]; }
    bool date_1904() const { return f.date_1904_; }

    CalcValue cell(size_t sheet, uint32_t row, uint32_t col) const {
        CalcValue v;
        if (!cells.value_into(sheet, row, col, v)) throw Unknown{};
        return v;
    }
    template <class Fn>
    void each(const CellArea& a, Fn&& fn) const {
        if (!cells.for_each_value(a, fn)) throw Unknown{};
    }
    void spend(uint64_t work) const {
        if (!cells.spend(work)) throw Unknown{};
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
    CalcValue scalar(const Node& n) const;
    // A cell or constant that is a number, as scalar() would give it; false: ask scalar().
    bool number(const Node& n, double& out) const;
    Operand eval(const Node& n) const;
    Operand function(const Node& n) const;
};

// One call of a function: its arguments, read as the function asks for them.
class Call {
public:
    // `given`: a value for each argument, in place of what it computes (a function taken element by
    // element over an array).
    Call(const CompiledFormula::Evaluator& e, const CompiledFormula::Node& n, const CalcValue* given = nullptr)
        : e_(e), n_(n), given_(given) {}

    uint32_t count() const { return n_.arg_count; }
    uint16_t function() const { return n_.function; }
    const CompiledFormula::Node& node() const { return n_; }
    const CompiledFormula::Evaluator& evaluator() const { return e_; }
    const CellSource& cells() const { return e_.cells; }
    const FormulaAddress& site() const { return e_.site; }
    bool date_1904() const { return e_.date_1904(); }

    bool missing(uint32_t i) const { return e_.arg(n_, i).kind == CompiledFormula::NodeKind::Missing; }
    // The argument as written: a range stays a range.
    Operand operand(uint32_t i) const {
        if (given_ && !missing(i)) return Operand::of(given_[i]);
        return e_.eval(e_.arg(n_, i));
    }
    // One value: a range by implicit intersection, nothing written as an empty value.
    CalcValue value(uint32_t i) const { return given_ ? given_[i] : e_.scalar(e_.arg(n_, i)); }
    // One value as a number; an error as it is.
    CalcValue number(uint32_t i) const { return to_number(value(i), date_1904()); }

    CalcValue cell(size_t sheet, uint32_t row, uint32_t col) const { return e_.cell(sheet, row, col); }
    template <class Fn>
    void each(const CellArea& a, Fn&& fn) const {
        e_.each(a, std::forward<Fn>(fn));
    }
    void spend(uint64_t work) const { e_.spend(work); }

private:
    const CompiledFormula::Evaluator& e_;
    const CompiledFormula::Node& n_;
    const CalcValue* given_;
};

} // namespace xls
