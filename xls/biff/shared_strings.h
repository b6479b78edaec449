#pragma once
// The workbook's shared string table (SST, with EXTSST on write). Strings keep their rich-text runs
// and phonetic data: an entry that was read is written back as its original bytes.

#include "xls/base/byte_writer.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace xls {

class SharedStrings {
public:
    virtual ~SharedStrings() = default;
    virtual size_t size() const = 0;
    // UTF-8 text of entry `index`; throws Error(Damaged) when out of range.
    virtual std::string text(uint32_t index) const = 0;
    // Index of an entry holding exactly this plain text, appending one if none does.
    virtual uint32_t add(std::string_view utf8) = 0;
    // Each LABELSST written on save counts one reference in the SST's total count.
    virtual void count_reference(int delta) = 0;
};

} // namespace xls
