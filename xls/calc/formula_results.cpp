#include "xls/calc/formula_results.h"

#include "xls/base/cell_value.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace xls {

namespace {

// Work allowed for one computation: cells read, and links between formulas. Beyond either, what
// is left stays without a result. Only the cells formulas read are held, so a walk over a range
// visits those alone: it costs less here than over every cell of the sheet.
constexpr uint64_t kCellVisitBudget = 50'000'000;
constexpr size_t kLinkBudget = 10'000'000;
constexpr size_t kTextBudget = 16'000'000;  // characters of text results held at once

bool on_sheet(uint32_t row, uint32_t col) { return row < kMaxRows && col < kMaxColumns; }

uint32_t key_in(uint32_t key) { return key; }
template <class T>
uint32_t key_in(const T& cell) { return cell.key; }

// Entries stepped over one by one before galloping: most look-ups end a few entries on or back.
constexpr int kLinearSteps = 8;

// The first of [it, end) whose key is not below `key`, found by steps that double from `it`: the
// walks below jump to the next row of a narrow range, a few entries on.
template <class It>
It gallop(It it, It end, uint32_t key) {
    auto before = [](const auto& k, uint32_t v) { return key_in(k) < v; };
    for (int i = 0; i < kLinearSteps && it != end && key_in(*it) < key; ++i) ++it;
    if (it == end || key_in(*it) >= key) return it;
    size_t step = 1;
    It low = it;
    while (it != end && key_in(*it) < key) {
        low = it + 1;
        if (size_t(end - it) <= step) {
            it = end;
            break;
        }
        it += ptrdiff_t(step);
        step *= 2;
    }
    return std::lower_bound(low, it, key, before);
}

// The same from `it` down: the first of [begin, it] whose key is not below `key`, when the key of
// `it` is not below it (or `it` is the end).
template <class It>
It gallop_back(It begin, It it, uint32_t key) {
    auto before = [](const auto& k, uint32_t v) { return key_in(k) < v; };
    for (int i = 0; i < kLinearSteps && it != begin && key_in(*(it - 1)) >= key; ++i) --it;
    if (it == begin || key_in(*(it - 1)) < key) return it;
    size_t step = 1;
    It high = it;
    while (it != begin) {
        const It probe = size_t(it - begin) <= step ? begin : it - ptrdiff_t(step);
        if (key_in(*probe) < key) return std::lower_bound(probe + 1, high, key, before);
        high = it = probe;
        step *= 2;
    }
    return begin;
}

// Calls fn(i) for each i with the key of keys[i] inside `a`, in order, jumping over the columns
// outside it; false when fn says stop or the budget runs out.
template <class Keys, class Fn>
bool walk(const Keys& keys, const CellArea& a, uint64_t& budget, Fn&& fn) {
    auto it = std::lower_bound(keys.begin(), keys.end(), key_of(a.first_row, a.first_col),
                               [](const auto& k, uint32_t key) { return key_in(k) < key; });
    while (it != keys.end()) {
        if (budget == 0) return false;
        --budget;
        const uint32_t key = key_in(*it);
        uint32_t row = key >> 8, col = key & 0xFF;
        if (row > a.last_row) break;
        if (col < a.first_col) {
            it = gallop(it, keys.end(), key_of(row, a.first_col));
        } else if (col > a.last_col) {
            it = gallop(it, keys.end(), key_of(row + 1, a.first_col));
        } else {
            if (!fn(size_t(it - keys.begin()))) return false;
            ++it;
        }
    }
    return true;
}

uint32_t column_key(uint32_t row, uint32_t col) { return col << 16 | row; }

// The indices of `keys`, which come by row, by column, then row: counted into place.
template <class Keys>
std::vector<uint32_t> by_column(const Keys& keys) {
    std::vector<uint32_t> start(kMaxColumns + 1, 0), order(keys.size());
    for (const auto& k : keys) ++start[(key_in(k) & 0xFF) + 1];
    for (uint32_t col = 0; col < kMaxColumns; ++col) start[col + 1] += start[col];
    for (size_t i = 0; i < keys.size(); ++i) order[start[key_in(keys[i]) & 0xFF]++] = uint32_t(i);
    return order;
}

// The same over keys by column (column_key), a column at a time: fn(i) for each i whose key is
// inside `a`. `from` is where the last walk over `keys` began, and where this one began after:
// formulas come in the order of their cells, and so do most of the cells they read.
template <class Fn>
bool walk_columns(const std::vector<uint32_t>& keys, const CellArea& a, uint64_t& budget, size_t& from, Fn&& fn) {
    for (uint32_t col = a.first_col; col <= a.last_col; ++col) {
        if (budget == 0) return false;
        --budget;
        const uint32_t first = column_key(a.first_row, col), last = column_key(a.last_row, col);
        auto it = keys.begin() + ptrdiff_t(std::min(from, keys.size()));
        it = it != keys.end() && *it < first ? gallop(it, keys.end(), first) : gallop_back(keys.begin(), it, first);
        from = size_t(it - keys.begin());
        for (; it != keys.end() && *it <= last; ++it) {
            if (budget == 0) return false;
            --budget;
            if (!fn(size_t(it - keys.begin()))) return false;
        }
    }
    return true;
}

FormulaAddress site_of(size_t sheet, uint32_t key) { return {sheet, key >> 8, key & 0xFF}; }

} // namespace

