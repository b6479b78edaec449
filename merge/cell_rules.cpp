#include "merge/cell_rules.h"

#include "merge/error.h"

#include <charconv>
#include <string>
#include <utility>

namespace merge {
namespace {

using Kind = CellValue::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::string describe_value(const CellValue& value) {
    switch (value.kind) {
    case Kind::Empty: return "空单元格";
    case Kind::Number: {
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.number).ptr;
        return "数字 " + std::string(digits, end);
    }
    case Kind::Text: return "文本“" + value.text + "”";
    case Kind::Other: return "“" + value.text + "”";
    }
    return "未知内容";
}

namespace {

[[noreturn]] void cannot_add(std::string_view earlier_label, const CellValue& earlier,
                             std::string_view later_label, const CellValue& later) {
    std::string message = std::string(earlier_label) + " 和 " + std::string(later_label) + " 无法相加：";
    if (earlier.kind == Kind::Empty || later.kind == Kind::Empty) {
        const bool both = earlier.kind == Kind::Empty && later.kind == Kind::Empty;
        message += both ? "两个单元格都是空的"
                        : std::string(earlier.kind == Kind::Empty ? earlier_label : later_label) + " 是空单元格";
    } else {
        // Only the cells that hold no number are named: a number beside them is no cause.
        const bool earlier_fails = !cell_number(earlier);
        const bool later_fails = !cell_number(later);
        if (earlier_fails) message += std::string(earlier_label) + " 是" + describe_value(earlier);
        if (earlier_fails && later_fails) message += "，";
        if (later_fails) message += std::string(later_label) + " 是" + describe_value(later);
        message += earlier_fails && later_fails ? "，都不是数字" : "，不是数字";
    }
    throw Error(ErrorKind::Merge, message);
}

// The ideographic space is what Chinese input leaves behind; the zero-width ones come with pasted text.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\xA0",          // no-break space
    "\xE3\x80\x80",      // ideographic space
    "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D",  // zero-width space, non-joiner, joiner
    "\xE2\x81\xA0",      // word joiner
    "\xEF\xBB\xBF",      // zero-width no-break space (a byte-order mark)
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Gives the byte length of one space at the end, or 0, so that a multi-byte space is removed whole
// and UTF-8 text is never cut inside a character.
size_t trailing_space_length(std::string_view s) {
    if (!s.empty() && is_ascii_space(s.back())) return 1;
    for (std::string_view space : kWideSpaces)
        if (s.ends_with(space)) return space.size();
    return 0;
}

} // namespace

// Kinds must match before contents count: the number 5 and the text "5" differ. A NaN equals
// nothing, itself included.
bool cells_equal(const CellValue& a, const CellValue& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case Kind::Empty: return true;
    case Kind::Number: return a.number == b.number;
    case Kind::Text:
    case Kind::Other: return a.text == b.text;
    }
    return false;
}

size_t leading_space_length(std::string_view s) {
    if (!s.empty() && is_ascii_space(s.front())) return 1;
    for (std::string_view space : kWideSpaces)
        if (s.starts_with(space)) return space.size();
    return 0;
}

// Each turn removes one space, so mixed runs of ASCII and wide spaces go too. The result views the
// caller's text and is valid only as long as that is.
std::string_view trim_spaces(std::string_view s) {
    while (const size_t n = leading_space_length(s)) s.remove_prefix(n);
    while (const size_t n = trailing_space_length(s)) s.remove_suffix(n);
    return s;
}

bool is_open_mark(const CellValue& value) { return value.kind == Kind::Text && trim_spaces(value.text) == "开"; }

bool is_open_mark_or_word(const CellValue& value) {
    if (value.kind != Kind::Text) return false;
    const std::string_view mark = trim_spaces(value.text);
    return mark == "开" || mark == "开仓";
}

// Content of kind Other never counts as blank, even when its text is empty.
bool shows_nothing(const CellValue& value) {
    return value.kind == Kind::Empty || (value.kind == Kind::Text && trim_spaces(value.text).empty());
}

bool cells_equal_trimmed(const CellValue& a, const CellValue& b) {
    if (a.kind == Kind::Text && b.kind == Kind::Text) return trim_spaces(a.text) == trim_spaces(b.text);
    return cells_equal(a, b);
}

bool is_empty(const CellValue& value) { return value.kind == Kind::Empty; }

