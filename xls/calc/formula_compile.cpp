// Tokens in reverse Polish order to a tree, refusing whatever the evaluator does not know.

#include "xls/calc/formula_eval.h"

#include "xls/calc/calc_functions.h"
#include "xls/calc/calc_text.h"

#include "xls/base/byte_reader.h"
#include "xls/base/cell_value.h"
#include "xls/base/error.h"
#include "xls/base/utf8.h"
#include "xls/biff/formula_tokens.h"
#include "xls/biff/xl_string.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace xls {

namespace {

// Turns the tokens of a BIFF8 formula into a tree of nodes linked by index, for the evaluator to
// walk. compile() feeds them in order to a Builder, whose stack holds the nodes still waiting for
// an operator; what it cannot compile is thrown and comes out as nullopt. References are built as
// sheet coordinates and only at the end counted from the formula's cell, so relative formulas
// filled down give equal trees. site_key() and site_key_like() make the same change on the raw
// bytes, so such formulas can be matched without building a tree.
constexpr uint32_t kMaxDepth = 256;  // nested operations; Excel allows 64 levels of functions

uint32_t wrap_row(uint32_t row) { return row & (kMaxRows - 1); }
uint32_t wrap_col(uint32_t col) { return col & (kMaxColumns - 1); }

// The distance from the site, wrapped round the sheet: seen from row 5, rows 3 to 7 become
// kMaxRows - 2 to 2. The first may thus exceed the last, so an area must be placed again before it
// is read as a range.
CellArea counted_from(CellArea a, const FormulaAddress& site) {
    a.first_row = wrap_row(a.first_row - site.row);
    a.last_row = wrap_row(a.last_row - site.row);
    a.first_col = wrap_col(a.first_col - site.col);
    a.last_col = wrap_col(a.last_col - site.col);
    return a;
}

template <class T>
void mix(size_t& h, const T& v) {
    h ^= std::hash<T>{}(v) + size_t(0x9E3779B97F4A7C15ull) + (h << 6) + (h >> 2);
}

void mix_area(size_t& h, const CellArea& a) {
    mix(h, a.sheet);
    mix(h, uint64_t(a.first_row) << 32 | a.last_row);
    mix(h, uint64_t(a.first_col) << 32 | a.last_col);
}

// Numbers by their bits: 0 and -0 show differently as text.
bool same_constant(const CalcValue& a, const CalcValue& b) {
    return a.kind == b.kind && std::memcmp(&a.number, &b.number, sizeof a.number) == 0 && a.error == b.error &&
           a.text == b.text;
}

// Why tokens cannot be computed: a function's name, or what else they hold.
struct Unsupported {
    std::string why = std::string(not_computed::kTokens);
};

class Builder {
public:
    Builder(const FormulaAddress& site, bool shared, const FormulaContext& context) : site_(site), shared_(shared), context_(context) {}

    void token(const FormulaToken& t, ByteReader r);
    uint32_t finish() {
        if (stack_.size() == 1 && nodes[stack_.back()].kind == Kind::Name) throw Unsupported{std::string(not_computed::kName)};
        if (stack_.size() != 1) throw Unsupported{};
        return stack_.back();
    }

    std::vector<CompiledFormula::Node> nodes;
    std::vector<CalcValue> constants;
    std::vector<uint32_t> args;
    std::vector<CellArea> references;

private:
    using Node = CompiledFormula::Node;
    using Kind = CompiledFormula::NodeKind;