FormulaResults::FormulaResults(size_t sheet_count, SharedText shared_text)
    : shared_text_(std::move(shared_text)), sheets_(sheet_count), budget_(kCellVisitBudget) {}

std::optional<size_t> FormulaResults::add_formula(size_t sheet, uint32_t row, uint32_t col) {
    if (indexed_ || computed_ || sheet >= sheets_.size() || !on_sheet(row, col) || formulas_.size() >= size_t(INT32_MAX))
        return std::nullopt;
    Formula f;
    f.sheet = uint32_t(sheet);
    f.key = key_of(row, col);
    formulas_.push_back(f);
    return formulas_.size() - 1;
}

uint16_t FormulaResults::reason(std::string_view why) {
    auto it = reason_ids_.find(std::string(why));
    if (it != reason_ids_.end()) return it->second;
    if (reasons_.size() > UINT16_MAX) return reason(not_computed::kTokens);  // bounded: names come from the file
    reasons_.emplace_back(why);
    return reason_ids_[std::string(why)] = uint16_t(reasons_.size() - 1);
}

void FormulaResults::set_tokens(size_t formula, std::optional<CompiledFormula> compiled, std::string_view why) {
    Formula& f = formulas_[formula];
    if (f.state != Formula::State::Pending) return;
    if (!compiled || indexed_ || computed_) {
        f.compiled = kNotCompiled;
        give_up(f, compiled ? not_computed::kTokens : why);
        return;
    }
    const size_t hash = compiled->hash();
    auto [from, to] = compiled_by_hash_.equal_range(hash);
    for (auto it = from; it != to; ++it) {
        if (compiled_[it->second] == *compiled) {
            f.compiled = it->second;
            return;
        }
    }
    f.compiled = uint32_t(compiled_.size());
    compiled_.push_back(std::move(*compiled));
    compiled_by_hash_.emplace(hash, f.compiled);
}

