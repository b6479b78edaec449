#include "merge/cell_rules.h"

#include "merge/error.h"

#include <charconv>
#include <string>
#include <utility>

namespace merge {
namespace {

using Kind = CellValue::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string describe(const CellValue& value) {
    switch (value.kind) {
    case Kind::Empty: return "空单元格";
    case Kind::Number: {
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.number).ptr;
        return "数字 " + std::string(digits, end);
    }
    case Kind::Text: return "文本 “" + value.text + "”";
    case Kind::Other: return "“" + value.text + "”";
    }
    return "未知内容";
}

[[noreturn]] void cannot_add(std::string_view earlier_label, const CellValue& earlier,
                             std::string_view later_label, const CellValue& later) {
    std::string message = std::string(earlier_label) + " 和 " + std::string(later_label) + " 无法相加：";
    if (earlier.kind == Kind::Empty || later.kind == Kind::Empty) {
        const bool both = earlier.kind == Kind::Empty && later.kind == Kind::Empty;
        message += both ? "两个单元格都是空的"
                        : std::string(earlier.kind == Kind::Empty ? earlier_label : later_label) + " 是空单元格";
    } else {
        message += std::string(earlier_label) + " 是" + describe(earlier) + "，" + std::string(later_label) +
                   " 是" + describe(later);
    }
    throw Error(ErrorKind::Merge, message);
}

} // namespace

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

// The ideographic space is what Chinese input leaves behind.
std::string_view trim_spaces(std::string_view s) {
    for (;;) {
        if (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        else if (s.starts_with("\xC2\xA0")) s.remove_prefix(2);
        else if (s.starts_with("\xE3\x80\x80")) s.remove_prefix(3);
        else break;
    }
    for (;;) {
        if (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        else if (s.ends_with("\xC2\xA0")) s.remove_suffix(2);
        else if (s.ends_with("\xE3\x80\x80")) s.remove_suffix(3);
        else break;
    }
    return s;
}

bool is_open_mark(const CellValue& value) { return value.kind == Kind::Text && trim_spaces(value.text) == "开"; }

bool shows_no_text(const CellValue& value) {
    return value.kind == Kind::Empty || (value.kind == Kind::Text && value.text.empty());
}

bool cells_equal_trimmed(const CellValue& a, const CellValue& b) {
    if (a.kind == Kind::Text && b.kind == Kind::Text) return trim_spaces(a.text) == trim_spaces(b.text);
    return cells_equal(a, b);
}

bool is_empty(const CellValue& value) { return value.kind == Kind::Empty; }

std::optional<double> number_in_text(std::string_view text) {
    text = trim_spaces(text);
    std::string plain;  // sign, digits and point, commas checked and dropped
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') plain += '-';
        ++i;
    }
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

std::optional<CellValue> try_cell_sum(const CellValue& earlier, const CellValue& later) {
    const auto as_number = [](const CellValue& v) -> std::optional<double> {
        if (v.kind == Kind::Number) return v.number;
        if (v.kind == Kind::Text) return number_in_text(v.text);
        return std::nullopt;
    };
    const std::optional<double> a = as_number(earlier);
    const std::optional<double> b = as_number(later);
    if (a && b) return CellValue::of_number(*a + *b);
    if (earlier.kind == Kind::Text && later.kind == Kind::Text) return CellValue::of_text(earlier.text + later.text);
    return std::nullopt;
}

CellValue cell_sum(const CellValue& earlier, std::string_view earlier_label,
                   const CellValue& later, std::string_view later_label) {
    if (std::optional<CellValue> sum = try_cell_sum(earlier, later)) return std::move(*sum);
    cannot_add(earlier_label, earlier, later_label, later);
}

} // namespace merge
