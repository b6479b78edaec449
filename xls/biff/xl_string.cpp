/*
 * Reads, skips, decodes and encodes BIFF8 text, whose flags byte says whether characters take one
 * byte or two. Readers of whole strings take the count through read_count() first, then the flags,
 * then the characters; strings that may be split across records go through ContinuedReader.
 * decode_chars() and encode_chars() work on bare characters and leave count and flags to the
 * caller.
 */
#include "xls/biff/xl_string.h"

#include <algorithm>

namespace xls {

namespace {

template <class Reader>
size_t read_count(Reader& in, LengthField length) {
    return length == LengthField::Byte ? in.u8() : in.u16();
}

}  // namespace

std::u16string read_xl_string(biff::ContinuedReader& in, LengthField length) {
    size_t cch = read_count(in, length);
    bool high = (in.u8() & 0x01) != 0;
    std::u16string text;
    text.reserve(cch);
    in.chars(cch, high, text);
    return text;
}

void skip_xl_string(biff::ContinuedReader& in, LengthField length) {
    size_t cch = read_count(in, length);
    bool high = (in.u8() & 0x01) != 0;
    in.skip_chars(cch, high);
}

std::u16string read_xl_string(ByteReader& in, LengthField length) { return read_xl_chars(in, read_count(in, length)); }

std::u16string read_xl_chars(ByteReader& in, size_t cch) {
    bool high = (in.u8() & 0x01) != 0;
    auto bytes = in.bytes(high ? cch * 2 : cch);
    std::u16string text(cch, u'\0');
    for (size_t i = 0; i < cch; ++i) text[i] = high ? char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8) : char16_t(bytes[i]);
    return text;
}

void skip_xl_string(ByteReader& in, LengthField length) {
    size_t cch = read_count(in, length);
    bool high = (in.u8() & 0x01) != 0;
    in.skip(high ? cch * 2 : cch);
}

std::string decode_chars(std::span<const uint8_t> bytes, size_t count, bool high_byte) {
    // A count larger than the data is cut: 4 UTF-16 characters in 5 bytes give n = 2.
    size_t n = std::min(count, high_byte ? bytes.size() / 2 : bytes.size());
    std::string out;
    if (!high_byte) {
        // ASCII bytes are already UTF-8 and can be copied as they are.
        if (std::all_of(bytes.begin(), bytes.begin() + ptrdiff_t(n), [](uint8_t b) { return b < 0x80; }))
            return std::string(bytes.begin(), bytes.begin() + ptrdiff_t(n));
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) append_utf8(out, bytes[i]);  // Latin-1 needs no surrogates
        return out;
    }
    return units_to_utf8(n, [&](size_t i) { return char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8); });
}

// U+00E9 still fits in one byte; a single unit above 0xFF makes the whole text two bytes wide.
bool encode_chars(std::u16string_view text, Bytes& out) {
    bool high = std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0xFF; });
    for (char16_t c : text) {
        if (high) put_u16(out, uint16_t(c));
        else out.push_back(uint8_t(c));
    }
    return high;
}

}  // namespace xls