void FormulaResults::compile_tokens(size_t formula, std::span<const uint8_t> rgce, bool shared, const FormulaContext& context) {
    Formula& f = formulas_[formula];
    if (f.state != Formula::State::Pending) return;
    const FormulaAddress site = site_of(f.sheet, f.key);
    auto take = [&](const RecentTokens& slot) {
        f.compiled = slot.compiled;
        if (slot.compiled == kNotCompiled) {
            f.state = Formula::State::Unknown;
            f.why = slot.why;
        }
    };
    std::string refused;
    auto compiled_here = [&] {
        std::optional<CompiledFormula> c = CompiledFormula::compile(rgce, site, shared, context, &refused);
        set_tokens(formula, std::move(c), refused);
    };
    // Most often the tokens read as those of the formula before, whose coordinates are known.
    if (!indexed_ && !computed_ && last_.filled && last_.key.size() == rgce.size() + 9) {
        CompiledFormula::site_key_like(rgce, site, shared, last_fields_, key_);
        if (key_ == last_.key) return take(last_);
    }
    last_.filled = false;
    if (indexed_ || computed_) return set_tokens(formula, std::nullopt);
    if (!CompiledFormula::site_key(rgce, site, shared, key_, last_fields_)) return compiled_here();
    if (recent_.empty()) recent_.resize(kRecentSlots);
    RecentTokens& slot = recent_[std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size())) % kRecentSlots];
    if (!slot.filled || slot.key != key_) {
        compiled_here();
        slot.key.assign(key_.begin(), key_.end());
        slot.compiled = f.compiled;
        slot.why = f.why;
        slot.filled = true;
    } else {
        take(slot);
    }
    last_ = slot;
}

// For each sheet and column, the rows formulas read as sorted, disjoint intervals. The areas are
// merged first among those over the same columns, so that a column of formulas each reading its
// own row of a wide range costs one interval per column, not one per formula and column.
void FormulaResults::index_reads() const {
    indexed_ = true;
    struct Span {
        uint32_t first_col, last_col, first_row, last_row;
    };
    std::vector<std::vector<Span>> spans(sheets_.size());
    // A column of formulas reads row after row: each area goes into the last span over its
    // columns where it touches it, so that few are left to sort.
    struct Recent {
        size_t sheet = SIZE_MAX, span = 0;
    };
    std::array<Recent, 64> recent{};
    for (const Formula& f : formulas_) {
        if (f.compiled == kNotCompiled || f.state != Formula::State::Pending) continue;
        const FormulaAddress site = site_of(f.sheet, f.key);
        for (const CellArea& relative : compiled_[f.compiled].relative_references()) {
            const CellArea a = CompiledFormula::place(relative, site);
            if (a.sheet >= sheets_.size()) continue;
            std::vector<Span>& all = spans[a.sheet];
            Recent& r = recent[(a.first_col * 31 + a.last_col + a.sheet * 7) % recent.size()];
            if (r.sheet == a.sheet) {
                Span& last = all[r.span];
                if (last.first_col == a.first_col && last.last_col == a.last_col && a.first_row >= last.first_row &&
                    a.first_row <= last.last_row + 1) {
                    last.last_row = std::max(last.last_row, a.last_row);
                    continue;
                }
            }
            all.push_back({a.first_col, a.last_col, a.first_row, a.last_row});
            r = {a.sheet, all.size() - 1};
        }
    }
    std::vector<Rows> column;
    for (size_t s = 0; s < sheets_.size(); ++s) {
        std::vector<Span>& all = spans[s];
        if (all.empty()) continue;
        std::sort(all.begin(), all.end(), [](const Span& a, const Span& b) {
            if (a.first_col != b.first_col) return a.first_col < b.first_col;
            if (a.last_col != b.last_col) return a.last_col < b.last_col;
            return a.first_row < b.first_row;
        });
        size_t kept = 0;
        for (const Span& x : all) {
            Span& last = all[kept == 0 ? 0 : kept - 1];
            if (kept > 0 && last.first_col == x.first_col && last.last_col == x.last_col && x.first_row <= last.last_row + 1)
                last.last_row = std::max(last.last_row, x.last_row);
            else
                all[kept++] = x;
        }
        all.resize(kept);
        Sheet& sheet = sheets_[s];
        sheet.read_rows.assign(kMaxColumns, {});
        sheet.cursor.assign(kMaxColumns, 0);
        std::vector<const Span*> active;  // the spans over the column, in order of their first column
        size_t next = 0;
        for (uint32_t col = 0; col < kMaxColumns; ++col) {
            while (next < all.size() && all[next].first_col == col) active.push_back(&all[next++]);
            std::erase_if(active, [col](const Span* x) { return x->last_col < col; });
            if (active.empty()) continue;
            column.clear();
            for (const Span* x : active) column.push_back({x->first_row, x->last_row});
            std::sort(column.begin(), column.end(), [](const Rows& a, const Rows& b) { return a.first < b.first; });
            std::vector<Rows>& merged = sheet.read_rows[col];
            for (const Rows& r : column) {
                if (!merged.empty() && r.first <= merged.back().last + 1) merged.back().last = std::max(merged.back().last, r.last);
                else merged.push_back(r);
            }
            merged.shrink_to_fit();
        }
    }
}

