// Text functions. Texts count in UTF-16 units as Excel counts them; a text with characters outside
// the Basic Multilingual Plane, which LibreOffice counts otherwise, is not computed, nor are
// changes of case beyond ASCII, which hang on the locale.

#include "xls/calc/calc_evaluations.h"

#include <cmath>

namespace xls {

namespace {

using Kind = CalcValue::Kind;

Operand value_of(CalcValue v) { return Operand::of(std::move(v)); }
Operand error(uint8_t code) { return Operand::of(CalcValue::of_error(code)); }
Operand text_of(std::u16string t) { return Operand::of(CalcValue::of_text(std::move(t))); }

bool has_surrogates(std::u16string_view s) {
    for (char16_t ch : s)
        if (ch >= 0xD800 && ch <= 0xDFFF) return true;
    return false;
}

// Argument `i` as text; false with `failed` set for an error.
bool text_arg(const Call& c, uint32_t i, std::u16string& out, CalcValue& failed) {
    CalcValue v = c.value(i);
    if (v.is(Kind::Error)) {
        failed = v;
        return false;
    }
    out = to_text(v);
    if (has_surrogates(out)) throw Unknown{};
    return true;
}

// A count of characters: a number of at least 0, cut to a whole one.
bool count_arg(const Call& c, uint32_t i, double& out, CalcValue& failed) {
    CalcValue v = c.number(i);
    if (v.is(Kind::Error)) {
        failed = v;
        return false;
    }
    out = std::trunc(v.number);
    if (out < 0) {
        failed = CalcValue::of_error(calc_error::Value);
        return false;
    }
    return true;
}

size_t clamp_count(double n, size_t most) { return n >= double(most) ? most : size_t(n); }

Operand side(const Call& c, bool from_left) {
    std::u16string s;
    CalcValue failed;
    if (!text_arg(c, 0, s, failed)) return value_of(failed);
    double n = 1;
    if (c.count() == 2 && !count_arg(c, 1, n, failed)) return value_of(failed);
    const size_t k = clamp_count(n, s.size());
    return text_of(from_left ? s.substr(0, k) : s.substr(s.size() - k));
}

// ASCII letters alone change case the same in every locale.
Operand with_case(const Call& c, bool upper) {
    std::u16string s;
    CalcValue failed;
    if (!text_arg(c, 0, s, failed)) return value_of(failed);
    for (char16_t& ch : s) {
        if (ch >= 0x80 && ch < 0x2E80) throw Unknown{};  // letters of other scripts, and their marks
        if (ch >= 0xFF21 && ch <= 0xFF5A) throw Unknown{};  // full-width letters
        if (upper && ch >= u'a' && ch <= u'z') ch = char16_t(ch - 32);
        if (!upper && ch >= u'A' && ch <= u'Z') ch = char16_t(ch + 32);
    }
    return text_of(std::move(s));
}

} // namespace

Operand left(const Call& c) { return side(c, true); }
Operand right(const Call& c) { return side(c, false); }

Operand mid(const Call& c) {
    std::u16string s;
    CalcValue failed;
    if (!text_arg(c, 0, s, failed)) return value_of(failed);
    double start = 0, n = 0;
    if (!count_arg(c, 1, start, failed)) return value_of(failed);
    if (start < 1) return error(calc_error::Value);
    if (!count_arg(c, 2, n, failed)) return value_of(failed);
    const size_t from = clamp_count(start - 1, s.size());
    return text_of(s.substr(from, clamp_count(n, s.size() - from)));
}

Operand len(const Call& c) {
    std::u16string s;
    CalcValue failed;
    if (!text_arg(c, 0, s, failed)) return value_of(failed);
    return value_of(CalcValue::of_number(double(s.size())));
}

// Spaces (U+0020 alone) at both ends go, and runs of them inside become one.
Operand trim(const Call& c) {
    std::u16string s;
    CalcValue failed;
    if (!text_arg(c, 0, s, failed)) return value_of(failed);
    std::u16string out;
    for (char16_t ch : s) {
        if (ch == u' ' && (out.empty() || out.back() == u' ')) continue;
        out.push_back(ch);
    }
    if (!out.empty() && out.back() == u' ') out.pop_back();
    return text_of(std::move(out));
}

Operand upper(const Call& c) { return with_case(c, true); }
Operand lower(const Call& c) { return with_case(c, false); }

Operand concatenate(const Call& c) {
    std::u16string out, s;
    CalcValue failed;
    for (uint32_t i = 0; i < c.count(); ++i) {
        if (!text_arg(c, i, s, failed)) return value_of(failed);
        if (s.size() > kMaxTextLength - out.size()) return error(calc_error::Value);
        out += s;
    }
    return text_of(std::move(out));
}

// Case and all.
Operand exact(const Call& c) {
    std::u16string a, b;
    CalcValue failed;
    if (!text_arg(c, 0, a, failed) || !text_arg(c, 1, b, failed)) return value_of(failed);
    return value_of(CalcValue::of_bool(a == b));
}

Operand value(const Call& c) {
    CalcValue v = c.value(0);
    switch (v.kind) {
    case Kind::Number: case Kind::Error: return value_of(v);
    case Kind::Text:
        // A currency sign reads as the locale has it: Excel elsewhere gives #VALUE! for "$1,000".
        if (!v.text.empty() && v.text.find(u'$') == std::u16string::npos) return value_of(to_number(v, c.date_1904()));
        break;
    default: break;
    }
    throw Unknown{};  // nothing, an empty text, a truth value: programs disagree
}

} // namespace xls