namespace {

// The full-width forms an input method or a PDF conversion leaves, and the minus sign, as the
// ASCII that a spreadsheet program reads them as when typed.
struct WideForm {
    std::string_view wide;
    char ascii;
};
constexpr WideForm kWideForms[] = {
    {"\xEF\xBC\x90", '0'}, {"\xEF\xBC\x91", '1'}, {"\xEF\xBC\x92", '2'}, {"\xEF\xBC\x93", '3'},
    {"\xEF\xBC\x94", '4'}, {"\xEF\xBC\x95", '5'}, {"\xEF\xBC\x96", '6'}, {"\xEF\xBC\x97", '7'},
    {"\xEF\xBC\x98", '8'}, {"\xEF\xBC\x99", '9'},
    {"\xEF\xBC\x8E", '.'}, {"\xEF\xBC\x8C", ','}, {"\xEF\xBC\x8B", '+'}, {"\xEF\xBC\x8D", '-'},
    {"\xE2\x88\x92", '-'},  // minus sign
    {"\xEF\xBC\x88", '('}, {"\xEF\xBC\x89", ')'},
    {"\xEF\xBF\xA5", '$'}, {"\xC2\xA5", '$'}, {"\xEF\xBC\x84", '$'},  // ￥ ¥ ＄: a currency sign
};

// The text with its wide forms made ASCII and every space left as one ' ', or nullopt where it
// holds a character no number form has (so a long text is given up at its first letter).
std::optional<std::string> ascii_number_form(std::string_view text) {
    std::string plain;
    while (!text.empty()) {
        if (const size_t space = leading_space_length(text)) {
            plain += ' ';
            text.remove_prefix(space);
            continue;
        }
        const char c = text.front();
        if (is_digit(c) || c == '.' || c == ',' || c == '+' || c == '-' || c == '(' || c == ')' || c == '$') {
            plain += c;
            text.remove_prefix(1);
            continue;
        }
        bool known = false;
        for (const WideForm& form : kWideForms) {
            if (!text.starts_with(form.wide)) continue;
            plain += form.ascii;
            text.remove_prefix(form.wide.size());
            known = true;
            break;
        }
        if (!known) return std::nullopt;
    }
    return plain;
}

std::string_view trim_ascii_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Digits with optional thousands commas ("1,234"), optional point and fraction ("5." and ".5").
std::optional<double> plain_decimal(std::string_view text) {
    std::string plain;  // digits and point, commas checked and dropped
    size_t i = 0;
    // Integer part: plain digits, or groups of three after a first group of one to three.
    size_t group = 0;
    size_t integer_digits = 0;
    bool grouped = false;
    for (; i < text.size() && (is_digit(text[i]) || text[i] == ','); ++i) {
        if (text[i] == ',') {
            if (group == 0 || (grouped && group != 3) || (!grouped && group > 3)) return std::nullopt;
            grouped = true;
            group = 0;
            continue;
        }
        plain += text[i];
        ++group;
        ++integer_digits;
    }
    if (grouped && group != 3) return std::nullopt;
    size_t fraction_digits = 0;
    if (i < text.size() && text[i] == '.') {
        plain += '.';
        for (++i; i < text.size() && is_digit(text[i]); ++i, ++fraction_digits) plain += text[i];
        if (fraction_digits == 0) plain += '0';  // "5.": from_chars wants a digit after the point
    }
    if (i != text.size() || integer_digits + fraction_digits == 0) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (ec != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
    return value;
}

} // namespace

std::optional<double> number_in_text(std::string_view text) {
    const std::optional<std::string> form = ascii_number_form(text);
    if (!form) return std::nullopt;
    std::string_view rest = trim_ascii_spaces(*form);
    // "(350.00)" is how accounts write -350.00; a sign inside the brackets is no number form.
    const bool bracketed = rest.size() >= 2 && rest.front() == '(' && rest.back() == ')';
    if (bracketed) rest = trim_ascii_spaces(rest.substr(1, rest.size() - 2));
    bool negative = bracketed;
    bool signed_once = false;
    bool currency = false;
    // At most one sign and one currency sign, in either order, before the digits: "-￥300", "$-5".
    while (!rest.empty() && (rest.front() == '+' || rest.front() == '-' || rest.front() == '$')) {
        if (rest.front() == '$') {
            if (currency) return std::nullopt;
            currency = true;
        } else {
            if (signed_once || bracketed) return std::nullopt;
            signed_once = true;
            negative = rest.front() == '-';
        }
        rest = trim_ascii_spaces(rest.substr(1));
    }
    const std::optional<double> value = plain_decimal(rest);
    if (!value) return std::nullopt;
    return negative ? -*value : *value;
}

std::optional<double> cell_number(const CellValue& value) {
    if (value.kind == Kind::Number) return value.number;
    if (value.kind == Kind::Text) return number_in_text(value.text);
    return std::nullopt;
}

std::optional<CellValue> try_cell_sum(const CellValue& earlier, const CellValue& later) {
    const std::optional<double> a = cell_number(earlier);
    const std::optional<double> b = cell_number(later);
    if (a && b) return CellValue::of_number(*a + *b);
    return std::nullopt;
}

CellValue cell_sum(const CellValue& earlier, std::string_view earlier_label,
                   const CellValue& later, std::string_view later_label) {
    if (std::optional<CellValue> sum = try_cell_sum(earlier, later)) return std::move(*sum);
    // Does not return, so no value is needed after it.
    cannot_add(earlier_label, earlier, later_label, later);
}

std::optional<CellValue> cell_sum_skipping_empty(const CellValue& earlier, std::string_view earlier_label,
                                                 const CellValue& later, std::string_view later_label) {
    const CellValue nothing = CellValue::of_number(0);
    if (is_empty(earlier) && is_empty(later)) return std::nullopt;
    return cell_sum(is_empty(earlier) ? nothing : earlier, earlier_label, is_empty(later) ? nothing : later, later_label);
}

} // namespace merge