bool FormulaResults::reads_rows(size_t sheet, uint32_t row, uint32_t col) const {
    const std::vector<Rows>& rows = sheets_[sheet].read_rows[col];
    uint32_t& cursor = sheets_[sheet].cursor[col];
    // Cells come in row order: the interval of the last look-up, or the next one, nearly always holds the answer.
    if (cursor < rows.size() && rows[cursor].first <= row) {
        if (row <= rows[cursor].last) return true;
        if (cursor + 1 == rows.size() || row < rows[cursor + 1].first) return false;
        if (row <= rows[cursor + 1].last) {
            ++cursor;
            return true;
        }
    }
    auto after = std::upper_bound(rows.begin(), rows.end(), row, [](uint32_t r, const Rows& x) { return r < x.first; });
    if (after == rows.begin()) return false;
    cursor = uint32_t(after - rows.begin() - 1);
    return row <= rows[cursor].last;
}

void FormulaResults::add_value(size_t sheet, uint32_t row, uint32_t col, CalcValue value) {
    if (value.is(CalcValue::Kind::Number)) return add_number(sheet, row, col, value.number);
    if (computed_ || !reads(sheet, row, col)) return;
    sheets_[sheet].cells.push_back({double(others_.size()), key_of(row, col), kOther});
    others_.push_back(std::move(value));
}

void FormulaResults::add_number(size_t sheet, uint32_t row, uint32_t col, double number) {
    if (!computed_ && reads(sheet, row, col)) sheets_[sheet].cells.push_back({number, key_of(row, col), kNumber});
}

void FormulaResults::add_shared_text(size_t sheet, uint32_t row, uint32_t col, uint32_t index) {
    if (computed_ || index >= uint32_t(INT32_MAX) + kShared || !reads(sheet, row, col)) return;
    sheets_[sheet].cells.push_back({0, key_of(row, col), kShared - int32_t(index)});
}

