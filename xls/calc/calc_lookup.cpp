// Look-ups: VLOOKUP, HLOOKUP, MATCH, LOOKUP and INDEX. An exact look-up takes the first cell equal
// to the value (texts without regard to case, with the wildcards * ? ~). A sorted one is computed
// only where Excel's answer does not hang on how it searches: values of the looked-up kind from
// the first cell on without a gap, in order, the one found not repeated; otherwise the cache stays.

#include "xls/calc/calc_evaluations.h"

#include <cmath>
#include <vector>

namespace xls {

namespace {

using Kind = CalcValue::Kind;

constexpr uint64_t kWildcardStepsPerRead = 2;  // as criteria count them

Operand value_of(CalcValue v) { return Operand::of(std::move(v)); }
Operand error(uint8_t code) { return Operand::of(CalcValue::of_error(code)); }

uint32_t height(const CellArea& a) { return a.last_row - a.first_row + 1; }
uint32_t width(const CellArea& a) { return a.last_col - a.first_col + 1; }

// A row or column of cells, and the cell `at` along it.
struct Line {
    CellArea area;
    bool across = false;  // along a row
    uint32_t length() const { return across ? width(area) : height(area); }
    uint32_t offset(uint32_t row, uint32_t col) const { return across ? col - area.first_col : row - area.first_row; }
};

Line column_of(const CellArea& a, uint32_t col) {
    CellArea l = a;
    l.first_col = l.last_col = a.first_col + col;
    return {l, false};
}
Line row_of(const CellArea& a, uint32_t row) {
    CellArea l = a;
    l.first_row = l.last_row = a.first_row + row;
    return {l, true};
}

bool has_wildcards(const std::u16string& s) { return s.find_first_of(u"*?~") != std::u16string::npos; }

bool equal(const Call& c, const CalcValue& wanted, const CalcValue& v) {
    if (wanted.kind != v.kind) return false;
    switch (wanted.kind) {
    case Kind::Text: {
        if (has_wildcards(wanted.text)) {
            uint64_t steps = UINT64_MAX;
            std::optional<bool> m = wildcard_match(wanted.text, v.text, steps);
            if (uint64_t used = UINT64_MAX - steps; used >= kWildcardStepsPerRead) c.spend(used / kWildcardStepsPerRead);
            if (!m) throw Unknown{};
            return *m;
        }
        std::optional<bool> eq = equal_text(wanted.text, v.text);
        if (!eq) throw Unknown{};
        return *eq;
    }
    case Kind::Number: return compare_numbers(wanted.number, v.number) == 0;
    case Kind::Bool: return wanted.number == v.number;
    default: return false;
    }
}

// The offset of the first cell along `line` equal to `wanted`; nullopt for none.
std::optional<uint32_t> find_exact(const Call& c, const Line& line, const CalcValue& wanted) {
    if (wanted.is(Kind::Empty)) throw Unknown{};  // programs disagree on looking up nothing
    std::optional<uint32_t> found;
    c.each(line.area, [&](uint32_t row, uint32_t col, const CalcValue& v) {
        if (!found && !v.is(Kind::Empty) && equal(c, wanted, v)) found = line.offset(row, col);
    });
    return found;
}

// In a line sorted ascending (or descending), the offset of the last value not past `wanted`;
// nullopt for none. Throws Unknown where the line is not such that every search gives one answer.
std::optional<uint32_t> find_sorted(const Call& c, const Line& line, const CalcValue& wanted, bool descending) {
    if (!wanted.is(Kind::Number) && !wanted.is(Kind::Text)) throw Unknown{};
    std::vector<CalcValue> values;
    c.each(line.area, [&](uint32_t row, uint32_t col, const CalcValue& v) {
        if (v.is(Kind::Empty)) return;
        if (line.offset(row, col) != values.size() || v.kind != wanted.kind) throw Unknown{};
        values.push_back(v);
    });
    std::optional<uint32_t> found;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            const int order = compare(values[i - 1], values[i], false);
            if (descending ? order < 0 : order > 0) throw Unknown{};
        }
        const int c_wanted = compare(values[i], wanted, false);
        if (descending ? c_wanted >= 0 : c_wanted <= 0) found = uint32_t(i);
    }
    if (found) {
        const size_t i = *found;
        if ((i > 0 && compare(values[i - 1], values[i], true) == 0) ||
            (i + 1 < values.size() && compare(values[i + 1], values[i], true) == 0))
            throw Unknown{};  // which of equal values a search lands on hangs on the search
    }
    return found;
}

// An index argument: a whole number; `failed` holds the error of one that is none.
std::optional<double> whole(const CalcValue& v, std::optional<CalcValue>& failed) {
    if (v.is(Kind::Error)) {
        failed = v;
        return std::nullopt;
    }
    return std::trunc(v.number);
}