    void push(Node n, uint32_t depth = 1) {
        if (depth > kMaxDepth) throw Unsupported{std::string(not_computed::kDepth)};
        nodes.push_back(std::move(n));
        depths_.push_back(depth);
        stack_.push_back(uint32_t(nodes.size() - 1));
    }
    // A defined or external name; one the workbook does not resolve cannot be computed.
    void push_name(std::optional<std::u16string> name) {
        if (!name) throw Unsupported{std::string(not_computed::kName)};
        Node n;
        n.kind = Kind::Name;
        n.value = uint32_t(names_.size());
        names_.push_back(std::move(*name));
        push(std::move(n));
    }
    // A node over the top `count` entries of the stack.
    void push_over(Node n, uint32_t count) {
        if (stack_.size() < count) throw Unsupported{};
        n.first_arg = uint32_t(args.size());
        n.arg_count = count;
        uint32_t depth = 0;
        for (size_t i = stack_.size() - count; i < stack_.size(); ++i) {
            if (nodes[stack_[i]].kind == Kind::Name) throw Unsupported{std::string(not_computed::kName)};  // a defined name's value
            args.push_back(stack_[i]);
            depth = std::max(depth, depths_[stack_[i]]);
        }
        stack_.resize(stack_.size() - count);
        push(std::move(n), depth + 1);
    }
    void constant(CalcValue v) {
        Node n;
        n.value = uint32_t(constants.size());
        constants.push_back(std::move(v));
        push(std::move(n));
    }
    void area(CellArea a) {
        Node n;
        n.kind = Kind::Area;
        n.area = a;
        references.push_back(a);
        push(std::move(n));
    }
    void function(uint16_t id, uint32_t count);
    void widen_sum_range();
    template <class Fn>
    void areas_under(uint32_t node, Fn&& fn) const {
        const Node& n = nodes[node];
        if (n.kind == Kind::Area) fn(n.area);
        for (uint32_t i = 0; i < n.arg_count; ++i) areas_under(args[n.first_arg + i], fn);
    }

    // A row or column field of a reference: absolute, or counted from the cell in shared tokens.
    uint32_t row_of(uint16_t rw, bool relative) const {
        return relative && shared_ ? uint32_t(uint16_t(site_.row + uint32_t(int16_t(rw)))) : rw;
    }
    uint32_t col_of(uint16_t field, bool relative) const {
        if (relative && shared_) return uint32_t(uint8_t(site_.col + uint32_t(int8_t(uint8_t(field)))));
        uint32_t col = field & ptg::kColumnBits;
        if (col >= kMaxColumns) throw Unsupported{};
        return col;
    }
    CellArea cell_area(size_t sheet, ReferenceCorner first, ReferenceCorner last) const {
        CellArea a;
        a.sheet = sheet;
        a.first_row = row_of(first.row, first.row_relative());
        a.last_row = row_of(last.row, last.row_relative());
        a.first_col = col_of(first.col_field, first.col_relative());
        a.last_col = col_of(last.col_field, last.col_relative());
        return a;  // put in order where it is placed: shared tokens may wrap round at another cell
    }
    size_t sheet_of(uint16_t ixti) const {
        std::optional<size_t> sheet = context_.sheet_of_xti ? context_.sheet_of_xti(ixti) : std::nullopt;
        if (!sheet) throw Unsupported{};
        return *sheet;
    }

