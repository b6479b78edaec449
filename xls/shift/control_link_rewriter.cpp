// Formulas inside OBJ records: the cell a check box, option button, scroll bar, spinner, list or
// drop-down is linked to, the range a list is filled from, and a linked picture's source.

#include "xls/base/byte_reader.h"
#include "xls/shift/rewriter_parts.h"
#include "xls/shift/rewriters.h"

namespace xls {

namespace {

constexpr uint16_t kFtEnd = 0x00, kFtPictFmla = 0x09, kFtSbsFmla = 0x0E, kFtLbsData = 0x13, kFtCblsFmla = 0x14;
constexpr uint8_t kPtgTbl = 0x02;

}  // namespace

Bytes shift_control_links(std::span<const uint8_t> obj, const RowShiftContext& ctx) {
    Bytes out(obj.begin(), obj.end());
    if (ctx.rows().identity()) return out;
    ByteReader r(obj, "OBJ 记录");
    while (r.remaining() >= 4) {
        size_t at = r.offset();
        uint16_t ft = r.u16(), cb = r.u16();
        if (ft == kFtEnd) break;
        // Writers leave odd bytes after the subrecords they know; only formulas matter here.
        if (ft != kFtLbsData && cb > r.remaining()) break;
        if (ft == kFtPictFmla || ft == kFtSbsFmla || ft == kFtCblsFmla || ft == kFtLbsData) {
            // ObjFmla: cbFmla, then cce (15 bits), 4 unused bytes and the tokens. A linked cell
            // (ftSbsFmla, ftCblsFmla) has no size of its own: its cbFmla is the subrecord's.
            size_t cb_fmla = ft == kFtSbsFmla || ft == kFtCblsFmla ? cb : r.u16();
            if (cb_fmla >= 6) {
                size_t cce = r.u16() & 0x7FFF;
                r.skip(4);
                size_t rgce_at = r.offset();
                if (cce > r.remaining() || 6 + cce > cb_fmla) r.fail("公式长度超出记录末尾");
                // An embedded object's formula is a ptgTbl marker, no reference.
                if (cce > 0 && !(ft == kFtPictFmla && obj[rgce_at] == kPtgTbl))
                    shift_formula_in(out, rgce_at, cce, rgce_at + cce, FormulaSite{}, ctx);
            }
        }
        // The list's data runs to the end of the record, whatever cb says.
        if (ft == kFtLbsData) break;
        r.seek(at + 4);
        r.skip(cb);
    }
    return out;
}

}  // namespace xls
