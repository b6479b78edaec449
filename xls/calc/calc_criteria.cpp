/*
 * Turns a criterion value into an operator and a typed operand, then tells whether a cell's value
 * meets the pair. Criterion::of cuts a leading operator off a text and tries the rest as an error,
 * a number, a truth value and at last as plain text. matches branches on the operand's kind: empty
 * and error operands and text equality are answered there, while the rest leaves a sign in `c` for
 * the last switch. Where the answer is uncertain, both throw Unknown instead of returning a guess.
 */
#include "xls/calc/calc_criteria.h"

#include "xls/calc/formula_call.h"

#include <string_view>
#include <utility>

namespace xls {

namespace {

using Kind = CalcValue::Kind;

constexpr size_t kMaxWildcardWork = 1 << 22;  // pattern length times text length for one match
constexpr uint64_t kWildcardStepsPerRead = 2;  // steps of a match that take as long as reading a cell

std::optional<uint8_t> error_named(std::u16string_view s) {
    static constexpr std::pair<std::u16string_view, uint8_t> errors[] = {
        {u"#NULL!", calc_error::Null}, {u"#DIV/0!", calc_error::Div0}, {u"#VALUE!", calc_error::Value},
        {u"#REF!", calc_error::Ref},   {u"#NAME?", calc_error::Name},  {u"#NUM!", calc_error::Num},
        {u"#N/A", calc_error::NA}};
    for (const auto& [name, code] : errors)
        if (same_text(s, name)) return code;
    return std::nullopt;
}

} // namespace

bool Criterion::matches(const CalcValue& v, bool date_1904, uint64_t& steps) const {
    int c = 0;
    switch (operand.kind) {
    case Kind::Empty:
        if (op == Ne) return !v.is(Kind::Empty);
        return v.is(Kind::Empty) || (bare && v.is(Kind::Text) && v.text.empty());
    case Kind::Error: {
        bool eq = v.is(Kind::Error) && v.error == operand.error;
        // Any value that is not this error meets "<>#N/A": for a cell holding 5, `eq` is false and
        // so is op == Eq, which gives true.
        if (op == Eq || op == Ne) return (op == Eq) == eq;
        throw Unknown{};
    }
    case Kind::Text:
        if (op == Eq || op == Ne) {
            bool eq = false;
            if (v.is(Kind::Text)) {
                // The Call overload sets no real limit on `steps`, so this product is what bounds
                // a single match: 128 by 32768 characters still passes.
                if (operand.text.size() * v.text.size() > kMaxWildcardWork) throw Unknown{};
                std::optional<bool> m = wildcard_match(operand.text, v.text, steps);
                if (!m) throw Unknown{};
                eq = *m;
            }
            return op == Eq ? eq : !eq;
        }
        if (!v.is(Kind::Text)) return false;
        if (v.text.empty() && operand.text.empty()) return false;  // Excel: "" is neither <= nor >= ""
        if (std::optional<int> order = order_text(v.text, operand.text)) c = *order;
        else throw Unknown{};
        break;
    default:
        // Excel's matching of numbers stored as text against a number differs between programs.
        if ((op == Eq || op == Ne) && operand.is(Kind::Number) && v.is(Kind::Text) &&
            text_to_number(v.text, date_1904).kind != TextNumber::Kind::NotNumber)
            throw Unknown{};
        // Values of another kind have no order against the operand: an empty cell meets "<>5" but
        // neither "<5" nor ">5".
        if (v.kind != operand.kind) return op == Ne;
        c = compare_numbers(v.number, operand.number);
    }
    switch (op) {
    case Eq: return c == 0;
    case Ne: return c != 0;
    case Lt: return c < 0;
    case Le: return c <= 0;
    case Gt: return c > 0;
    default: return c >= 0;
    }
}

bool Criterion::matches(const CalcValue& v, const Call& call) const {
    // `steps` counts down, so the difference from the start is what was used: 7 steps are charged
    // as 3 reads, a single step as none.
    uint64_t steps = UINT64_MAX;
    bool m = matches(v, call.date_1904(), steps);
    if (uint64_t used = UINT64_MAX - steps; used >= kWildcardStepsPerRead) call.spend(used / kWildcardStepsPerRead);
    return m;
}

Criterion Criterion::of(const CalcValue& v, bool date_1904) {
    Criterion k;
    if (v.is(Kind::Number) || v.is(Kind::Bool)) {
        k.operand = v;
        return k;
    }
    if (!v.is(Kind::Text)) throw Unknown{};  // an empty criterion reads differently in each program
    std::u16string_view s = v.text;
    // The two-character operators must stand first: with "<" ahead of them, "<=5" would become Lt
    // with the text "=5".
    static constexpr std::pair<std::u16string_view, Criterion::Op> ops[] = {
        {u"<>", Criterion::Ne}, {u"<=", Criterion::Le}, {u">=", Criterion::Ge},
        {u"<", Criterion::Lt},  {u">", Criterion::Gt},  {u"=", Criterion::Eq}};
    k.bare = true;
    for (const auto& [prefix, op] : ops) {
        if (s.substr(0, prefix.size()) == prefix) {
            k.op = op;
            k.bare = false;
            s.remove_prefix(prefix.size());
            break;
        }
    }
    if (s.empty()) {
        // A bare "<" needs a text operand to reach the ordering branch of matches; "", "=" and
        // "<>" keep the empty one.
        if (k.op != Criterion::Eq && k.op != Criterion::Ne) k.operand = CalcValue::of_text(u"");
        return k;
    }
    if (auto e = error_named(s)) {
        k.operand = CalcValue::of_error(*e);
        return k;
    }
    // ">=10" arrives here as "10" and becomes Ge with the number 10.
    TextNumber n = text_to_number(s, date_1904);
    if (n.kind == TextNumber::Kind::Unsure) throw Unknown{};
    if (n.kind == TextNumber::Kind::Number) k.operand = CalcValue::of_number(n.value);
    else if (auto b = text_to_bool(s)) k.operand = CalcValue::of_bool(*b);
    else k.operand = CalcValue::of_text(std::u16string(s));
    return k;
}

} // namespace xls
