#include "xls/shift/copied_substream_shift.h"

#include "xls/base/byte_writer.h"
#include "xls/base/error.h"
#include "xls/biff/records.h"

#include <algorithm>

namespace xls {

namespace rt = biff::rt;

namespace {

// A control on a sheet nobody edited that cannot be walked is left as it was (nullopt): the file
// merged before its controls were looked at, and nothing shows that its link names the edited sheet.
std::optional<Bytes> shifted_control_links(std::span<const uint8_t> obj, const RowShiftContext& ctx) {
    try {
        return shift_control_links(obj, ctx);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

void shift_references_in_place(std::span<uint8_t> substream, const RowShiftContext& ctx, const std::string& sheet_name) {
    auto refuse = [&](const std::string& why) {
        throw Error(ErrorKind::Unsupported, "工作表“" + sheet_name + "”中引用被删除行的公式无法保持正确：" + why);
    };
    // Which record goes to which rewriter here: FORMULA, ARRAY, SHRFMLA, chart links (AI) and the
    // links of form controls (OBJ). A record cut short ends the walk: the stream was checked when
    // it was read.
    biff::RecordCursor records(substream, 0, "工作表");
    while (auto record = records.try_next()) {
        const uint16_t type = record->type;
        std::span<uint8_t> data = substream.subspan(record->offset + biff::kRecordHeader, record->length);
        if (type == rt::Obj) {
            // The CONTINUEs after an OBJ carry its drawing, not the OBJ.
            if (auto links = shifted_control_links(data, ctx)) {
                if (links->size() != data.size()) refuse("公式长度会改变");
                WritableBytes(data, "OBJ 记录").set_bytes(0, *links);
            }
            continue;
        }
        if (type != rt::Formula && type != rt::Array && type != rt::ShrFmla && type != rt::BrAi) continue;
        // A CONTINUE after it holds the rest of the record: its size cannot change in place.
        const size_t next = record->end();
        const auto ahead = Fields<2>::at(substream, next);
        const bool continued = ahead && ahead->u16<0>() == rt::Continue;

        std::optional<Bytes> shifted;
        try {
            if (type == rt::Formula) {
                shifted = shift_formula_cell(data, ctx);
            } else if (type == rt::Array) {
                shifted = shift_array_formula(data, ctx);
            } else if (type == rt::ShrFmla) {
                SharedFormulaShift s = shift_shared_formula(data, ctx);
                if (s.fate == SharedFormulaFate::Kept) shifted = std::move(s.payload);
            } else {
                shifted = shift_chart_link(data, ctx);
            }
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Unsupported) throw;
            refuse(e.what());
        }
        if (!shifted) refuse(type == rt::ShrFmla ? "共享公式无法保持共享" : "数组公式的区域被删除");
        if (std::equal(shifted->begin(), shifted->end(), data.begin(), data.end())) continue;
        if (shifted->size() != data.size() || continued) refuse("公式长度会改变");
        WritableBytes(data, "公式记录").set_bytes(0, *shifted);
    }
}

}  // namespace xls
