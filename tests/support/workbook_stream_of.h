#pragma once
// A workbook's stream parsed on its own, for tests that look at its records: the facade gives
// out its bytes, never its parts.

#include "xls/book/workbook.h"
#include "xls/stream/workbook_stream.h"

namespace test_support {

inline xls::WorkbookStream workbook_stream_of(const xls::Workbook& book) {
    const std::span<const uint8_t> bytes = book.stream_bytes();
    // As read, so decrypted where it came encrypted: its FILEPASS stays a record like any other.
    return xls::WorkbookStream::parse_decrypted(xls::Bytes(bytes.begin(), bytes.end()));
}

} // namespace test_support