// The values and the formulas of a sheet by key, one for each cell: a formula over a value, and
// of two values or two formulas the last given; a formula given over is not computed. The values
// come in row order: the formulas are merged in from the back, in the room after them.
void FormulaResults::sort_cells(size_t sheet, std::vector<Cell> formula_cells) {
    Sheet& s = sheets_[sheet];
    std::vector<Cell>& cells = s.cells;
    auto by_key = [](const Cell& a, const Cell& b) { return a.key < b.key; };
    if (!std::is_sorted(cells.begin(), cells.end(), by_key)) std::stable_sort(cells.begin(), cells.end(), by_key);
    if (!std::is_sorted(formula_cells.begin(), formula_cells.end(), by_key))
        std::stable_sort(formula_cells.begin(), formula_cells.end(), by_key);
    size_t value = cells.size(), formula = formula_cells.size();
    cells.resize(value + formula);
    for (size_t at = cells.size(); formula > 0;) {
        // Of equal keys the formula goes last.
        if (value > 0 && cells[value - 1].key > formula_cells[formula - 1].key) cells[--at] = cells[--value];
        else cells[--at] = formula_cells[--formula];
    }
    std::vector<Cell>().swap(formula_cells);
    size_t kept = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i + 1 < cells.size() && cells[i].key == cells[i + 1].key) {
            if (cells[i].ref >= 0) give_up(formulas_[size_t(cells[i].ref)], not_computed::kCellTwice);
            continue;
        }
        if (cells[i].ref >= 0) {
            s.formula_keys.push_back(cells[i].key);
            s.formula_index.push_back(uint32_t(cells[i].ref));
        }
        cells[kept++] = cells[i];
    }
    cells.resize(kept);
    // The cells, and the formula cells apart, again by column, then row, as the areas formulas
    // read are most often a cell or part of a column.
    s.column_order = by_column(cells);
    const std::vector<uint32_t> order = by_column(s.formula_keys);
    std::vector<uint32_t> keys(order.size()), index(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const uint32_t key = s.formula_keys[order[i]];
        keys[i] = column_key(key >> 8, key & 0xFF);
        index[i] = s.formula_index[order[i]];
    }
    s.formula_keys = std::move(keys);
    s.formula_index = std::move(index);
    std::vector<std::vector<Rows>>().swap(s.read_rows);
    std::vector<uint32_t>().swap(s.cursor);
}

CalcValue FormulaResults::result_of(const Formula& f) const {
    switch (f.kind) {
    case CalcValue::Kind::Number: return CalcValue::of_number(f.number);
    case CalcValue::Kind::Bool: return CalcValue::of_bool(f.number != 0);
    case CalcValue::Kind::Error: return CalcValue::of_error(uint8_t(f.number));
    case CalcValue::Kind::Text: return CalcValue::of_text(texts_[size_t(f.number)]);
    case CalcValue::Kind::Empty: break;
    }
    return CalcValue::empty();
}

std::string_view FormulaResults::why_not(size_t formula) const {
    const Formula& f = formulas_[formula];
    if (f.state == Formula::State::Done) return {};
    if (f.state == Formula::State::Pending) return not_computed::kCircle;  // never reached: in a circle, or reading one
    return reasons_[f.why];
}

std::optional<CalcValue> FormulaResults::result(size_t formula) const {
    const Formula& f = formulas_[formula];
    if (f.state != Formula::State::Done) return std::nullopt;
    return result_of(f);
}

std::optional<CalcValue> FormulaResults::value(size_t sheet, uint32_t row, uint32_t col) const {
    CalcValue v;
    if (!value_into(sheet, row, col, v)) return std::nullopt;
    return v;
}

bool FormulaResults::value_into(size_t sheet, uint32_t row, uint32_t col, CalcValue& out) const {
    if (budget_ == 0 || sheet >= sheets_.size()) return false;
    --budget_;
    const Cell* c = find_cell(sheet, row, col);
    if (!c) {
        out = CalcValue::empty();
        return true;
    }
    return known_into(*c, out);
}

const FormulaResults::Cell* FormulaResults::find_cell(size_t sheet, uint32_t row, uint32_t col) const {
    const std::vector<Cell>& cells = sheets_[sheet].cells;
    // From where the last look-up stood: formulas are computed near those before them.
    size_t& cursor = sheets_[sheet].value_cursor;
    const uint32_t key = key_of(row, col);
    auto it = cells.begin() + ptrdiff_t(std::min(cursor, cells.size()));
    it = it != cells.end() && it->key < key ? gallop(it, cells.end(), key) : gallop_back(cells.begin(), it, key);
    cursor = size_t(it - cells.begin());
    return it == cells.end() || it->key != key ? nullptr : &*it;
}

bool FormulaResults::number_at(size_t sheet, uint32_t row, uint32_t col, double& out) const {
    // What value_into takes for a number, when more than that is left: it leaves some then.
    if (budget_ <= 1 || sheet >= sheets_.size()) return false;
    const Cell* c = find_cell(sheet, row, col);
    if (!c) return false;
    if (c->ref >= 0) {
        const Formula& f = formulas_[size_t(c->ref)];
        if (f.state != Formula::State::Done || f.kind != CalcValue::Kind::Number) return false;
        out = f.number;
    } else if (c->ref == kNumber && std::isfinite(c->number)) {
        out = c->number;
    } else {
        return false;
    }
    --budget_;
    return true;
}

