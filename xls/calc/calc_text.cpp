#include "xls/calc/calc_text.h"

#include <charconv>
#include <cmath>

namespace xls {

namespace {

char16_t fold(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

std::u16string widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

std::optional<double> text_to_number(std::u16string_view text) {
    while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::string ascii;
    for (char16_t c : text) {
        bool ok = (c >= u'0' && c <= u'9') || c == u'.' || c == u'e' || c == u'E' || c == u'+' || c == u'-';
        if (!ok) return std::nullopt;
        ascii.push_back(char(c));
    }
    size_t start = (ascii[0] == '+' || ascii[0] == '-') ? 1 : 0;
    if (start == ascii.size() || !(ascii[start] == '.' || (ascii[start] >= '0' && ascii[start] <= '9'))) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(ascii.data() + start, ascii.data() + ascii.size(), v);
    if (ec != std::errc() || end != ascii.data() + ascii.size() || !std::isfinite(v)) return std::nullopt;
    return ascii[0] == '-' ? -v : v;
}

std::optional<bool> text_to_bool(std::u16string_view text) {
    if (compare_text(text, u"TRUE") == 0) return true;
    if (compare_text(text, u"FALSE") == 0) return false;
    return std::nullopt;
}

std::u16string to_text(const CalcValue& v) {
    switch (v.kind) {
    case CalcValue::Kind::Empty: return {};
    case CalcValue::Kind::Text: return v.text;
    case CalcValue::Kind::Bool: return v.number != 0 ? u"TRUE" : u"FALSE";
    case CalcValue::Kind::Error: return {};
    case CalcValue::Kind::Number: break;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.number, std::chars_format::general, 15);
    if (ec != std::errc()) return u"#NUM!";
    std::string s(buf, end);
    for (char& c : s)
        if (c == 'e') c = 'E';
    return widen(s);
}

int compare_text(std::u16string_view a, std::u16string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = fold(a[i]), y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool wildcard_match(std::u16string_view pattern, std::u16string_view text) {
    // Greedy with one point to go back to: the last *, so the work stays pattern length times text length.
    size_t p = 0, t = 0, star = std::u16string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = ++p;
            resume = t;
            continue;
        }
        if (p < pattern.size()) {
            bool escaped = pattern[p] == u'~' && p + 1 < pattern.size();
            char16_t want = escaped ? pattern[p + 1] : pattern[p];
            if ((!escaped && want == u'?') || fold(want) == fold(text[t])) {
                p += escaped ? 2 : 1;
                ++t;
                continue;
            }
        }
        if (star == std::u16string_view::npos) return false;
        p = star;
        t = ++resume;
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

double to_significant_digits(double v, int digits) {
    if (!std::isfinite(v) || v == 0) return v;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
    if (ec != std::errc()) return v;
    double r = v;
    std::from_chars(buf, end, r);
    return r;
}

}  // namespace xls
