#include "xls/book/cached_results.h"

#include "xls/sheet/cell_records.h"
#include "xls/calc/formula_results.h"
#include "xls/biff/formula_tokens.h"
#include "xls/stream/workbook_stream.h"
#include "xls/stream/stream_splice.h"
#include "xls/biff/xl_string.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>

namespace xls {

namespace {

namespace rt = biff::rt;

constexpr size_t kFormulaValueAt = 6;  // in a FORMULA's data: row, column, XF, then the value
constexpr size_t kFormulaTokensAt = 22;

uint32_t key_of(uint32_t row, uint32_t col) { return row << 8 | col; }

// Where a formula stands in the stream.
struct FormulaCell {
    size_t sheet = 0;
    uint32_t row = 0, col = 0;
    size_t record = 0;         // stream offset of the FORMULA's header
    size_t run_end = 0;        // after the FORMULA and its SHRFMLA, ARRAY or TABLE
    size_t string_record = 0;  // of the STRING after it; 0 when none
    size_t string_end = 0;     // after that STRING and its CONTINUE records
    std::span<const uint8_t> rgce;
    std::optional<uint32_t> result;  // its number among the results; none when it cannot be computed
};

using SharedFormulas = std::map<uint32_t, std::span<const uint8_t>>;  // SHRFMLA tokens by their host cell

// Any FORMULA record among `records` (whole records, as in a stream).
bool holds_formulas(std::span<const uint8_t> records) {
    for (size_t at = 0; records.size() - at >= biff::kRecordHeader;) {
        if (get_u16(&records[at]) == rt::Formula) return true;
        at += biff::kRecordHeader + get_u16(&records[at + 2]);
        if (at > records.size()) break;
    }
    return false;
}

class Book {
public:
    Book(const WorkbookStream& ws, std::span<const uint8_t> stream)
        : ws_(ws), stream_(stream), results_(ws.sheets().size(), [&ws](uint32_t index) {
              return utf8_to_utf16(ws.strings().text(index));
          }) {}

    void read();
    void compute() { results_.compute(); }
    void write(Bytes& out) const;

private:
    void read_formulas(size_t sheet);
    void read_values(size_t sheet);
    template <class Want, class Fn>
    void each_constant(uint16_t type, std::span<const uint8_t> data, Want&& want, Fn&& fn) const;
    FormulaContext context() const;