bool FormulaResults::spend(uint64_t work) const {
    if (work >= budget_) {
        budget_ = 0;
        return false;
    }
    budget_ -= work;
    return true;
}

void FormulaResults::set_hidden_rows(size_t sheet, std::vector<uint32_t> rows, bool all) {
    if (sheet >= sheets_.size()) return;
    std::sort(rows.begin(), rows.end());
    sheets_[sheet].hidden_rows = std::move(rows);
    sheets_[sheet].hides_all_rows = all;
}

bool FormulaResults::any_row_hidden(size_t sheet, uint32_t first_row, uint32_t last_row) const {
    if (sheet >= sheets_.size()) return true;
    const Sheet& s = sheets_[sheet];
    if (s.hides_all_rows) return true;
    auto it = std::lower_bound(s.hidden_rows.begin(), s.hidden_rows.end(), first_row);
    return it != s.hidden_rows.end() && *it <= last_row;
}

void FormulaResults::set_filters_rows(size_t sheet, bool filters) {
    if (sheet < sheets_.size()) sheets_[sheet].filters_rows = filters;
}

bool FormulaResults::hides_rows_by_hand(size_t sheet) const {
    // Hiding the rows without a ROW record leaves the rows unlisted: which are hidden is unknown.
    return sheet < sheets_.size() && !sheets_[sheet].filters_rows && !sheets_[sheet].hides_all_rows;
}

std::optional<bool> FormulaResults::subtotal_at(size_t sheet, uint32_t row, uint32_t col) const {
    if (sheet >= sheets_.size()) return std::nullopt;
    const Cell* c = find_cell(sheet, row, col);
    if (!c || c->ref < 0) return false;
    const Formula& f = formulas_[size_t(c->ref)];
    if (f.compiled == kNotCompiled) return std::nullopt;
    switch (compiled_[f.compiled].subtotal_call()) {
    case CompiledFormula::SubtotalCall::None: return false;
    case CompiledFormula::SubtotalCall::Whole: return true;
    case CompiledFormula::SubtotalCall::Inside: break;
    }
    return std::nullopt;
}

bool FormulaResults::for_each_value(const CellArea& area,
                                    const std::function<void(uint32_t, uint32_t, const CalcValue&)>& fn) const {
    if (area.sheet >= sheets_.size()) return false;
    const std::vector<Cell>& cells = sheets_[area.sheet].cells;
    CalcValue v;
    if (area.first_col == area.last_col) {
        for (const uint32_t i : column_cells(area)) {
            if (budget_ == 0) return false;
            --budget_;
            if (!known_into(cells[i], v)) return false;
            fn(cells[i].key >> 8, cells[i].key & 0xFF, v);
        }
        return true;
    }
    return walk(cells, area, budget_, [&](size_t i) {
        if (!known_into(cells[i], v)) return false;
        fn(cells[i].key >> 8, cells[i].key & 0xFF, v);
        return true;
    });
}

// Down one column (SUM(H11:H900)): its cells alone, in row order, as indexes into the sheet's cells.
std::span<const uint32_t> FormulaResults::column_cells(const CellArea& area) const {
    const std::vector<Cell>& cells = sheets_[area.sheet].cells;
    const std::vector<uint32_t>& order = sheets_[area.sheet].column_order;
    auto at = [&](uint32_t i) { return column_key(cells[i].key >> 8, cells[i].key & 0xFF); };
    auto first = std::lower_bound(order.begin(), order.end(), column_key(area.first_row, area.first_col),
                                  [&](uint32_t i, uint32_t key) { return at(i) < key; });
    auto end = std::upper_bound(first, order.end(), column_key(area.last_row, area.first_col),
                                [&](uint32_t key, uint32_t i) { return key < at(i); });
    return {first, end};
}

