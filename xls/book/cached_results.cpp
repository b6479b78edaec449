#include "xls/book/cached_results.h"
#include "xls/book/formula_cache_bytes.h"

#include "xls/base/sorted_find.h"
#include "xls/biff/formula_record.h"
#include "xls/biff/formula_tokens.h"
#include "xls/biff/substream_depth.h"
#include "xls/biff/xl_string.h"
#include "xls/calc/formula_results.h"
#include "xls/sheet/cell_records.h"
#include "xls/stream/workbook_stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>

namespace xls {

namespace {

namespace rt = biff::rt;

namespace bf = biff::formula;

// EXTERNNAME's name, after six bytes, for add-in functions and names of other workbooks alike;
// empty when cut short.
std::u16string external_name(std::span<const uint8_t> d) {
    try {
        ByteReader r(d, "EXTERNNAME 记录");
        r.skip(6);
        return read_xl_string(r, LengthField::Byte);
    } catch (const Error&) {
        return {};
    }
}

// A defined name's text; nullopt for a built-in name (a code) or one cut short.
std::optional<std::u16string> defined_name_text(std::span<const uint8_t> d) {
    namespace dn = biff::defined_name;
    const auto name = Fields<dn::kNameAt + 1>::of(d);
    if (!name || (name->u16<dn::kFlagsAt>() & dn::kBuiltin)) return std::nullopt;
    try {
        ByteReader r(d, "NAME 记录");
        r.skip(dn::kNameAt);
        return read_xl_chars(r, name->u8<dn::kNameLengthAt>());
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

class CachedResults::SheetCaches final : public FormulaCaches {
public:
    void reserve(size_t formulas) { entries_.reserve(formulas); }
    void add(uint32_t row, uint32_t col, const std::array<uint8_t, 8>& value, std::span<const uint8_t> string) {
        Entry e{key_of(row, col), kNoString, value};
        if (!string.empty()) {
            if (string_rows_.empty() || string_rows_.back().first != row) string_rows_.emplace_back(row, 0);
            string_rows_.back().second += string.size();
            e.string = uint32_t(string_at_.size());
            string_at_.push_back({strings_.size(), string.size()});
            put_bytes(strings_, string);
        }
        entries_.push_back(e);
    }
    void sort() {
        // They come in the order of their cells nearly always.
        auto by_key = [](const Entry& a, const Entry& b) { return a.first < b.first; };
        if (!std::is_sorted(entries_.begin(), entries_.end(), by_key)) std::stable_sort(entries_.begin(), entries_.end(), by_key);
        auto by_first = [](const auto& a, const auto& b) { return a.first < b.first; };
        if (!std::is_sorted(string_rows_.begin(), string_rows_.end(), by_first))
            std::stable_sort(string_rows_.begin(), string_rows_.end(), by_first);
    }

    std::optional<FormulaCache> at(uint32_t row, uint32_t column) const override {
        const uint32_t key = key_of(row, column);
        auto it = find_from(entries_, entry_cursor_, key);
        if (it == entries_.end() || it->first != key) return std::nullopt;
        FormulaCache cache{it->value, {}};
        if (it->string != kNoString)
            cache.string = std::span<const uint8_t>(strings_).subspan(string_at_[it->string].first, string_at_[it->string].second);
        return cache;
    }
    size_t string_bytes(uint32_t row) const override {
        auto it = std::lower_bound(string_rows_.begin(), string_rows_.end(), row, [](const auto& e, uint32_t r) { return e.first < r; });
        size_t bytes = 0;
        for (; it != string_rows_.end() && it->first == row; ++it) bytes += it->second;
        return bytes;
    }

private:

    // A new cache in 16 bytes: most are numbers; the STRING records of texts stand apart.
    static constexpr uint32_t kNoString = UINT32_MAX;
    struct Entry {
        uint32_t first;  // the key, as find() reads it
        uint32_t string;  // into string_at_
        std::array<uint8_t, 8> value;
    };
    std::vector<Entry> entries_;  // by key
    Bytes strings_;
    std::vector<std::pair<size_t, size_t>> string_at_;  // offset and size in strings_
    mutable size_t entry_cursor_ = 0;
    std::vector<std::pair<uint32_t, size_t>> string_rows_;    // by row
};

namespace {

// One computation: the formulas of every sheet as the save writes them, then the cells they read,
// each cell once as its sheet's model reads it.
class Computation {
public:
    Computation(const WorkbookStream& ws, const std::vector<const SheetModel*>& models,
                const std::vector<const SheetModel::FormulaPlan*>& plans)
        : ws_(ws), models_(models), plans_(plans),
          results_(ws.sheets().size(), [&ws](uint32_t index) { return utf8_to_utf16(ws.strings().text(index)); }) {}

    void run(std::vector<std::unique_ptr<CachedResults::SheetCaches>>& out, FormulaCacheReport& report);

private:
    FormulaContext context() const;
    void read_formulas(size_t sheet, const FormulaContext& ctx);
    void read_values(size_t sheet);

    const WorkbookStream& ws_;
    const std::vector<const SheetModel*>& models_;
    const std::vector<const SheetModel::FormulaPlan*>& plans_;
    FormulaResults results_;
    std::vector<std::span<const uint8_t>> runs_;  // of each formula, as the model holds it, with the cache it has
    // Each one's value bytes, kept while its record is at hand: read again later, most records
    // are out of the processor's caches.
    std::vector<std::array<uint8_t, 8>> cached_;
    std::vector<std::vector<std::u16string>> external_names_;  // by SUPBOOK
    bool date_1904_ = false;
    static constexpr size_t kReservedCells = 1u << 20;
};

FormulaContext Computation::context() const {
    FormulaContext c;
    c.sheet_of_xti = [this](uint16_t ixti) -> std::optional<size_t> {
        if (ixti >= ws_.externsheet().size()) return std::nullopt;
        const Xti& x = ws_.externsheet()[ixti];
        if (x.supbook >= ws_.supbooks().size() || ws_.supbooks()[x.supbook] != SupBookKind::ThisWorkbook) return std::nullopt;
        if (x.first_sheet < 0 || x.first_sheet != x.last_sheet || size_t(x.first_sheet) >= ws_.sheets().size()) return std::nullopt;
        if (!models_[size_t(x.first_sheet)]) return std::nullopt;
        return size_t(x.first_sheet);
    };
    c.defined_name = [this](uint16_t index) -> std::optional<std::u16string> {
        if (index == 0 || index > ws_.name_count()) return std::nullopt;
        return defined_name_text(ws_.name_data(index - 1));
    };
    c.external_name = [this](uint16_t ixti, uint16_t index) -> std::optional<std::u16string> {
        if (ixti >= ws_.externsheet().size()) return std::nullopt;
        size_t book = ws_.externsheet()[ixti].supbook;
        if (book >= external_names_.size() || index == 0 || index > external_names_[book].size()) return std::nullopt;
        return external_names_[book][index - 1];
    };
    c.date_1904 = date_1904_;
    return c;
}

void Computation::read_formulas(size_t sheet, const FormulaContext& ctx) {
    const SheetModel& model = *models_[sheet];
    // The formulas as the save writes them, through the plan the save takes them from.
    const SheetModel::FormulaPlan& plan = *plans_[sheet];
    // The tokens of each shared formula, by its host cell as written, before the cells that use it.
    std::map<uint32_t, Bytes> shared;
    if (model.holds_shared_formulas()) model.for_each_formula_run([&](uint32_t row, uint16_t col, std::span<const uint8_t> rec) {
        if (cells::formula_links(rec).companion != rt::ShrFmla) return;
        const std::span<const uint8_t> w = plan.moved(rec, row, col, false);
        const RunParts p = parts_of(w, 0, w.size());
        for (size_t at = biff::record_at(w, 0, "公式记录").end(); at < p.run_end;) {
            biff::Record r = biff::record_at(w, at, "公式记录");
            const auto f = Fields<10>::of(r.data);
            if (r.type == rt::ShrFmla && f && f->u16<8>() <= r.data.size() - 10)
                shared[key_of(row, col)] = Bytes(r.data.begin() + 10, r.data.begin() + 10 + f->u16<8>());
            at = r.end();
        }
    });
    results_.reserve_formulas(results_.formula_count() + model.formulas_read());
    runs_.reserve(runs_.size() + model.formulas_read());
    cached_.reserve(cached_.size() + model.formulas_read());
    model.for_each_formula_run([&](uint32_t row, uint16_t col, std::span<const uint8_t> rec) {
        const std::optional<size_t> id = results_.add_formula(sheet, row, col);
        if (!id) return;
        runs_.push_back(rec);
        // The sheet's model holds FORMULA data of 22 bytes or more.
        std::array<uint8_t, 8>& value = cached_.emplace_back();
        if (const auto f = Fields<biff::kRecordHeader + bf::kValueAt + bf::kValueSize>::of(rec))
            std::copy_n(f->bytes().begin() + biff::kRecordHeader + bf::kValueAt, bf::kValueSize, value.begin());
        const std::span<const uint8_t> w = plan.moved(rec, row, col);
        const std::span<const uint8_t> d = biff::record_at(w, 0, "公式记录").data;
        const auto f = Fields<bf::kTokensAt>::of(d);
        if (!f || f->u16<bf::kTokensLengthAt>() > d.size() - bf::kTokensAt) {
            results_.set_tokens(*id, std::nullopt);
            return;
        }
        const std::span<const uint8_t> rgce = d.subspan(bf::kTokensAt, f->u16<bf::kTokensLengthAt>());
        if (const auto exp = Fields<5>::of(rgce); rgce.size() == 5 && ptg::base_id(exp->u8<0>()) == ptg::Exp) {
            // A cell of a shared formula: the host's tokens, read from this cell.
            uint32_t host_row = exp->u16<1>(), host_col = exp->u16<3>();
            auto it = shared.find(key_of(host_row, column_of_key(host_col)));
            if (host_row < kMaxRows && host_col < kMaxColumns && it != shared.end()) results_.compile_tokens(*id, it->second, true, ctx);
            else results_.set_tokens(*id, std::nullopt);
        } else {
            results_.compile_tokens(*id, rgce, false, ctx);
        }
    });
}

void Computation::read_values(size_t sheet) {
    // Most columns: no formula reads them.
    std::array<bool, kMaxColumns> read{};
    bool any = false;
    for (uint32_t col = 0; col < kMaxColumns; ++col) any |= read[col] = results_.reads_column(sheet, col);
    if (!any) return;
    // Room for a cell of each row in each column read, and the formulas merged in after: a bound,
    // for most of it stays untouched.
    const size_t columns = size_t(std::count(read.begin(), read.end(), true));
    results_.reserve_cells(sheet, std::min(models_[sheet]->row_count() * columns, kReservedCells) + models_[sheet]->formulas_read());
    models_[sheet]->for_each_cell_in(read, [&](uint32_t row, uint32_t col, std::span<const uint8_t> rec) {
        const uint16_t type = cells::record_type(rec);
        if (type == rt::Formula) return;
        // Most cells are numbers; of the others, no formula reads most.
        if (const std::optional<double> number = cells::number_of(rec, uint16_t(col))) return results_.add_number(sheet, row, col, *number);
        if (!results_.reads(sheet, row, col)) return;
        std::optional<cells::CellContent> c = cells::content_of(type, biff::record_at(rec, 0, "单元格记录").data, col);
        if (!c) return;
        switch (c->kind) {
        case cells::CellContent::Kind::Number: results_.add_value(sheet, row, col, CalcValue::of_number(c->number)); break;
        case cells::CellContent::Kind::SharedString:
            if (c->index < ws_.strings().size()) results_.add_shared_text(sheet, row, col, c->index);
            break;
        case cells::CellContent::Kind::Text: results_.add_value(sheet, row, col, CalcValue::of_text(utf8_to_utf16(c->text))); break;
        case cells::CellContent::Kind::Bool: results_.add_value(sheet, row, col, CalcValue::of_bool(c->code != 0)); break;
        case cells::CellContent::Kind::Error: results_.add_value(sheet, row, col, CalcValue::of_error(c->code)); break;
        }
    });
}

void Computation::run(std::vector<std::unique_ptr<CachedResults::SheetCaches>>& out, FormulaCacheReport& report) {
    for (const biff::Record& r : ws_.globals()) {
        if (const auto f = Fields<2>::of(r.data); r.type == rt::Date1904 && f) date_1904_ = f->u16<0>() != 0;
        if (r.type == rt::SupBook) external_names_.emplace_back();
        // Add-in functions and names of other workbooks alike: the name stands after six bytes.
        if (r.type == rt::ExternName && !external_names_.empty()) external_names_.back().push_back(external_name(r.data));
    }
    // The models given are the sheets formulas stand in or read: only those are read.
    const size_t n = ws_.sheets().size();
    const FormulaContext ctx = context();
    for (size_t i = 0; i < n; ++i)
        if (models_[i] && models_[i]->holds_formulas() && plans_[i]) read_formulas(i, ctx);
    for (size_t i = 0; i < n; ++i) {
        if (!models_[i]) continue;
        read_values(i);
        results_.set_hidden_rows(i, models_[i]->hidden_rows(), models_[i]->hides_rows_by_default());
        results_.set_filters_rows(i, models_[i]->filters_rows());
    }
    results_.compute();

    out.clear();
    out.resize(n);
    for (size_t i = 0; i < runs_.size(); ++i) {
        const std::optional<CalcValue> result = results_.result(i);
        if (!result) {
            report.keep(FormulaCacheReport::Kept::NotComputed);
            ++report.not_computed_by[std::string(results_.why_not(i))];
            continue;
        }
        const std::optional<bool> kept = caches_number(cached_[i], *result);
        if (kept ? *kept : caches(runs_[i], *result)) {
            ++report.right_already;
            continue;
        }
        const FormulaAddress f = results_.address(i);
        std::optional<Bytes> string;
        if (result->is(CalcValue::Kind::Text) && !result->text.empty()) {
            string = string_record(result->text);
            if (!string) {
                report.keep(FormulaCacheReport::Kept::TextTooLong);
                continue;
            }
        }
        ++report.renewed;
        if (!out[f.sheet]) {
            out[f.sheet] = std::make_unique<CachedResults::SheetCaches>();
            out[f.sheet]->reserve(models_[f.sheet]->formulas_read());
        }
        out[f.sheet]->add(f.row, f.col, formula_value(*result), string ? std::span<const uint8_t>(*string) : std::span<const uint8_t>());
    }
    for (auto& sheet : out)
        if (sheet) sheet->sort();
}

}  // namespace

CachedResults::CachedResults() = default;
CachedResults::CachedResults(CachedResults&&) noexcept = default;
CachedResults& CachedResults::operator=(CachedResults&&) noexcept = default;
CachedResults::~CachedResults() = default;

CachedResults CachedResults::compute(const WorkbookStream& stream, const std::vector<const SheetModel*>& models,
                                     const std::vector<const SheetModel::FormulaPlan*>& plans) {
    CachedResults results;
    // Cached values are a courtesy to readers that do not calculate; the save goes on without,
    // and every formula keeps the cache it had.
    auto give_up = [&](std::string why) {
        results.sheets_.clear();
        results.report_ = FormulaCacheReport();
        size_t formulas = 0;
        for (const SheetModel* m : models)
            if (m) formulas += m->formulas_read();
        results.report_.keep(FormulaCacheReport::Kept::ComputationFailed, formulas);
        results.report_.failure = std::move(why);
    };
    try {
        Computation c(stream, models, plans);
        c.run(results.sheets_, results.report_);
    } catch (const Error& e) {
        give_up(e.what());
    } catch (const std::bad_alloc&) {
        give_up("内存不足");
    }
    return results;
}

const FormulaCaches* CachedResults::of_sheet(size_t sheet) const {
    return sheet < sheets_.size() && sheets_[sheet] ? sheets_[sheet].get() : nullptr;
}

} // namespace xls