    const FormulaAddress& site_;
    bool shared_;
    const FormulaContext& context_;
    std::vector<uint32_t> stack_;
    std::vector<uint32_t> depths_;  // by node
    // Needed only while building: no tree that passes finish() reaches a Name node.
    std::vector<std::u16string> names_;
};

void Builder::function(uint16_t id, uint32_t count) {
    Node n;
    n.kind = Kind::Function;
    const FunctionInfo* info = nullptr;
    if (id == ftab::UserDefined) {
        // The name is the first (deepest) argument; it names the function.
        if (count < 1 || stack_.size() < count) throw Unsupported{};
        const Node& name = nodes[stack_[stack_.size() - count]];
        if (name.kind != Kind::Name) throw Unsupported{};
        // Without the prefix it is an add-in's function of that name, which Excel and LibreOffice do not know.
        static constexpr std::u16string_view prefix = u"_xlfn.";
        std::u16string_view called = names_[name.value];
        if (called.size() > prefix.size() && same_text(called.substr(0, prefix.size()), prefix)) {
            called.remove_prefix(prefix.size());
            info = function_named(called);
        }
        if (!info || !info->evaluate) throw Unsupported{utf16_to_utf8(std::u16string(called))};
        --count;
        stack_.erase(stack_.end() - count - 1);
    } else {
        info = function_info(id);
        if (!info) throw Unsupported{std::string(not_computed::kFunction)};
        // BIFF8 has no number for a newer function; LibreOffice reads one called by number as #NAME?
        if (!info->xlfn.empty() || !info->evaluate) throw Unsupported{std::string(info->name)};
    }
    if (count < info->min_args || count > info->max_args) throw Unsupported{std::string(info->name)};
    n.function = info->id;
    push_over(std::move(n), count);
    if (info->takes == Takes::CriteriaShapedRange && count == 3) widen_sum_range();
}

// SUMIF adds the cells of the sum range in the shape of its range, from the sum range's top left
// cell, so SUMIF(B1:B3,"x",D10) reads D10:D12: its inputs must say so.
void Builder::widen_sum_range() {
    const Node& call = nodes[stack_.back()];
    // Distances from first to last, not counts: B1:B3 gives rows = 2. With several areas under the
    // argument the largest extent is taken, since any of them may be the one used.
    uint32_t rows = 0, cols = 0;
    areas_under(args[call.first_arg], [&](const CellArea& raw) {
        const CellArea a = raw.ordered();
        rows = std::max(rows, a.last_row - a.first_row);
        cols = std::max(cols, a.last_col - a.first_col);
    });
    std::vector<CellArea> widened;
    areas_under(args[call.first_arg + 2], [&](const CellArea& raw) {
        const CellArea a = raw.ordered();
        CellArea w = a;
        // Only grows, and no further than the sheet's last row: with rows = 2, a sum range of row
        // 9 alone must reach row 11, while one from 9 to 20 stays as it is.
        w.last_row = std::max(w.last_row, std::min(kMaxRows - 1, w.first_row + rows));
        w.last_col = std::max(w.last_col, std::min(kMaxColumns - 1, w.first_col + cols));
        if (w.last_row != a.last_row || w.last_col != a.last_col) widened.push_back(w);
    });
    references.insert(references.end(), widened.begin(), widened.end());
}

void Builder::token(const FormulaToken& t, ByteReader r) {
    r.skip(1);
    const uint8_t base = ptg::base_id(t.id);
    switch (base) {
    case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0A:
    case 0x0B: case 0x0C: case 0x0D: case 0x0E: {
        Node n;
        n.kind = Kind::Binary;
        n.op = base;
        push_over(std::move(n), 2);
        return;
    }
    case 0x12: case 0x13: case 0x14: {
        Node n;
        n.kind = Kind::Unary;
        n.op = base;
        push_over(std::move(n), 1);
        return;
    }
    case 0x15: return;  // parentheses: the tree has them already
    case 0x16: {
        Node n;
        n.kind = Kind::Missing;
        push(std::move(n));
        return;
    }
    case ptg::Str: {
        uint8_t cch = r.u8();
        bool high = r.u8() & 0x01;
        std::string utf8 = decode_chars(r.bytes(size_t(cch) * (high ? 2 : 1)), cch, high);
        constant(CalcValue::of_text(utf8_to_utf16(utf8)));
        return;
    }
    case ptg::Attr:
        if (t.sub & ptg::AttrChoose) throw Unsupported{};
        if (t.sub & 0x10) function(ftab::Sum, 1);  // SUM of one argument, kept as an Attr
        return;  // volatile mark, jumps of IF, spaces: nothing to compute
    case ptg::Err: constant(CalcValue::of_error(r.u8())); return;
    case ptg::Bool: constant(CalcValue::of_bool(r.u8() != 0)); return;
    case ptg::Int: constant(CalcValue::of_number(r.u16())); return;
    case ptg::Num: {
        const double v = r.f64();
        if (!std::isfinite(v)) throw Unsupported{};  // no writer stores NaN or an infinity: damage
        constant(CalcValue::of_number(v));
        return;
    }
    case ptg::Func: {
        // A fixed number of arguments, known from the function.
        uint16_t id = r.u16();
        const FunctionInfo* info = function_info(id);
        if (!info) throw Unsupported{std::string(not_computed::kFunction)};
        if (info->min_args != info->max_args) throw Unsupported{std::string(info->name)};
        function(id, info->min_args);
        return;
    }
    default: break;
    }
    switch (base) {
    case ptg::FuncVar: {
        uint8_t count = r.u8() & 0x7F;
        uint16_t id = r.u16() & 0x7FFF;
        function(id, count);
        return;
    }
    case ptg::Name: {
        push_name(context_.defined_name ? context_.defined_name(r.u16()) : std::nullopt);
        return;
    }
    case ptg::NameX: {
        uint16_t ixti = r.u16();
        uint16_t index = r.u16();
        push_name(context_.external_name ? context_.external_name(ixti, index) : std::nullopt);
        return;
    }
    case ptg::Ref: case ptg::RefN: case ptg::Area: case ptg::AreaN: case ptg::Ref3d: case ptg::Area3d: {
        const ptg::ReferenceFields fields = ptg::reference_fields(base);
        // N forms stand in shared formulas alone; a 3D reference there counts from no cell.
        if (!fields.three_d && (base == ptg::RefN || base == ptg::AreaN) != shared_) throw Unsupported{};
        r.seek(0);
        const std::span<const uint8_t> bytes = r.bytes(t.size);
        const ReferenceCorner first = corner_of(bytes, 0, fields.first), last = corner_of(bytes, 0, fields.last);
        if (fields.three_d && shared_ && ((first.col_field | last.col_field) & ptg::kRelativeBits)) throw Unsupported{};
        area(cell_area(fields.three_d ? sheet_of(get_u16(bytes.data() + 1)) : site_.sheet, first, last));
        return;
    }
    case ptg::RefErr: case ptg::AreaErr: case ptg::RefErr3d: case ptg::AreaErr3d:
        constant(CalcValue::of_error(calc_error::Ref));
        return;
    default: throw Unsupported{};  // arrays, tables, shared and array anchors, Mem tokens, ...
    }
}

} // namespace

