#include "xls/calc/formula_results.h"

#include "xls/base/cell_value.h"

#include <algorithm>
#include <cstdint>

namespace xls {

namespace {

// Work allowed for one computation: cells read, and links between formulas. Beyond either, what
// is left stays without a result.
constexpr uint64_t kCellVisitBudget = 50'000'000;
constexpr size_t kLinkBudget = 10'000'000;
constexpr size_t kTextBudget = 16'000'000;  // characters of text results held at once

uint32_t key_of(uint32_t row, uint32_t col) { return row << 8 | col; }

bool on_sheet(uint32_t row, uint32_t col) { return row < kMaxRows && col < kMaxColumns; }

uint32_t key_in(uint32_t key) { return key; }
template <class T>
uint32_t key_in(const T& cell) { return cell.key; }

// Calls fn(i) for each i with the key of keys[i] inside `a`, in order, jumping over the columns
// outside it; false when fn says stop or the budget runs out.
template <class Keys, class Fn>
bool walk(const Keys& keys, const CellArea& a, uint64_t& budget, Fn&& fn) {
    auto before = [](const auto& k, uint32_t key) { return key_in(k) < key; };
    auto it = std::lower_bound(keys.begin(), keys.end(), key_of(a.first_row, a.first_col), before);
    while (it != keys.end()) {
        if (budget == 0) return false;
        --budget;
        const uint32_t key = key_in(*it);
        uint32_t row = key >> 8, col = key & 0xFF;
        if (row > a.last_row) break;
        if (col < a.first_col) {
            it = std::lower_bound(it, keys.end(), key_of(row, a.first_col), before);
        } else if (col > a.last_col) {
            it = std::lower_bound(it, keys.end(), key_of(row + 1, a.first_col), before);
        } else {
            if (!fn(size_t(it - keys.begin()))) return false;
            ++it;
        }
    }
    return true;
}

} // namespace

FormulaResults::FormulaResults(size_t sheet_count, SharedText shared_text)
    : shared_text_(std::move(shared_text)), sheets_(sheet_count), budget_(kCellVisitBudget) {}

void FormulaResults::add_value(size_t sheet, uint32_t row, uint32_t col, CalcValue value) {
    if (!on_sheet(row, col)) return;
    if (value.is(CalcValue::Kind::Number)) {
        sheets_[sheet].cells.push_back({value.number, key_of(row, col), kNumber, 0});
        return;
    }
    sheets_[sheet].cells.push_back({0, key_of(row, col), kOther, uint32_t(others_.size())});
    others_.push_back(std::move(value));
}

void FormulaResults::add_shared_text(size_t sheet, uint32_t row, uint32_t col, uint32_t index) {
    if (on_sheet(row, col) && index < uint32_t(INT32_MAX) + kShared)
        sheets_[sheet].cells.push_back({0, key_of(row, col), kShared - int32_t(index), 0});
}

std::optional<size_t> FormulaResults::add_formula(size_t sheet, uint32_t row, uint32_t col) {
    if (!on_sheet(row, col) || formulas_.size() >= size_t(INT32_MAX)) return std::nullopt;
    formulas_.emplace_back();
    sheets_[sheet].cells.push_back({0, key_of(row, col), int32_t(formulas_.size() - 1), 0});
    return formulas_.size() - 1;
}

void FormulaResults::end_sheet(size_t sheet) {
    std::vector<Cell>& cells = sheets_[sheet].cells;
    auto by_key = [](const Cell& a, const Cell& b) { return a.key < b.key; };
    if (!std::is_sorted(cells.begin(), cells.end(), by_key)) std::stable_sort(cells.begin(), cells.end(), by_key);
    size_t kept = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i + 1 < cells.size() && cells[i].key == cells[i + 1].key) {
            if (cells[i].ref >= 0) formulas_[size_t(cells[i].ref)].state = Formula::State::Unknown;
            continue;
        }
        if (cells[i].ref >= 0) {
            sheets_[sheet].formula_keys.push_back(cells[i].key);
            sheets_[sheet].formula_index.push_back(uint32_t(cells[i].ref));
        }
        cells[kept++] = cells[i];
    }
    cells.resize(kept);
}

bool FormulaResults::wants_tokens(size_t formula) const {
    return formulas_[formula].state == Formula::State::Pending && !formulas_[formula].compiled;
}

void FormulaResults::set_tokens(size_t formula, std::optional<CompiledFormula> compiled) {
    Formula& f = formulas_[formula];
    if (f.state != Formula::State::Pending) return;
    f.compiled = std::move(compiled);
    if (!f.compiled) f.state = Formula::State::Unknown;
}

