#include "xls/shift/copied_substream_shift.h"

#include "xls/biff/records.h"
#include "xls/base/error.h"

#include <algorithm>
#include <cstring>

namespace xls {

namespace {

constexpr uint16_t kChartLink = 0x1051;  // AI

}  // namespace

void shift_references_in_place(std::span<uint8_t> substream, const RowShiftContext& ctx, const std::string& sheet_name) {
    auto refuse = [&](const std::string& why) {
        throw Error(ErrorKind::Unsupported, "工作表“" + sheet_name + "”中引用被删除行的公式无法保持正确: " + why);
    };
    size_t at = 0;
    while (substream.size() - at >= biff::kRecordHeader) {
        const uint16_t type = get_u16(substream.data() + at);
        const uint16_t len = get_u16(substream.data() + at + 2);
        if (substream.size() - at - biff::kRecordHeader < len) break;
        std::span<uint8_t> data = substream.subspan(at + biff::kRecordHeader, len);
        const size_t next = at + biff::kRecordHeader + len;
        const bool continued = substream.size() - next >= 2 && get_u16(substream.data() + next) == biff::rt::Continue;
        at = next;

        if (type != biff::rt::Formula && type != biff::rt::Array && type != biff::rt::ShrFmla && type != kChartLink) continue;
        std::optional<Bytes> shifted;
        try {
            if (type == biff::rt::Formula) {
                shifted = shift_formula_cell(data, ctx);
            } else if (type == biff::rt::Array) {
                shifted = shift_array_formula(data, ctx);
            } else if (type == biff::rt::ShrFmla) {
                SharedFormulaShift s = shift_shared_formula(data, ctx);
                if (s.fate == SharedFormulaFate::Kept) shifted = std::move(s.payload);
            } else {
                shifted = shift_chart_link(data, ctx);
            }
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Unsupported) throw;
            refuse(e.what());
        }
        if (!shifted) refuse(type == biff::rt::ShrFmla ? "共享公式无法保持共享" : "数组公式的区域被删除");
        if (std::equal(shifted->begin(), shifted->end(), data.begin(), data.end())) continue;
        if (shifted->size() != data.size() || continued) refuse("公式长度会改变");
        std::memcpy(data.data(), shifted->data(), data.size());
    }
}

}  // namespace xls