std::optional<CompiledFormula> CompiledFormula::compile(std::span<const uint8_t> rgce, const FormulaAddress& site, bool shared,
                                                        const FormulaContext& context, std::string* refused) {
    try {
        FormulaLayout layout = parse_formula_layout(rgce, {}, "公式");
        Builder b(site, shared, context);
        for (const FormulaToken& t : layout.tokens) b.token(t, ByteReader(rgce.subspan(t.offset, t.size), "公式记号"));
        CompiledFormula f;
        f.root_ = b.finish();
        f.date_1904_ = context.date_1904;
        f.nodes_ = std::move(b.nodes);
        f.constants_ = std::move(b.constants);
        f.args_ = std::move(b.args);
        f.references_ = std::move(b.references);
        for (Node& n : f.nodes_)
            if (n.kind == NodeKind::Area) n.area = counted_from(n.area, site);
        for (CellArea& a : f.references_) a = counted_from(a, site);
        return f;
    } catch (Unsupported& u) {
        if (refused) *refused = std::move(u.why);
        return std::nullopt;
    } catch (const Error&) {
        if (refused) *refused = not_computed::kTokens;  // arrays need rgbExtra, which cell tokens here never carry
        return std::nullopt;
    }
}

namespace {

// A coordinate as compile() counts it: from the site, but for the relative ones of shared tokens,
// which count from it already. A column compile() refuses stays as it is.
void count_from_site(uint8_t* row, uint8_t* col, const FormulaAddress& site, bool shared) {
    const ReferenceCorner c{get_u16(row), get_u16(col)};
    if (!(shared && c.row_relative())) set_u16(row, uint16_t(c.row - site.row));
    if (!(shared && c.col_relative()) && c.column() < kMaxColumns)
        set_u16(col, uint16_t((c.col_field & ptg::kRelativeBits) | ((c.col_field - site.col) & 0xFF)));
}

// A function whose range is shaped like another before it is placed; a call of a name may be one.
bool shaped_by_site(uint16_t id) {
    if (id == ftab::UserDefined) return true;
    const FunctionInfo* info = function_info(id);
    return info && info->takes == Takes::CriteriaShapedRange;
}

size_t start_key(std::span<const uint8_t> rgce, const FormulaAddress& site, bool shared, std::vector<uint8_t>& key) {
    constexpr size_t base = 9;  // the sheet, whether shared, then the tokens
    key.resize(base + rgce.size());
    // Part of the key because a reference that names no sheet reads the formula's own.
    const uint64_t sheet = site.sheet;
    std::memcpy(key.data(), &sheet, 8);
    key[8] = shared;
    if (!rgce.empty()) std::memcpy(key.data() + base, rgce.data(), rgce.size());
    return base;
}

} // namespace

