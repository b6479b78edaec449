#pragma once
// A worksheet substream (BOF .. EOF) as the editable model behind Worksheet. Parsed only when a
// worksheet is first asked for; an untouched sheet is never parsed and is copied as it was.

#include "xls/base/byte_writer.h"
#include "xls/biff/drawing_group.h"
#include "xls/shift/row_map.h"
#include "xls/biff/shared_strings.h"
#include "xls/base/worksheet.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace xls {

struct SheetWriteContext {
    SheetWriteContext() = default;
    SheetWriteContext(uint32_t bof, std::function<bool(uint16_t)> xti = {}) : bof_offset(bof), xti_names_this_sheet(std::move(xti)) {}

    uint32_t bof_offset = 0;  // absolute stream offset where the substream's BOF will stand
    // Whether EXTERNSHEET entry `ixti` names this sheet alone: 3D references through it in the
    // sheet's own formulas and charts follow its deleted rows too. Unset: none does.
    std::function<bool(uint16_t ixti)> xti_names_this_sheet;
};

class SheetModel : public Worksheet {
public:
    // `substream` stays valid as long as the model (it points into the workbook stream).
    static std::unique_ptr<SheetModel> parse(std::span<const uint8_t> substream, std::string name,
                                             uint16_t codepage, SharedStrings& strings);

    virtual bool modified() const = 0;
    // The rows deleted so far, in the numbering the sheet was read with (identity when none): what
    // the globals and the other sheets say about this sheet's rows moves with it (row_shift.h).
    virtual RowMap row_map() const = 0;
    // The shapes the sheet's drawing loses on save with the comments of deleted rows, for the
    // drawing group in the globals (written before the sheet); nullopt when it loses none.
    virtual std::optional<RemovedShapes> removed_shapes() const = 0;
    // The whole substream after every edit, with INDEX, DBCELL and DIMENSIONS derived again.
    // Throws Error(Unsupported) when a structure of the sheet cannot follow its deleted rows.
    virtual void write(Bytes& out, const SheetWriteContext& ctx) const = 0;
};

} // namespace xls
