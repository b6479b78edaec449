// SUMPRODUCT: its arguments computed as arrays, element by element, as Excel computes them there:
// ranges as their cells, operators and functions of values over each element. What Excel and
// LibreOffice take differently inside it (IF, a criterion given as a range, arrays of other
// shapes, errors among the elements) is not computed.

#include "xls/calc/calc_evaluations.h"

#include "xls/calc/calc_functions.h"

#include <algorithm>
#include <vector>

namespace xls {

namespace {

using Kind = CalcValue::Kind;
using Node = CompiledFormula::Node;
using NodeKind = CompiledFormula::NodeKind;
using Evaluator = CompiledFormula::Evaluator;

constexpr double kMaxElements = 1 << 18;  // of one array: four whole columns
// Elements of all the arrays one formula makes, those of nested SUMPRODUCTs included: what it may
// hold at once stays bounded (50 MB of values) however its operators and calls nest.
constexpr size_t kMaxMade = 1 << 20;
// An element of an array made or computed costs as much of the work allowed as this many cell
// reads: a value is built for it, where a read over a range visits only the cells that hold one.
constexpr uint64_t kReadsPerElement = 2;

struct Array {
    uint32_t rows = 1, cols = 1;
    std::vector<CalcValue> values;  // by row; one value stands for every element

    size_t size() const { return size_t(rows) * cols; }
    const CalcValue& at(size_t i) const { return values.size() == 1 ? values[0] : values[i]; }
    static Array of(CalcValue v) {
        Array a;
        a.values.push_back(std::move(v));
        return a;
    }
};

// The arrays of one SUMPRODUCT, counted as they are made against the formula's bound.
class Arrays {
public:
    explicit Arrays(const Evaluator& e) : e_(e) {}
    Array of(const Node& n);

private:
    void make(size_t elements) {
        e_.array_elements += elements;
        if (e_.array_elements > kMaxMade) throw Unknown{};
        e_.spend(elements * kReadsPerElement);
    }
    bool reads_ranges(const Node& n) const {
        if (n.kind == NodeKind::Area) return true;
        for (uint32_t i = 0; i < n.arg_count; ++i)
            if (reads_ranges(e_.arg(n, i))) return true;
        return false;
    }
    Array of_area(const CellArea& a);
    Array lifted(const Node& n, const FunctionInfo& info);

    const Evaluator& e_;
};

Array Arrays::of_area(const CellArea& a) {
    const double size = cell_count(a);
    if (size > kMaxElements) throw Unknown{};
    make(size_t(size));
    Array out;
    out.rows = a.last_row - a.first_row + 1;
    out.cols = a.last_col - a.first_col + 1;
    out.values.assign(out.size(), CalcValue::empty());
    e_.each(a, [&](uint32_t row, uint32_t col, const CalcValue& v) {
        out.values[size_t(row - a.first_row) * out.cols + (col - a.first_col)] = v;
    });
    return out;
}

// The shape of two arrays taken element by element; one of a single value goes with any.
bool shape_of(const Array& a, const Array& b, Array& out) {
    if (a.values.size() == 1) out.rows = b.rows, out.cols = b.cols;
    else if (b.values.size() == 1 || (a.rows == b.rows && a.cols == b.cols)) out.rows = a.rows, out.cols = a.cols;
    else return false;
    return true;
}

// A function of values over each element of its arguments' arrays.
Array Arrays::lifted(const Node& n, const FunctionInfo& info) {
    std::vector<Array> args;
    Array out = Array::of(CalcValue::empty());
    for (uint32_t i = 0; i < n.arg_count; ++i) {
        args.push_back(of(e_.arg(n, i)));
        Array shape;
        if (!shape_of(out, args.back(), shape)) throw Unknown{};
        out.rows = shape.rows;
        out.cols = shape.cols;
        if (args.back().values.size() != 1) out.values.resize(2);  // no longer a single value
    }
    std::vector<CalcValue> given(n.arg_count);
    const size_t count = out.values.size() == 1 ? 1 : out.size();
    make(count);
    out.values.clear();
    out.values.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        for (uint32_t k = 0; k < n.arg_count; ++k) given[k] = args[k].at(i);
        out.values.push_back(e_.scalar(info.evaluate(Call(e_, n, given.data()))));
    }
    return out;
}

Array Arrays::of(const Node& n) {
    switch (n.kind) {
    case NodeKind::Area: return of_area(CompiledFormula::place(n.area, e_.site));
    case NodeKind::Unary: {
        Array x = of(e_.arg(n, 0));
        make(x.values.size());
        for (CalcValue& v : x.values) v = unary(n.op, std::move(v), e_.date_1904());
        return x;
    }
    case NodeKind::Binary: {
        Array x = of(e_.arg(n, 0)), y = of(e_.arg(n, 1)), out;
        if (!shape_of(x, y, out)) throw Unknown{};  // Excel fills the rest with #N/A
        const size_t count = x.values.size() == 1 && y.values.size() == 1 ? 1 : out.size();
        make(count);
        out.values.reserve(count);
        for (size_t i = 0; i < count; ++i) out.values.push_back(binary(n.op, x.at(i), y.at(i), e_.date_1904()));
        return out;
    }
    case NodeKind::Function: {
        const FunctionInfo* info = function_info(n.function);
        if (!info || !info->evaluate) throw Unknown{};
        if (info->takes == Takes::Values) return lifted(n, *info);
        if (info->takes != Takes::Ranges && info->takes != Takes::Arrays && reads_ranges(n)) throw Unknown{};
        Operand o = e_.eval(n);
        return o.is_area ? of_area(o.area) : Array::of(e_.scalar(o));
    }
    default: return Array::of(e_.scalar(e_.eval(n)));
    }
}

} // namespace

// The sum of the products of the arrays' elements, a non-number counting 0; arrays of other
// shapes give #VALUE!.
Operand sum_product(const Call& c) {
    Arrays made(c.evaluator());
    std::vector<Array> arrays;
    for (uint32_t i = 0; i < c.count(); ++i) {
        if (c.missing(i)) throw Unknown{};
        arrays.push_back(made.of(c.evaluator().arg(c.node(), i)));
        const Array& a = arrays.back();
        if (a.rows != arrays.front().rows || a.cols != arrays.front().cols)
            return Operand::of(CalcValue::of_error(calc_error::Value));
    }
    double total = 0;
    const size_t size = arrays.front().size();
    for (size_t i = 0; i < size; ++i) {
        double product = 1;
        for (const Array& a : arrays) {
            const CalcValue& v = a.at(i);
            if (v.is(Kind::Error)) throw Unknown{};
            product *= v.is(Kind::Number) ? v.number : 0;
        }
        total += product;
    }
    return Operand::of(finite_or_num(total));
}

} // namespace xls
