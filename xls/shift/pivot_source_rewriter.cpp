// The source range of a pivot cache (and of a sheet's data consolidation): a DCONREF names the
// sheet by its name, not through EXTERNSHEET.

#include "xls/base/byte_writer.h"
#include "xls/base/utf8.h"
#include "xls/biff/records.h"
#include "xls/biff/xl_string.h"
#include "xls/shift/rewriter_parts.h"
#include "xls/shift/rewriters.h"

namespace xls {

namespace {

// The first character of a DConFile that names a sheet of this workbook; the sheet's name follows.
constexpr uint8_t kSelfReference = 0x02;

}  // namespace

Bytes shift_source_range(std::span<const uint8_t> dconref, std::string_view edited_sheet, const RowShiftContext& ctx) {
    // DCONREF: ref (RefU), cchFile (2), stFile (fHighByte, then cchFile characters), unused.
    ByteReader r(dconref, "DCONREF 记录");
    const CellRange range = read_refu(r);
    const size_t count = r.u16();
    Bytes out(dconref.begin(), dconref.end());
    if (count < 2) return out;
    const bool high_byte = r.u8() & 0x01;
    const auto chars = r.bytes(count * (high_byte ? 2 : 1));
    if (chars[0] != kSelfReference || (high_byte && chars[1] != 0)) return out;  // another workbook's
    const size_t width = high_byte ? 2 : 1;
    if (decode_chars(chars.subspan(width), count - 1, high_byte) != edited_sheet) return out;

    const auto moved = ctx.rows().range(range.first_row, range.last_row);
    if (!moved)  // the record has no form for #REF!, and a source that names other rows would lie
        throw Error(ErrorKind::Unsupported, "数据透视表（或合并计算）的数据源区域的所有行都被删除，无法保持其数据源正确");
    auto rows = *WritableFields<4>::of(out);  // the reader saw its RefU
    rows.set_u16<0>(uint16_t(moved->first));
    rows.set_u16<2>(uint16_t(moved->second));
    return out;
}

}  // namespace xls

namespace xls {

namespace {

constexpr uint16_t kSxDb = 0x00C6;
constexpr uint16_t kSxFdb = 0x00C7;
constexpr uint16_t kSxDbb = 0x00C8;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kSaveData = 0x0001;  // SXDB: the cache records are in the stream
constexpr uint16_t kAllAtoms = 0x0001;  // SXFDB: every item of the field is in the field's list

}  // namespace

std::optional<Bytes> drop_pivot_cache_records(std::span<const uint8_t> cache, uint16_t stream_id) {
    // SXDB, SXDBEX, formulas, the fields (SXFDB and their items), then one SXDBB per record, EOF.
    // SXDB: crdbdb (4), idstm (2), flags (2), crdbUsed (2), cfdbdb (2), cfdbTot (2), ...
    biff::RecordCursor records(cache, 0, "数据透视表缓存");
    const auto sxdb = records.try_next();
    if (!sxdb || sxdb->type != kSxDb || sxdb->length < 14 || get_u16(sxdb->data.data() + 4) != stream_id ||
        !(get_u16(sxdb->data.data() + 6) & kSaveData))
        return std::nullopt;
    const size_t fields = get_u16(sxdb->data.data() + 12);
    size_t fields_seen = 0;
    std::optional<size_t> first_record;
    while (const auto r = records.try_next()) {
        if (r->type == kEof) {
            if (!first_record || r->end() != cache.size() || fields_seen != fields) return std::nullopt;
            Bytes out(cache.begin(), cache.begin() + ptrdiff_t(*first_record));
            biff::put_record(out, kEof, {});
            auto head = *WritableFields<biff::kRecordHeader + 14>::of(out);  // SXDB, 14 bytes and more, comes first
            head.set_u32<biff::kRecordHeader>(0);  // crdbdb
            head.set_u16<biff::kRecordHeader + 6>(uint16_t(head.u16<biff::kRecordHeader + 6>() & ~kSaveData));
            return out;
        }
        if (first_record) {
            if (r->type != kSxDbb) return std::nullopt;  // values of a field stored with its records
        } else if (r->type == kSxDbb) {
            first_record = r->offset;
        } else if (r->type == kSxFdb) {
            if (r->length < 2 || !(get_u16(r->data.data()) & kAllAtoms)) return std::nullopt;
            ++fields_seen;
        }
    }
    return std::nullopt;
}

}  // namespace xls