bool CompiledFormula::site_key(std::span<const uint8_t> rgce, const FormulaAddress& site, bool shared, std::vector<uint8_t>& key,
                               std::vector<uint32_t>& fields) {
    const size_t base = start_key(rgce, site, shared, key);
    fields.clear();
    auto count = [&](size_t token, ptg::CornerAt corner) {
        count_from_site(key.data() + base + token + corner.row, key.data() + base + token + corner.col, site, shared);
        fields.push_back(uint32_t(token + corner.row));
        fields.push_back(uint32_t(token + corner.col));
    };
    try {
        FormulaTokenReader tokens(rgce, {}, "公式");
        while (auto t = tokens.next()) {
            const size_t at = t->offset;
            switch (ptg::base_id(t->id)) {
            case ptg::Func:
                if (shaped_by_site(get_u16(&rgce[at + 1]))) return false;
                break;
            case ptg::FuncVar:
                if (shaped_by_site(get_u16(&rgce[at + 2]) & 0x7FFF)) return false;
                break;
            default:
                if (const ptg::ReferenceFields f = ptg::reference_fields(ptg::base_id(t->id)); f.corners > 0) {
                    count(at, f.first);
                    if (f.corners == 2) count(at, f.last);
                }
                break;
            }
        }
    } catch (const Error&) {
        return false;
    }
    return true;
}

// Skips reading the tokens, so the caller has to know that they are laid out like those site_key()
// accepted when it filled fields.
void CompiledFormula::site_key_like(std::span<const uint8_t> rgce, const FormulaAddress& site, bool shared,
                                    const std::vector<uint32_t>& fields, std::vector<uint8_t>& key) {
    const size_t base = start_key(rgce, site, shared, key);
    // In each pair the column lies behind the row, so testing where the column ends covers both.
    for (size_t i = 0; i + 1 < fields.size(); i += 2)
        if (fields[i + 1] + 2 <= rgce.size()) count_from_site(key.data() + base + fields[i], key.data() + base + fields[i + 1], site, shared);
}

std::vector<CellArea> CompiledFormula::references(const FormulaAddress& site) const {
    std::vector<CellArea> placed;
    placed.reserve(references_.size());
    for (const CellArea& a : references_) placed.push_back(place(a, site));
    return placed;
}

CompiledFormula::SubtotalCall CompiledFormula::subtotal_call() const {
    auto is_subtotal = [](const Node& n) { return n.kind == NodeKind::Function && n.function == ftab::Subtotal; };
    if (root_ < nodes_.size() && is_subtotal(nodes_[root_])) return SubtotalCall::Whole;
    return std::any_of(nodes_.begin(), nodes_.end(), is_subtotal) ? SubtotalCall::Inside : SubtotalCall::None;
}

bool CompiledFormula::operator==(const CompiledFormula& other) const {
    return root_ == other.root_ && date_1904_ == other.date_1904_ && nodes_ == other.nodes_ && args_ == other.args_ &&
           references_ == other.references_ &&
           std::equal(constants_.begin(), constants_.end(), other.constants_.begin(), other.constants_.end(), same_constant);
}

// Has to agree with operator==: equal formulas must give equal hashes, so mix in nothing that is
// not compared there.
size_t CompiledFormula::hash() const {
    size_t h = root_;
    mix(h, date_1904_);
    for (const Node& n : nodes_) {
        mix(h, uint64_t(n.kind) << 56 | uint64_t(n.op) << 48 | uint64_t(n.function) << 32 | n.value);
        mix(h, uint64_t(n.first_arg) << 32 | n.arg_count);
        if (n.kind == NodeKind::Area) mix_area(h, n.area);
    }
    for (uint32_t a : args_) mix(h, a);
    for (const CellArea& a : references_) mix_area(h, a);
    for (const CalcValue& c : constants_) {
        uint64_t bits;
        // The bits and not the double, to tell apart what same_constant() does: std::hash gives 0
        // and -0 the same value.
        std::memcpy(&bits, &c.number, sizeof bits);
        mix(h, uint64_t(c.kind) << 8 | c.error);
        mix(h, bits);
        mix(h, std::u16string_view(c.text));
    }
    return h;
}

} // namespace xls
