#pragma once
// A worksheet substream (BOF .. EOF) as the editable model behind Worksheet. Parsed only when a
// worksheet is first asked for; an untouched sheet is never parsed and is copied as it was.

#include "xls/byte_writer.h"
#include "xls/shared_strings.h"
#include "xls/workbook.h"

#include <memory>
#include <span>

namespace xls {

class RowShiftContext;  // see row_shift.h: how formulas elsewhere name this sheet

struct SheetWriteContext {
    uint32_t bof_offset = 0;  // absolute stream offset where the substream's BOF will stand
};

class SheetModel : public Worksheet {
public:
    // `substream` stays valid as long as the model (it points into the workbook stream).
    static std::unique_ptr<SheetModel> parse(std::span<const uint8_t> substream, std::string name,
                                             uint16_t codepage, SharedStrings& strings);

    virtual bool modified() const = 0;
    // The whole substream after every edit, with INDEX, DBCELL and DIMENSIONS derived again.
    virtual void write(Bytes& out, const SheetWriteContext& ctx) const = 0;
};

} // namespace xls
