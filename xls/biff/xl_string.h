#pragma once
// Text as BIFF8 stores it (UTF-16, or "compressed": the low bytes of UTF-16 code units) to and
// from UTF-8.

#include "xls/base/byte_writer.h"

#include <span>
#include <string>
#include <string_view>

namespace xls {

// Lone surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
// Invalid UTF-8 bytes become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// Characters of an XLUnicodeString body: `count` characters in `bytes`, compressed or UTF-16.
std::string decode_chars(std::span<const uint8_t> bytes, size_t count, bool high_byte);

// Appends the characters compressed when every code unit fits in a byte, else as UTF-16; returns
// the fHighByte used.
bool encode_chars(std::u16string_view text, Bytes& out);

}  // namespace xls
