#pragma once
// UTF-16 (the file's text) to and from UTF-8 (the program's text): the one encoder.

#include <cstddef>
#include <string>
#include <string_view>

namespace xls {

void append_utf8(std::string& out, char32_t c);

// `n` UTF-16 code units, the i-th given by unit(i), as UTF-8; lone surrogates become U+FFFD.
template <class Unit>
std::string units_to_utf8(size_t n, Unit unit) {
    std::string out;
    out.reserve(n + n / 2);
    for (size_t i = 0; i < n; ++i) {
        char32_t c = unit(i);
        char32_t next = i + 1 < n ? char32_t(unit(i + 1)) : 0;
        if (c >= 0xD800 && c < 0xDC00 && next >= 0xDC00 && next < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

// Lone surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
// Invalid UTF-8 bytes become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// The UTF-16 code units utf8_to_utf16 would give, without building them.
size_t utf16_length(std::string_view text);

// The code point that starts at byte i (i < text.size()) and how many bytes it takes; not valid for
// an overlong form, a surrogate, a value past U+10FFFF or a byte that starts nothing (length 1).
struct Utf8Step {
    char32_t code;
    size_t length;
    bool valid;
};
Utf8Step decode_utf8_at(std::string_view text, size_t i);
// Strict UTF-8: every sequence valid.
bool is_valid_utf8(std::string_view text);

}  // namespace xls