bool FormulaResults::take_numbers(const CellArea& area, NumbersTaken& into) const {
    if (area.sheet >= sheets_.size() || area.first_col != area.last_col) return CellSource::take_numbers(area, into);
    // A total down a column, the commonest of them: its numbers taken in place, the other cells
    // as for_each_value gives them.
    const std::vector<Cell>& cells = sheets_[area.sheet].cells;
    CalcValue v;
    for (const uint32_t i : column_cells(area)) {
        if (budget_ == 0) return false;
        --budget_;
        const Cell& c = cells[i];
        if (c.ref == kNumber) {
            if (budget_ == 0) return false;
            if (!std::isfinite(c.number)) {
                read_damage_ = true;
                return false;
            }
            if (!into.error) into.take(c.number);
            continue;
        }
        if (!known_into(c, v)) return false;
        into.take_cell(v);
    }
    return true;
}

bool FormulaResults::known_into(const Cell& c, CalcValue& v) const {
    if (c.ref == kNumber) {
        // Most cells: set in place, so that a walk over a column builds no value of its own.
        v.kind = CalcValue::Kind::Number;
        v.number = c.number;
        v.error = 0;
        v.text.clear();
        if (!std::isfinite(c.number)) {
            read_damage_ = true;  // no writer stores NaN or an infinity
            return false;
        }
        return budget_ > 0;  // as a text of no length costs
    }
    if (c.ref == kOther) {
        v = others_[size_t(c.number)];
    } else if (c.ref <= kShared) {
        // Decoded once: a column of contracts reads a few strings again and again.
        const uint32_t index = uint32_t(kShared - c.ref);
        auto it = shared_texts_.find(index);
        if (it == shared_texts_.end()) it = shared_texts_.emplace(index, shared_text_(index)).first;
        v.kind = CalcValue::Kind::Text;
        v.number = 0;
        v.error = 0;
        v.text = it->second;
    } else {
        const Formula& f = formulas_[size_t(c.ref)];
        if (f.state != Formula::State::Done) {
            read_unknown_ = true;
            return false;
        }
        v = result_of(f);
    }
    // Long texts cost their length.
    if (v.text.size() / 64 >= budget_) return false;
    budget_ -= v.text.size() / 64;
    return true;
}

// For each formula in turn, the formulas it reads, appended to `inputs`; `waiting`: how many each
// one reads. Returns how many formulas, from the first, were linked before the work allowed ran out.
size_t FormulaResults::link_formulas(std::vector<uint32_t>& inputs, std::vector<uint32_t>& waiting) const {
    uint64_t budget = kCellVisitBudget;
    std::vector<size_t> from(sheets_.size(), 0);  // formulas come in the order of their cells: so do most of what they read
    for (size_t f = 0; f < formulas_.size(); ++f) {
        const Formula& formula = formulas_[f];
        if (formula.state != Formula::State::Pending) continue;
        const size_t before = inputs.size();
        const FormulaAddress site = site_of(formula.sheet, formula.key);
        for (const CellArea& relative : compiled_[formula.compiled].relative_references()) {
            const CellArea a = CompiledFormula::place(relative, site);
            if (a.sheet >= sheets_.size()) continue;
            const Sheet& s = sheets_[a.sheet];
            bool ok = walk_columns(s.formula_keys, a, budget, from[a.sheet], [&](size_t i) {
                inputs.push_back(s.formula_index[i]);
                return inputs.size() <= kLinkBudget;
            });
            if (!ok) {
                inputs.resize(before);
                return f;
            }
        }
        waiting[f] = uint32_t(inputs.size() - before);
    }
    return formulas_.size();
}

