/*
 * Both directions walk their input once and put U+FFFD where a unit or sequence cannot be
 * converted. UTF-8 input is read through decode_utf8_at, whose step length moves the caller on
 * even after an invalid step, so the loops end on any bytes. UTF-16 input goes through
 * units_to_utf8, which pairs surrogates before append_utf8 encodes the result.
 */
#include "xls/base/utf8.h"

#include <cstdint>

namespace xls {

// Checks nothing: a surrogate or a value past U+10FFFF is encoded as it comes, so callers replace
// those first. U+20AC takes the third branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string utf16_to_utf8(std::u16string_view text) {
    return units_to_utf8(text.size(), [&](size_t i) { return text[i]; });
}

Utf8Step decode_utf8_at(std::string_view text, size_t i) {
    // The bounds test comes first, so a sequence cut off by the end of the text fails here and
    // `at` reads only bytes already checked.
    auto cont = [&](size_t k) { return i + k < text.size() && (uint8_t(text[i + k]) & 0xC0) == 0x80; };
    auto at = [&](size_t k) { return char32_t(uint8_t(text[i + k]) & 0x3F); };
    const uint8_t b = uint8_t(text[i]);
    if (b < 0x80) return {b, 1, true};
    if ((b & 0xE0) == 0xC0 && cont(1)) {
        const char32_t c = char32_t(b & 0x1F) << 6 | at(1);
        // C0 80 decodes to 0, below 0x80, so it is an overlong form: invalid, yet both bytes are
        // consumed.
        return {c, 2, c >= 0x80};
    }
    if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        const char32_t c = char32_t(b & 0x0F) << 12 | at(1) << 6 | at(2);
        return {c, 3, c >= 0x800 && !(c >= 0xD800 && c < 0xE000)};
    }
    if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        const char32_t c = char32_t(b & 0x07) << 18 | at(1) << 12 | at(2) << 6 | at(3);
        return {c, 4, c >= 0x10000 && c <= 0x10FFFF};
    }
    return {0xFFFD, 1, false};
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8_at(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

size_t utf16_length(std::string_view text) {
    size_t units = 0;
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8_at(text, i);
        i += step.length;
        // Must agree with utf8_to_utf16: an invalid step counts one unit even when its code is
        // past 0xFFFF, as with F4 90 80 80.
        units += step.valid && step.code >= 0x10000 ? 2 : 1;
    }
    return units;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8_at(text, i);
        char32_t c = step.valid ? step.code : 0xFFFD;
        i += step.length;
        if (c >= 0x10000) {
            c -= 0x10000;
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

}  // namespace xls