const CalcValue* FormulaResults::result(size_t formula) const {
    const Formula& f = formulas_[formula];
    return f.state == Formula::State::Done ? &f.result : nullptr;
}

std::optional<CalcValue> FormulaResults::value(size_t sheet, uint32_t row, uint32_t col) const {
    if (budget_ == 0) return std::nullopt;
    --budget_;
    const std::vector<Cell>& cells = sheets_[sheet].cells;
    auto it = std::lower_bound(cells.begin(), cells.end(), key_of(row, col),
                               [](const Cell& c, uint32_t key) { return c.key < key; });
    if (it == cells.end() || it->key != key_of(row, col)) return CalcValue::empty();
    return known(*it);
}

bool FormulaResults::spend(uint64_t work) const {
    if (work >= budget_) {
        budget_ = 0;
        return false;
    }
    budget_ -= work;
    return true;
}

bool FormulaResults::for_each_value(const CellArea& area,
                                    const std::function<void(uint32_t, uint32_t, const CalcValue&)>& fn) const {
    const std::vector<Cell>& cells = sheets_[area.sheet].cells;
    return walk(cells, area, budget_, [&](size_t i) {
        std::optional<CalcValue> v = known(cells[i]);
        if (!v) return false;
        fn(cells[i].key >> 8, cells[i].key & 0xFF, *v);
        return true;
    });
}

std::optional<CalcValue> FormulaResults::known(const Cell& c) const {
    CalcValue v;
    if (c.ref == kNumber) {
        v = CalcValue::of_number(c.number);
    } else if (c.ref == kOther) {
        v = others_[c.other];
    } else if (c.ref <= kShared) {
        v = CalcValue::of_text(shared_text_(uint32_t(kShared - c.ref)));
    } else {
        const Formula& f = formulas_[size_t(c.ref)];
        if (f.state != Formula::State::Done) return std::nullopt;
        v = f.result;
    }
    // Long texts cost their length.
    if (v.text.size() / 64 >= budget_) return std::nullopt;
    budget_ -= v.text.size() / 64;
    return v;
}

// For each formula, the formulas that read it; `waiting`: how many formulas each one reads.
// Returns how many formulas, from the first, were linked before the work allowed ran out.
size_t FormulaResults::link_formulas(std::vector<std::vector<uint32_t>>& dependents, std::vector<uint32_t>& waiting) const {
    size_t links = 0;
    uint64_t budget = kCellVisitBudget;
    std::vector<uint32_t> linked_to;  // the formulas this one was put after, to take back
    for (size_t f = 0; f < formulas_.size(); ++f) {
        if (!formulas_[f].compiled) continue;
        linked_to.clear();
        for (const CellArea& a : formulas_[f].compiled->references()) {
            const Sheet& s = sheets_[a.sheet];
            bool ok = walk(s.formula_keys, a, budget, [&](size_t i) {
                dependents[s.formula_index[i]].push_back(uint32_t(f));
                linked_to.push_back(s.formula_index[i]);
                return ++links <= kLinkBudget;
            });
            if (!ok) {
                for (uint32_t input : linked_to) dependents[input].pop_back();
                return f;
            }
        }
        waiting[f] = uint32_t(linked_to.size());
    }
    return formulas_.size();
}

// Kahn's order: those in a circle, and whatever reads them, are never reached.
void FormulaResults::compute() {
    for (Formula& f : formulas_)
        if (!f.compiled) f.state = Formula::State::Unknown;
    std::vector<std::vector<uint32_t>> dependents(formulas_.size());
    std::vector<uint32_t> waiting(formulas_.size(), 0);
    // Formulas past the links that fit are not computed; whatever reads one of them is not either.
    for (size_t f = link_formulas(dependents, waiting); f < formulas_.size(); ++f) formulas_[f].state = Formula::State::Unknown;
    size_t texts = 0;  // characters of the text results held
    std::vector<uint32_t> ready;
    for (size_t f = 0; f < formulas_.size(); ++f)
        if (waiting[f] == 0) ready.push_back(uint32_t(f));
    while (!ready.empty()) {
        Formula& f = formulas_[ready.back()];
        uint32_t done = ready.back();
        ready.pop_back();
        if (f.state == Formula::State::Pending) {
            f.state = Formula::State::Unknown;
            if (std::optional<CalcValue> v = f.compiled->evaluate(*this)) {
                if (v->text.size() <= kTextBudget - texts) {
                    texts += v->text.size();
                    f.result = std::move(*v);
                    f.state = Formula::State::Done;
                }
            }
        }
        for (uint32_t d : dependents[done])
            if (--waiting[d] == 0) ready.push_back(d);
    }
}

} // namespace xls
