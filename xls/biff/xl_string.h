#pragma once
// Text as BIFF8 stores it (UTF-16, or "compressed": the low bytes of UTF-16 code units): the one
// XLUnicodeString reader, and characters to and from UTF-8.

#include "xls/base/byte_reader.h"
#include "xls/base/byte_writer.h"
#include "xls/base/utf8.h"
#include "xls/biff/records.h"

#include <span>
#include <string>
#include <string_view>

namespace xls {

// The width of an XLUnicodeString's character count: one byte in ShortXLUnicodeString, two in
// XLUnicodeString.
enum class LengthField { Byte, Word };

// The count, the flags byte and the characters. Split across records, the characters go on after
// the continuation's own flags byte, which may switch between compressed and UTF-16; a lone byte
// left at a record's end, too short for a UTF-16 character, is passed over. Damaged when the
// records end first.
std::u16string read_xl_string(biff::ContinuedReader& in, LengthField length);
void skip_xl_string(biff::ContinuedReader& in, LengthField length);
// The same within one record.
std::u16string read_xl_string(ByteReader& in, LengthField length);
// The flags byte and `count` characters, for a string whose count stands elsewhere (NAME's name).
std::u16string read_xl_chars(ByteReader& in, size_t count);
void skip_xl_string(ByteReader& in, LengthField length);

// Characters of an XLUnicodeString body: `count` characters in `bytes`, compressed or UTF-16.
std::string decode_chars(std::span<const uint8_t> bytes, size_t count, bool high_byte);

// Appends the characters compressed when every code unit fits in a byte, else as UTF-16; returns
// the fHighByte used.
bool encode_chars(std::u16string_view text, Bytes& out);

}  // namespace xls
