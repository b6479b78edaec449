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

// Calls fn(i) for each i with keys[i] inside `a`, in order, jumping over the columns outside it;
// false when fn says stop or the budget runs out.
template <class Fn>
bool walk(const std::vector<uint32_t>& keys, const CellArea& a, uint64_t& budget, Fn&& fn) {
    auto it = std::lower_bound(keys.begin(), keys.end(), key_of(a.first_row, a.first_col));
    while (it != keys.end()) {
        if (budget == 0) return false;
        --budget;
        uint32_t row = *it >> 8, col = *it & 0xFF;
        if (row > a.last_row) break;
        if (col < a.first_col) {
            it = std::lower_bound(it, keys.end(), key_of(row, a.first_col));
        } else if (col > a.last_col) {
            it = std::lower_bound(it, keys.end(), key_of(row + 1, a.first_col));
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
    if (on_sheet(row, col)) sheets_[sheet].entries.push_back({key_of(row, col), std::move(value)});
}

void FormulaResults::add_shared_text(size_t sheet, uint32_t row, uint32_t col, uint32_t index) {
    if (on_sheet(row, col) && index < INT32_MAX - 2) sheets_[sheet].entries.push_back({key_of(row, col), {}, -int32_t(index) - 2});
}

std::optional<size_t> FormulaResults::add_formula(size_t sheet, uint32_t row, uint32_t col) {
    if (!on_sheet(row, col)) return std::nullopt;
    formulas_.emplace_back();
    sheets_[sheet].entries.push_back({key_of(row, col), {}, int32_t(formulas_.size() - 1)});
    return formulas_.size() - 1;
}

void FormulaResults::end_sheet(size_t sheet) {
    Sheet& cells = sheets_[sheet];
    std::vector<Entry> entries = std::move(cells.entries);
    cells.entries = {};
    auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
    if (!std::is_sorted(entries.begin(), entries.end(), by_key)) std::stable_sort(entries.begin(), entries.end(), by_key);
    cells.keys.reserve(entries.size());
    cells.values.reserve(entries.size());
    cells.formulas.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i].key == entries[i + 1].key) {
            if (entries[i].formula >= 0) formulas_[size_t(entries[i].formula)].state = Formula::State::Unknown;
            continue;
        }
        cells.keys.push_back(entries[i].key);
        cells.values.push_back(std::move(entries[i].value));
        cells.formulas.push_back(entries[i].formula);
        if (entries[i].formula >= 0) {
            cells.formula_keys.push_back(entries[i].key);
            cells.formula_index.push_back(uint32_t(entries[i].formula));
        }
    }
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
    const Sheet& s = sheets_[sheet];
    auto it = std::lower_bound(s.keys.begin(), s.keys.end(), key_of(row, col));
    if (it == s.keys.end() || *it != key_of(row, col)) return CalcValue::empty();
    return known(s, size_t(it - s.keys.begin()));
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
    const Sheet& s = sheets_[area.sheet];
    return walk(s.keys, area, budget_, [&](size_t i) {
        std::optional<CalcValue> v = known(s, i);
        if (!v) return false;
        fn(s.keys[i] >> 8, s.keys[i] & 0xFF, *v);
        return true;
    });
}

std::optional<CalcValue> FormulaResults::known(const Sheet& s, size_t i) const {
    CalcValue v;
    if (s.formulas[i] == -1) {
        v = s.values[i];
    } else if (s.formulas[i] < -1) {
        v = CalcValue::of_text(shared_text_(uint32_t(-(s.formulas[i] + 2))));
    } else {
        const Formula& f = formulas_[size_t(s.formulas[i])];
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
