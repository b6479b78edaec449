#include "xls/biff/xl_string.h"

#include <algorithm>

namespace xls {

namespace {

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

// `n` UTF-16 code units, the i-th given by unit(i), as UTF-8.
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

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
    return units_to_utf8(text.size(), [&](size_t i) { return text[i]; });
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    auto cont = [&](size_t k) { return i + k < text.size() && (uint8_t(text[i + k]) & 0xC0) == 0x80; };
    while (i < text.size()) {
        uint8_t b = uint8_t(text[i]);
        char32_t c = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0 && cont(1)) {
            c = char32_t(b & 0x1F) << 6 | (uint8_t(text[i + 1]) & 0x3F);
            len = 2;
            if (c < 0x80) c = 0xFFFD;
        } else if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
            c = char32_t(b & 0x0F) << 12 | char32_t(uint8_t(text[i + 1]) & 0x3F) << 6 | (uint8_t(text[i + 2]) & 0x3F);
            len = 3;
            if (c < 0x800 || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
        } else if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
            c = char32_t(b & 0x07) << 18 | char32_t(uint8_t(text[i + 1]) & 0x3F) << 12 |
                char32_t(uint8_t(text[i + 2]) & 0x3F) << 6 | (uint8_t(text[i + 3]) & 0x3F);
            len = 4;
            if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD;
        }
        i += len;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

std::string decode_chars(std::span<const uint8_t> bytes, size_t count, bool high_byte) {
    size_t n = std::min(count, high_byte ? bytes.size() / 2 : bytes.size());
    std::string out;
    if (!high_byte) {
        if (std::all_of(bytes.begin(), bytes.begin() + ptrdiff_t(n), [](uint8_t b) { return b < 0x80; }))
            return std::string(bytes.begin(), bytes.begin() + ptrdiff_t(n));
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) append_utf8(out, bytes[i]);  // Latin-1 needs no surrogates
        return out;
    }
    return units_to_utf8(n, [&](size_t i) { return char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8); });
}

bool encode_chars(std::u16string_view text, Bytes& out) {
    bool high = std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0xFF; });
    for (char16_t c : text) {
        if (high) put_u16(out, uint16_t(c));
        else out.push_back(uint8_t(c));
    }
    return high;
}

}  // namespace xls