// VLOOKUP and HLOOKUP: the value in `table`'s first column (row), the result `index` columns
// (rows) on.
Operand table_lookup(const Call& c, bool across) {
    CalcValue wanted = c.value(0);
    if (wanted.is(Kind::Error)) return value_of(wanted);
    Operand table = c.operand(1);
    if (!table.is_area) throw Unknown{};
    // An error or a text for the index or the kind of look-up: Excel's answers vary.
    const CalcValue given = c.value(2);
    if (given.is(Kind::Error) || given.is(Kind::Text)) throw Unknown{};
    const double index = std::trunc(to_number(given, c.date_1904()).number);
    bool sorted = true;
    if (c.count() == 4) {
        const CalcValue kind = c.value(3);
        if (kind.is(Kind::Text)) throw Unknown{};
        CalcValue b = to_bool(kind);
        if (b.is(Kind::Error)) return value_of(b);
        sorted = b.number != 0;
    }
    const CellArea& t = table.area;
    if (index < 1) return error(calc_error::Value);
    if (index > (across ? height(t) : width(t))) return error(calc_error::Ref);
    const Line line = across ? row_of(t, 0) : column_of(t, 0);
    std::optional<uint32_t> at = sorted ? find_sorted(c, line, wanted, false) : find_exact(c, line, wanted);
    if (!at) return error(calc_error::NA);
    const uint32_t step = uint32_t(index) - 1;
    return value_of(across ? c.cell(t.sheet, t.first_row + step, t.first_col + *at)
                           : c.cell(t.sheet, t.first_row + *at, t.first_col + step));
}

} // namespace

Operand vlookup(const Call& c) { return table_lookup(c, false); }
Operand hlookup(const Call& c) { return table_lookup(c, true); }

Operand match(const Call& c) {
    CalcValue wanted = c.value(0);
    if (wanted.is(Kind::Error)) return value_of(wanted);
    Operand range = c.operand(1);
    if (!range.is_area) throw Unknown{};
    double type = 1;
    if (c.count() == 3) {
        CalcValue t = c.number(2);
        if (t.is(Kind::Error)) return value_of(t);
        type = t.number;
    }
    const CellArea& a = range.area;
    if (height(a) != 1 && width(a) != 1) return error(calc_error::NA);
    const Line line = height(a) == 1 ? row_of(a, 0) : column_of(a, 0);
    std::optional<uint32_t> at = type == 0 ? find_exact(c, line, wanted) : find_sorted(c, line, wanted, type < 0);
    if (!at) return error(calc_error::NA);
    return value_of(CalcValue::of_number(double(*at) + 1));
}

// LOOKUP(value, range) in the first row or column of the range, whichever is longer, the result
// from its last; LOOKUP(value, line, result line): the result at the same place.
Operand lookup(const Call& c) {
    CalcValue wanted = c.value(0);
    if (wanted.is(Kind::Error)) return value_of(wanted);
    Operand range = c.operand(1);
    if (!range.is_area) throw Unknown{};
    const CellArea& a = range.area;
    Line searched, results;
    if (c.count() == 2) {
        const bool across = width(a) > height(a);
        searched = across ? row_of(a, 0) : column_of(a, 0);
        results = across ? row_of(a, height(a) - 1) : column_of(a, width(a) - 1);
    } else {
        Operand result = c.operand(2);
        if (!result.is_area || (height(a) != 1 && width(a) != 1)) throw Unknown{};
        const CellArea& r = result.area;
        if (height(r) != 1 && width(r) != 1) throw Unknown{};
        searched = height(a) == 1 ? row_of(a, 0) : column_of(a, 0);
        results = height(r) == 1 ? row_of(r, 0) : column_of(r, 0);
    }
    std::optional<uint32_t> at = find_sorted(c, searched, wanted, false);
    if (!at) return error(calc_error::NA);
    if (*at >= results.length()) throw Unknown{};  // Excel reads past the result line, whose cells are not known here
    const CellArea& r = results.area;
    return value_of(results.across ? c.cell(r.sheet, r.first_row, r.first_col + *at) : c.cell(r.sheet, r.first_row + *at, r.first_col));
}

// INDEX(range, row, [column]): the cell, or with 0 the whole column (row) of the range, as a
// reference. Of one row or column, the second argument counts along it.
Operand index(const Call& c) {
    Operand range = c.operand(0);
    if (!range.is_area) throw Unknown{};
    if (c.count() == 4) {
        CalcValue n = c.number(3);
        if (n.is(Kind::Error)) return value_of(n);
        if (n.number != 1) throw Unknown{};
    }
    const CellArea& a = range.area;
    std::optional<CalcValue> failed;
    std::optional<double> row = whole(c.number(1), failed);
    if (!row) return value_of(*failed);
    std::optional<double> col = 0.0;
    const bool column_given = c.count() >= 3 && !c.missing(2);
    if (column_given) {
        col = whole(c.number(2), failed);
        if (!col) return value_of(*failed);
    } else if (height(a) == 1 && width(a) > 1) {
        col = row;
        row = 0.0;
    } else if (width(a) > 1) {
        throw Unknown{};  // a row of a wider range: programs differ on where it then meets the cell
    }
    if (*row < 0 || *col < 0) return error(calc_error::Value);
    if (*row > height(a) || *col > width(a)) return error(calc_error::Ref);
    CellArea out = a;
    if (*row > 0) out.first_row = out.last_row = a.first_row + uint32_t(*row) - 1;
    if (*col > 0) out.first_col = out.last_col = a.first_col + uint32_t(*col) - 1;
    return Operand::of_area(out);
}

} // namespace xls
