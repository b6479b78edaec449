// Totals and counts of the cells that meet criteria: SUMIF, AVERAGEIF, COUNTIF, their Excel 2007
// kin with several criteria, and COUNTBLANK. Only cells that hold a value are visited where the
// criteria take no empty cell; otherwise the walk goes over the cells that may count.

#include "xls/calc/calc_evaluations.h"

#include "xls/calc/calc_criteria.h"

#include <algorithm>
#include <vector>

namespace xls {

namespace {

using Kind = CalcValue::Kind;

Operand value_of(CalcValue v) { return Operand::of(std::move(v)); }
Operand error(uint8_t code) { return Operand::of(CalcValue::of_error(code)); }

// SUMIF and AVERAGEIF: the range to add has the shape of the range, from its own top left cell.
NumbersTaken shaped_total(const Call& c, std::optional<CalcValue>& failed) {
    NumbersTaken taken;
    Operand range = c.operand(0);
    if (!range.is_area) {
        failed = CalcValue::of_error(calc_error::Value);
        return taken;
    }
    CalcValue crit = c.value(1);
    if (crit.is(Kind::Error)) {
        failed = crit;
        return taken;
    }
    Operand sums = range;
    if (c.count() == 3) {
        sums = c.operand(2);
        if (sums.missing) sums = range;
        if (!sums.is_area) {
            failed = CalcValue::of_error(calc_error::Value);
            return taken;
        }
    }
    const Criterion k = Criterion::of(crit, c.date_1904());
    auto matches = [&](const CalcValue& v) { return k.matches(v, c); };
    const CellArea& r = range.area;
    CellArea s = sums.area;
    s.last_row = std::min(kMaxRows - 1, s.first_row + (r.last_row - r.first_row));
    s.last_col = std::min(kMaxColumns - 1, s.first_col + (r.last_col - r.first_col));
    auto add = [&](const CalcValue& v) { taken.take_cell(v); };
    if (matches(CalcValue::empty())) {
        c.each(s, [&](uint32_t row, uint32_t col, const CalcValue& v) {
            if (matches(c.cell(r.sheet, r.first_row + (row - s.first_row), r.first_col + (col - s.first_col)))) add(v);
        });
    } else {
        c.each(r, [&](uint32_t row, uint32_t col, const CalcValue& v) {
            uint32_t sr = s.first_row + (row - r.first_row), sc = s.first_col + (col - r.first_col);
            if (sr <= s.last_row && sc <= s.last_col && matches(v)) add(c.cell(s.sheet, sr, sc));
        });
    }
    return taken;
}

struct Condition {
    CellArea area;
    Criterion criterion;
    bool takes_empty = false;
};

bool same_shape(const CellArea& a, const CellArea& b) {
    return a.last_row - a.first_row == b.last_row - b.first_row && a.last_col - a.first_col == b.last_col - b.first_col;
}

// The range and criterion pairs from argument `first` on; nullopt with `failed` set when they do
// not make pairs of ranges of one shape.
std::optional<std::vector<Condition>> conditions(const Call& c, uint32_t first, CalcValue& failed) {
    if ((c.count() - first) % 2 != 0) throw Unknown{};
    std::vector<Condition> out;
    for (uint32_t i = first; i < c.count(); i += 2) {
        Operand range = c.operand(i);
        if (!range.is_area) throw Unknown{};
        if (!out.empty() && !same_shape(range.area, out.front().area)) {
            failed = CalcValue::of_error(calc_error::Value);
            return std::nullopt;
        }
        CalcValue crit = c.value(i + 1);
        if (crit.is(Kind::Error)) throw Unknown{};  // programs disagree on an error as a criterion
        Condition k{range.area, Criterion::of(crit, c.date_1904())};
        k.takes_empty = k.criterion.matches(CalcValue::empty(), c);
        out.push_back(std::move(k));
    }
    return out;
}

// fn(row, col) at each offset from the ranges' top left cells where every condition holds,
// walking the cells of `walk` (in the ranges' shape) where one holds only for a cell with a
// value, or every offset where all take empty cells and `walk` is null.
template <class Fn>
void each_match(const Call& c, const std::vector<Condition>& ks, const CellArea* walk, Fn&& fn) {
    auto holds = [&](uint32_t dr, uint32_t dc, size_t skip) {
        for (size_t i = 0; i < ks.size(); ++i) {
            if (i == skip) continue;
            const CellArea& a = ks[i].area;
            if (!ks[i].criterion.matches(c.cell(a.sheet, a.first_row + dr, a.first_col + dc), c)) return false;
        }
        return true;
    };
    auto driver = std::find_if(ks.begin(), ks.end(), [](const Condition& k) { return !k.takes_empty; });
    if (driver != ks.end()) {
        const CellArea& a = driver->area;
        c.each(a, [&](uint32_t row, uint32_t col, const CalcValue& v) {
            if (v.is(Kind::Empty) || !driver->criterion.matches(v, c)) return;
            const uint32_t dr = row - a.first_row, dc = col - a.first_col;
            if (holds(dr, dc, size_t(driver - ks.begin()))) fn(dr, dc);
        });
        return;
    }
    if (walk) {
        c.each(*walk, [&](uint32_t row, uint32_t col, const CalcValue& v) {
            if (v.is(Kind::Empty)) return;
            const uint32_t dr = row - walk->first_row, dc = col - walk->first_col;
            if (holds(dr, dc, SIZE_MAX)) fn(dr, dc);
        });
        return;
    }
    const CellArea& a = ks.front().area;
    c.spend(uint64_t(cell_count(a)));
    for (uint32_t dr = 0; dr <= a.last_row - a.first_row; ++dr)
        for (uint32_t dc = 0; dc <= a.last_col - a.first_col; ++dc)
            if (holds(dr, dc, SIZE_MAX)) fn(dr, dc);
}

// SUMIFS and AVERAGEIFS: the range to add first, then the pairs.
NumbersTaken total_ifs(const Call& c, std::optional<CalcValue>& failed) {
    NumbersTaken taken;
    Operand sums = c.operand(0);
    if (!sums.is_area) throw Unknown{};
    CalcValue bad;
    std::optional<std::vector<Condition>> ks = conditions(c, 1, bad);
    if (!ks || !same_shape(sums.area, ks->front().area)) {
        failed = CalcValue::of_error(calc_error::Value);
        return taken;
    }
    const CellArea& s = sums.area;
    each_match(c, *ks, &s, [&](uint32_t dr, uint32_t dc) { taken.take_cell(c.cell(s.sheet, s.first_row + dr, s.first_col + dc)); });
    return taken;
}

Operand average_of(const NumbersTaken& taken) {
    if (taken.error) return value_of(*taken.error);
    if (taken.count == 0) return error(calc_error::Div0);
    return value_of(finite_or_num(taken.total / double(taken.count)));
}

} // namespace

Operand sum_if(const Call& c) {
    std::optional<CalcValue> failed;
    NumbersTaken taken = shaped_total(c, failed);
    if (failed) return value_of(*failed);
    if (taken.error) return value_of(*taken.error);
    return value_of(finite_or_num(taken.total));
}

Operand average_if(const Call& c) {
    std::optional<CalcValue> failed;
    NumbersTaken taken = shaped_total(c, failed);
    if (failed) return value_of(*failed);
    return average_of(taken);
}

Operand count_if(const Call& c) {
    Operand range = c.operand(0);
    if (!range.is_area) throw Unknown{};
    CalcValue crit = c.value(1);
    if (crit.is(Kind::Error)) throw Unknown{};
    const Criterion k = Criterion::of(crit, c.date_1904());
    double with_value = 0, counted = 0;
    c.each(range.area, [&](uint32_t, uint32_t, const CalcValue& v) {
        if (v.is(Kind::Empty)) return;
        ++with_value;
        if (k.matches(v, c)) ++counted;
    });
    if (k.matches(CalcValue::empty(), c)) counted += cell_count(range.area) - with_value;
    return value_of(CalcValue::of_number(counted));
}

Operand count_ifs(const Call& c) {
    CalcValue failed;
    std::optional<std::vector<Condition>> ks = conditions(c, 0, failed);
    if (!ks) return value_of(failed);
    double counted = 0;
    each_match(c, *ks, nullptr, [&](uint32_t, uint32_t) { ++counted; });
    return value_of(CalcValue::of_number(counted));
}

Operand sum_ifs(const Call& c) {
    std::optional<CalcValue> failed;
    NumbersTaken taken = total_ifs(c, failed);
    if (failed) return value_of(*failed);
    if (taken.error) return value_of(*taken.error);
    return value_of(finite_or_num(taken.total));
}

Operand average_ifs(const Call& c) {
    std::optional<CalcValue> failed;
    NumbersTaken taken = total_ifs(c, failed);
    if (failed) return value_of(*failed);
    return average_of(taken);
}

// Empty cells and empty texts (a formula's "").
Operand count_blank(const Call& c) {
    Operand range = c.operand(0);
    if (!range.is_area) throw Unknown{};
    double filled = 0;
    c.each(range.area, [&](uint32_t, uint32_t, const CalcValue& v) {
        if (!v.is(Kind::Empty) && !(v.is(Kind::Text) && v.text.empty())) ++filled;
    });
    return value_of(CalcValue::of_number(cell_count(range.area) - filled));
}

} // namespace xls