    const WorkbookStream& ws_;
    std::span<const uint8_t> stream_;
    FormulaResults results_;
    std::vector<FormulaCell> formulas_;
    std::vector<SharedFormulas> shared_;  // by sheet
    std::vector<std::vector<std::u16string>> external_names_;  // by SUPBOOK
    bool date_1904_ = false;
};

std::u16string short_string(std::span<const uint8_t> d, size_t at, bool one_byte_count) {
    size_t head = one_byte_count ? 2 : 3;
    if (d.size() < at + head) return {};
    size_t cch = one_byte_count ? d[at] : get_u16(&d[at]);
    bool high = d[at + head - 1] & 0x01;
    size_t bytes = cch * (high ? 2 : 1);
    if (d.size() < at + head + bytes) return {};
    return utf8_to_utf16(decode_chars(d.subspan(at + head, bytes), cch, high));
}

// fn(col, content) for the cells of a constant's record that want(col) and that formulas can read.
template <class Want, class Fn>
void Book::each_constant(uint16_t type, std::span<const uint8_t> data, Want&& want, Fn&& fn) const {
    const uint32_t first = get_u16(&data[2]);
    const size_t cells = type == rt::MulRk ? (data.size() >= 12 ? (data.size() - 6) / 6 : 0) : 1;
    for (uint32_t col = first; col < kMaxColumns && col - first < cells; ++col) {
        if (!want(col)) continue;
        std::optional<cells::CellContent> c = cells::content_of(type, data, col);
        if (!c) return;
        if (c->kind == cells::CellContent::Kind::SharedString && c->index >= ws_.strings().size()) continue;
        fn(col, *c);
    }
}

bool is_constant(uint16_t type) {
    switch (type) {
    case rt::Number: case rt::Rk: case rt::MulRk: case rt::LabelSst: case rt::Label: case rt::RString: case rt::BoolErr:
        return true;
    default: return false;
    }
}

// The sheet's formulas; where a later record of the cell counts (the last does, as readers show
// it), the formula is given over: it is left out and keeps its cache.
void Book::read_formulas(size_t sheet) {
    const SheetSubstream& sh = ws_.sheets()[sheet];
    SharedFormulas& shared = shared_[sheet];
    const size_t first = formulas_.size();
    // Constants at or before the last formula cell seen: in a sheet in row order, none.
    std::vector<std::pair<uint32_t, size_t>> suspects;  // key, record
    std::optional<uint32_t> last_key;
    biff::RecordCursor cursor(stream_.subspan(0, sh.end), sh.bof, "工作表");
    int depth = 0;
    // The FORMULA whose STRING, SHRFMLA may follow (a plain index: gcc 12 misreads an optional here).
    constexpr size_t kNoFormula = SIZE_MAX;
    size_t last_formula = kNoFormula;
    while (!cursor.at_end()) {
        biff::Record r = cursor.next();
        std::span<const uint8_t> d = r.data;
        if (r.type == rt::Bof) ++depth;
        if (r.type == rt::Eof && --depth <= 0) break;
        if (depth != 1) continue;
        switch (r.type) {
        case rt::Number: case rt::Rk: case rt::MulRk: case rt::LabelSst: case rt::Label: case rt::RString: case rt::BoolErr:
            if (d.size() >= 6 && last_key && get_u16(&d[2]) < kMaxColumns && key_of(get_u16(&d[0]), get_u16(&d[2])) <= *last_key) {
                const uint32_t row = get_u16(&d[0]);
                each_constant(r.type, d, [](uint32_t) { return true; },
                              [&](uint32_t col, const cells::CellContent&) { suspects.emplace_back(key_of(row, col), r.offset); });
            }
            break;
        case rt::Formula:
            last_formula = kNoFormula;
            if (d.size() >= kFormulaTokensAt && size_t(get_u16(&d[20])) <= d.size() - kFormulaTokensAt &&
                get_u16(&d[2]) < kMaxColumns) {
                FormulaCell f;
                f.sheet = sheet;
                f.row = get_u16(&d[0]);
                f.col = get_u16(&d[2]);
                f.record = r.offset;
                f.run_end = r.end();
                f.rgce = d.subspan(kFormulaTokensAt, get_u16(&d[20]));
                last_key = std::max(last_key.value_or(0), key_of(f.row, f.col));
                last_formula = formulas_.size();
                formulas_.push_back(std::move(f));
            }
            continue;
        case rt::String:
            if (last_formula != kNoFormula) {
                FormulaCell& f = formulas_[last_formula];
                f.string_record = r.offset;
                f.string_end = r.end();
                while (cursor.peek() && cursor.peek()->type == rt::Continue) f.string_end = cursor.next().end();
            }
            break;
        case rt::ShrFmla:
            if (last_formula != kNoFormula && d.size() >= 10 && size_t(get_u16(&d[8])) <= d.size() - 10) {
                const FormulaCell& host = formulas_[last_formula];
                shared.emplace(key_of(host.row, host.col), d.subspan(10, get_u16(&d[8])));
            }
            [[fallthrough]];
        case rt::Array: case rt::Table:
            if (last_formula != kNoFormula) formulas_[last_formula].run_end = r.end();
            continue;
        default: break;
        }
        last_formula = kNoFormula;
    }
    // The formula that counts for each cell: the last record of the cell, if it is a formula.
    std::vector<size_t> by_cell(formulas_.size() - first);
    for (size_t i = 0; i < by_cell.size(); ++i) by_cell[i] = first + i;
    auto key = [this](size_t i) { return key_of(formulas_[i].row, formulas_[i].col); };
    std::stable_sort(by_cell.begin(), by_cell.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    std::vector<bool> given_over(by_cell.size(), false);
    for (size_t i = 0; i + 1 < by_cell.size(); ++i)
        if (key(by_cell[i]) == key(by_cell[i + 1])) given_over[by_cell[i] - first] = true;
    for (const auto& [cell, record] : suspects) {
        auto it = std::lower_bound(by_cell.begin(), by_cell.end(), cell, [&](size_t i, uint32_t k) { return key(i) < k; });
        for (; it != by_cell.end() && key(*it) == cell; ++it)
            if (formulas_[*it].record < record) given_over[*it - first] = true;
    }
    size_t kept = first;
    for (size_t i = first; i < formulas_.size(); ++i)
        if (!given_over[i - first]) formulas_[kept++] = formulas_[i];
    formulas_.resize(kept);
}

// The cells formulas read, each once: the last record of a cell counts.
void Book::read_values(size_t sheet) {
    const SheetSubstream& sh = ws_.sheets()[sheet];
    struct Given {
        uint32_t key;
        size_t record;
    };
    std::vector<Given> given;
    biff::RecordCursor cursor(stream_.subspan(0, sh.end), sh.bof, "工作表");
    int depth = 0;
    while (!cursor.at_end()) {
        biff::Record r = cursor.next();
        if (r.type == rt::Bof) ++depth;
        if (r.type == rt::Eof && --depth <= 0) break;
        if (depth != 1 || !is_constant(r.type) || r.data.size() < 6) continue;
        const uint32_t row = get_u16(&r.data[0]);
        each_constant(r.type, r.data, [&](uint32_t col) { return results_.reads(sheet, row, col); },
                      [&](uint32_t col, const cells::CellContent&) { given.push_back({key_of(row, col), r.offset}); });
    }
    auto by_key = [](const Given& a, const Given& b) { return a.key < b.key; };
    if (!std::is_sorted(given.begin(), given.end(), by_key)) std::stable_sort(given.begin(), given.end(), by_key);
    for (size_t i = 0; i < given.size(); ++i) {
        if (i + 1 < given.size() && given[i].key == given[i + 1].key) continue;
        const biff::Record r = biff::record_at(stream_, given[i].record, "工作表");
        const uint32_t row = given[i].key >> 8, col = given[i].key & 0xFF;
        std::optional<cells::CellContent> c = cells::content_of(r.type, r.data, col);
        if (!c) continue;
        switch (c->kind) {
        case cells::CellContent::Kind::Number: results_.add_value(sheet, row, col, CalcValue::of_number(c->number)); break;
        case cells::CellContent::Kind::SharedString: results_.add_shared_text(sheet, row, col, c->index); break;
        case cells::CellContent::Kind::Text: results_.add_value(sheet, row, col, CalcValue::of_text(utf8_to_utf16(c->text))); break;
        case cells::CellContent::Kind::Bool: results_.add_value(sheet, row, col, CalcValue::of_bool(c->code != 0)); break;
        case cells::CellContent::Kind::Error: results_.add_value(sheet, row, col, CalcValue::of_error(c->code)); break;
        }
    }
}

FormulaContext Book::context() const {
    FormulaContext c;
    c.sheet_of_xti = [this](uint16_t ixti) -> std::optional<size_t> {
        if (ixti >= ws_.externsheet().size()) return std::nullopt;
        const Xti& x = ws_.externsheet()[ixti];
        if (x.supbook >= ws_.supbooks().size() || ws_.supbooks()[x.supbook] != SupBookKind::ThisWorkbook) return std::nullopt;
        if (x.first_sheet < 0 || x.first_sheet != x.last_sheet || size_t(x.first_sheet) >= ws_.sheets().size()) return std::nullopt;
        const SheetSubstream& sh = ws_.sheets()[size_t(x.first_sheet)];
        if (sh.info.kind != SheetKind::Worksheet || !sh.has_substream) return std::nullopt;
        return size_t(x.first_sheet);
    };
    c.defined_name = [this](uint16_t index) -> std::optional<std::u16string> {
        if (index == 0 || index > ws_.name_count()) return std::nullopt;
        Bytes d = ws_.name_data(index - 1);
        if (d.size() < 15 || (get_u16(&d[0]) & 0x0020)) return std::nullopt;  // built-in names are codes
        size_t cch = d[3];
        bool high = d[14] & 0x01;
        if (d.size() < 15 + cch * (high ? 2 : 1)) return std::nullopt;
        return utf8_to_utf16(decode_chars(std::span<const uint8_t>(d).subspan(15, cch * (high ? 2 : 1)), cch, high));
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

void Book::read() {
    for (const biff::Record& r : ws_.globals()) {
        if (r.type == rt::Date1904 && r.data.size() >= 2) date_1904_ = get_u16(&r.data[0]) != 0;
        if (r.type == rt::SupBook) external_names_.emplace_back();
        // Add-in functions and names of other workbooks alike: the name stands after six bytes.
        if (r.type == rt::ExternName && !external_names_.empty()) external_names_.back().push_back(short_string(r.data, 6, true));
    }
    // Formulas read their own sheet and the sheets EXTERNSHEET names: only those are read.
    shared_.resize(ws_.sheets().size());
    std::vector<bool> wanted(ws_.sheets().size(), false);
    for (size_t i = 0; i < ws_.sheets().size(); ++i) {
        const SheetSubstream& sh = ws_.sheets()[i];
        wanted[i] = sh.has_substream && holds_formulas(stream_.subspan(sh.bof, sh.end - sh.bof));
    }
    for (const Xti& x : ws_.externsheet())
        for (int s = std::max<int>(0, x.first_sheet); s <= x.last_sheet && size_t(s) < wanted.size(); ++s) wanted[size_t(s)] = true;
    for (size_t i = 0; i < ws_.sheets().size(); ++i) {
        const SheetSubstream& sh = ws_.sheets()[i];
        wanted[i] = wanted[i] && sh.info.kind == SheetKind::Worksheet && sh.has_substream;
    }
    // Every formula first, then the values: only the cells formulas read are given.
    for (size_t i = 0; i < ws_.sheets().size(); ++i)
        if (wanted[i]) read_formulas(i);
    const FormulaContext ctx = context();
    for (FormulaCell& f : formulas_) {
        const std::optional<size_t> result = results_.add_formula(f.sheet, f.row, f.col);
        if (!result) continue;
        f.result = uint32_t(*result);
        FormulaAddress site{f.sheet, f.row, f.col};
        std::optional<CompiledFormula> compiled;
        if (f.rgce.size() == 5 && ptg::base_id(f.rgce[0]) == ptg::Exp) {
            // A cell of a shared formula: the host's tokens, read from this cell.
            uint32_t row = get_u16(&f.rgce[1]), col = get_u16(&f.rgce[3]);
            const SharedFormulas& shared = shared_[f.sheet];
            if (auto it = shared.find(key_of(row, col & 0xFF)); row < kMaxRows && col < kMaxColumns && it != shared.end())
                compiled = CompiledFormula::compile(it->second, site, true, ctx);
        } else {
            compiled = CompiledFormula::compile(f.rgce, site, false, ctx);
        }
        results_.set_tokens(*f.result, std::move(compiled));
    }
    for (size_t i = 0; i < ws_.sheets().size(); ++i)
        if (wanted[i]) read_values(i);
}

// The FormulaValue bytes of a FORMULA for a result: a number, or a type with its value.
std::array<uint8_t, 8> formula_value(const CalcValue& v) {
    std::array<uint8_t, 8> b{};
    if (v.is(CalcValue::Kind::Number)) {
        const double n = v.number == 0 ? 0.0 : v.number;  // Excel has no negative zero
        std::memcpy(b.data(), &n, 8);
        return b;
    }
    // 0: text in the STRING that follows; 3: empty text, no STRING
    b[0] = v.is(CalcValue::Kind::Text) ? (v.text.empty() ? 3 : 0) : v.is(CalcValue::Kind::Bool) ? 1 : 2;
    b[2] = v.is(CalcValue::Kind::Bool) ? uint8_t(v.number != 0) : v.error;
    b[6] = b[7] = 0xFF;
    return b;
}

// A STRING record with the text, and the CONTINUE records a long one needs, each starting with
// the flags byte of the characters it holds; nullopt for a text no cell holds.
std::optional<Bytes> string_record(std::u16string_view text) {
    if (text.size() > 0xFFFF) return std::nullopt;
    Bytes chars;
    const uint8_t flags = encode_chars(text, chars) ? 1 : 0;
    const size_t char_size = flags ? 2 : 1;
    Bytes rec, data;
    put_u16(data, uint16_t(text.size()));
    data.push_back(flags);
    uint16_t type = rt::String;
    for (size_t at = 0;;) {
        size_t room = (biff::kMaxRecordData - data.size()) / char_size * char_size;
        size_t take = std::min(room, chars.size() - at);
        data.insert(data.end(), chars.begin() + ptrdiff_t(at), chars.begin() + ptrdiff_t(at + take));
        at += take;
        biff::put_record(rec, type, data);
        if (at == chars.size()) return rec;
        type = rt::Continue;
        data.assign(1, flags);
    }
}

// The text of the STRING record after `f` and its CONTINUE records; nullopt when damaged.
std::optional<std::u16string> cached_text(std::span<const uint8_t> stream, const FormulaCell& f) {
    std::vector<std::span<const uint8_t>> segments;
    for (size_t at = f.string_record; at < f.string_end;) {
        biff::Record r = biff::record_at(stream, at, "STRING 记录");
        segments.push_back(r.data);
        at = r.end();
    }
    try {
        biff::ContinuedReader reader(segments, "STRING 记录");
        uint16_t cch = reader.u16();
        bool high = reader.u8() & 0x01;
        std::u16string text;
        reader.chars(cch, high, text);
        return text;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Whether the FORMULA at `record` already caches `v`: then its bytes stay as they are (Excel leaves
// odd bytes in the unused part of the value, and a cache that is right needs no rewriting).
bool caches(std::span<const uint8_t> stream, const FormulaCell& f, const CalcValue& v) {
    const uint8_t* old = stream.data() + f.record + biff::kRecordHeader + kFormulaValueAt;
    if (get_u16(old + 6) != 0xFFFF) {
        if (!v.is(CalcValue::Kind::Number)) return false;
        double cached;
        std::memcpy(&cached, old, 8);
        return std::memcmp(old, &v.number, 8) == 0 || (cached == 0 && v.number == 0);  // zero of either sign
    }
    switch (old[0]) {
    case 0: {
        if (!v.is(CalcValue::Kind::Text) || !f.string_record || v.text.empty()) return false;
        return cached_text(stream, f) == v.text;
    }
    case 1: return v.is(CalcValue::Kind::Bool) && (old[2] != 0) == (v.number != 0) && !f.string_record;
    case 2: return v.is(CalcValue::Kind::Error) && old[2] == v.error && !f.string_record;
    case 3: return v.is(CalcValue::Kind::Text) && v.text.empty() && !f.string_record;
    default: return false;
    }
}

void Book::write(Bytes& out) const {
    std::vector<StreamSplice> splices;
    std::vector<std::pair<size_t, std::array<uint8_t, 8>>> after_splicing;  // values that go with them
    for (const FormulaCell& f : formulas_) {
        const std::optional<CalcValue> result = f.result ? results_.result(*f.result) : std::nullopt;
        if (!result || caches(stream_, f, *result)) continue;
        const size_t value_at = f.record + biff::kRecordHeader + kFormulaValueAt;
        const CalcValue& v = *result;
        const auto value = formula_value(v);
        const bool needs_string = v.is(CalcValue::Kind::Text) && !v.text.empty();
        if (!needs_string && !f.string_record) {
            std::copy(value.begin(), value.end(), out.begin() + value_at);
            continue;
        }
        StreamSplice s;
        s.at = f.string_record ? f.string_record : f.run_end;
        s.remove = f.string_record ? f.string_end - f.string_record : 0;
        if (needs_string) {
            std::optional<Bytes> rec = string_record(v.text);
            if (!rec) continue;
            if (rec->size() == s.remove) {
                std::copy(rec->begin(), rec->end(), out.begin() + s.at);
                std::copy(value.begin(), value.end(), out.begin() + value_at);
                continue;
            }
            s.insert = std::move(*rec);
        }
        splices.push_back(std::move(s));
        after_splicing.emplace_back(value_at, value);
    }
    if (splices.empty()) return;
    std::sort(splices.begin(), splices.end(), [](const StreamSplice& a, const StreamSplice& b) { return a.at < b.at; });
    Bytes spliced = out;
    for (const auto& [at, value] : after_splicing) std::copy(value.begin(), value.end(), spliced.begin() + at);
    // The FORMULA records stand before their splices, so the values above stay where they are.
    if (splice_records(spliced, ws_, splices)) out.swap(spliced);
}

} // namespace

void refresh_cached_results(Bytes& stream) {
    if (!holds_formulas(stream)) return;
    try {
        const WorkbookStream ws = WorkbookStream::parse(Bytes(stream));
        Book book(ws, ws.bytes());
        book.read();
        book.compute();
        book.write(stream);
    } catch (const Error&) {
        // Cached values are a courtesy to readers that do not calculate; the save goes on without.
    } catch (const std::bad_alloc&) {
    }
}

} // namespace xls
