#pragma once
// The COLINFO records of a worksheet: width, format, hidden flag and outline level of column
// ranges. A range nobody touched keeps its original bytes.

#include "xls/base/byte_writer.h"
#include "xls/biff/records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace xls {

class ColumnInfos {
public:
    // Takes one COLINFO record's data; throws Error(Damaged) when it is too short.
    void add_record(const biff::Record& record);

    bool empty() const { return ranges_.empty(); }
    bool hidden(uint16_t column) const;
    // Cell format of a column that has a COLINFO; nullopt otherwise.
    std::optional<uint16_t> xf(uint16_t column) const;

    // Hides the column, splitting the range that covers it, or adding a one-column range of
    // `default_width` (1/256 of a character) when none does. False when it was hidden already.
    bool hide(uint16_t column, uint16_t default_width);

    // Every range as a COLINFO record, in the order read (see column_info.cpp).
    void write(Bytes& out) const;

private:
    struct Range {
        uint16_t first() const { return field<0>(); }
        uint16_t last() const { return field<2>(); }
        uint16_t xf() const { return field<6>(); }
        uint16_t flags() const { return field<8>(); }
        template <size_t Offset>
        uint16_t field() const {
            static_assert(Offset + 2 <= sizeof data, "field beyond the record's fields");
            return get_u16(data.data() + Offset);
        }
        WritableFields<12> fields() { return WritableFields<12>::fixed(data); }
        std::array<uint8_t, 12> data{};  // colFirst, colLast, coldx, ixfe, flags, unused
        uint16_t length = 12;            // of the record as read
    };
    const Range* covering(uint16_t column) const;

    std::vector<Range> ranges_;
};

} // namespace xls