// Kahn's order: those in a circle, and whatever reads them, are never reached.
void FormulaResults::compute() {
    if (computed_) return;
    if (!indexed_) index_reads();
    computed_ = true;
    compiled_by_hash_ = {};
    recent_ = {};
    std::vector<std::vector<Cell>> formula_cells(sheets_.size());
    {
        std::vector<size_t> per_sheet(sheets_.size(), 0);
        for (const Formula& formula : formulas_) ++per_sheet[formula.sheet];
        for (size_t s = 0; s < sheets_.size(); ++s) formula_cells[s].reserve(per_sheet[s]);
    }
    for (size_t f = 0; f < formulas_.size(); ++f) {
        Formula& formula = formulas_[f];
        if (formula.compiled == kNotCompiled && formula.state == Formula::State::Pending) give_up(formula, not_computed::kTokens);
        formula_cells[formula.sheet].push_back({0, formula.key, int32_t(f)});
    }
    for (size_t s = 0; s < sheets_.size(); ++s) sort_cells(s, std::move(formula_cells[s]));
    std::vector<uint32_t> waiting(formulas_.size(), 0);
    // The readers of each formula, in the order of the readers: dependents[first[i]] up to first[i + 1].
    std::vector<uint32_t> first(formulas_.size() + 1, 0), dependents;
    {
        std::vector<uint32_t> inputs;
        // Formulas past the links that fit are not computed; whatever reads one of them is not either.
        for (size_t f = link_formulas(inputs, waiting); f < formulas_.size(); ++f)
            if (formulas_[f].state == Formula::State::Pending) give_up(formulas_[f], not_computed::kWork);
        for (uint32_t input : inputs) ++first[input + 1];
        for (size_t f = 0; f < formulas_.size(); ++f) first[f + 1] += first[f];
        dependents.resize(inputs.size());
        std::vector<uint32_t> next(first.begin(), first.end() - 1);
        size_t at = 0;
        for (size_t f = 0; f < formulas_.size(); ++f)
            for (uint32_t i = 0; i < waiting[f]; ++i) dependents[next[inputs[at++]]++] = uint32_t(f);
    }
    size_t texts = 0;  // characters of the text results held
    std::vector<uint32_t> ready;
    for (size_t f = 0; f < formulas_.size(); ++f)
        if (waiting[f] == 0) ready.push_back(uint32_t(f));
    while (!ready.empty()) {
        const uint32_t done = ready.back();
        Formula& f = formulas_[done];
        ready.pop_back();
        if (f.state == Formula::State::Pending) {
            f.state = Formula::State::Unknown;
            read_unknown_ = read_damage_ = false;
            std::string_view stopped_in;
            std::optional<CalcValue> v = compiled_[f.compiled].evaluate(*this, site_of(f.sheet, f.key), &stopped_in);
            if (!v) {
                // The work bound first: past it every read fails. A function that reads a formula
                // kept is not what stopped.
                give_up(f, budget_ == 0      ? not_computed::kWork
                           : read_damage_    ? not_computed::kDamage
                           : read_unknown_   ? not_computed::kKeptInput
                           : !stopped_in.empty() ? stopped_in
                                                 : not_computed::kLocale);
            } else if (v->text.size() > kTextBudget - texts) {
                give_up(f, not_computed::kWork);
            } else {
                texts += v->text.size();
                f.kind = v->kind;
                f.state = Formula::State::Done;
                switch (v->kind) {
                case CalcValue::Kind::Number: case CalcValue::Kind::Bool: f.number = v->number; break;
                case CalcValue::Kind::Error: f.number = v->error; break;
                case CalcValue::Kind::Text:
                    f.number = double(texts_.size());
                    texts_.push_back(std::move(v->text));
                    break;
                case CalcValue::Kind::Empty: break;
                }
            }
        }
        for (uint32_t d = first[done]; d < first[done + 1]; ++d)
            if (--waiting[dependents[d]] == 0) ready.push_back(dependents[d]);
    }
}

} // namespace xls
