#include "xls/sheet/cell_records.h"

#include "xls/base/byte_reader.h"
#include "xls/base/error.h"
#include "xls/biff/xl_string.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace xls::cells {

namespace {

[[noreturn]] void damaged(const biff::Record& r, std::string_view why) {
    char id[8];
    std::snprintf(id, sizeof id, "%04X", unsigned(r.type));
    xls::damaged(std::string("单元格记录 0x") + id, r.offset, why);
}

const char* error_text(uint8_t code) {
    switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    }
    return "#ERR!";
}

CellValue bool_or_error(uint8_t value, bool is_error) {
    if (is_error) return CellValue::of_other(error_text(value));
    return CellValue::of_other(value ? "TRUE" : "FALSE");
}

// Walks the records of a FORMULA run after the FORMULA itself.
struct Companion {
    uint16_t type;
    std::span<const uint8_t> data;
};
template <class Fn>
void for_each_companion(std::span<const uint8_t> rec, Fn&& fn) {
    biff::RecordCursor records(rec, biff::kRecordHeader + get_u16(rec.data() + 2), "公式记录");
    while (auto r = records.try_next())
        if (!fn(Companion{r->type, r->data})) break;
}

} // namespace

uint16_t checked_last_column_of_any(const biff::Record& r) {
    const uint16_t type = r.type;
    const std::span<const uint8_t> data = r.data;
    auto need = [&](size_t n) { if (data.size() < n) damaged(r, "长度不足"); };
    need(6);
    uint16_t col = get_u16(data.data() + 2);
    if (col >= kMaxColumns) damaged(r, "列号超出范围");
    switch (type) {
    case rt::Number: need(14); return col;
    case rt::Rk: case rt::LabelSst: need(10); return col;
    case rt::Blank: return col;
    case rt::BoolErr: need(8); return col;
    case rt::Formula: {
        need(22);
        if (size_t(get_u16(data.data() + 20)) + 22 > data.size()) damaged(r, "公式长度超出记录");
        return col;
    }
    case rt::Label: case rt::RString: {
        need(9);
        size_t cch = get_u16(data.data() + 6);
        size_t bytes = (data[8] & 1) ? cch * 2 : cch;
        if (9 + bytes > data.size()) damaged(r, "文本超出记录");
        return col;
    }
    case rt::MulRk: case rt::MulBlank: {
        size_t each = type == rt::MulRk ? 6 : 2;
        if (data.size() < 6 + each || (data.size() - 6) % each != 0) damaged(r, "长度与单元格数不符");
        size_t n = (data.size() - 6) / each;
        uint16_t last = get_u16(data.data() + data.size() - 2);
        if (last < col || size_t(last - col) + 1 != n || last >= kMaxColumns) damaged(r, "列范围与单元格数不符");
        return last;
    }
    }
    damaged(r, "不是单元格记录");
}

std::optional<CellContent> content_of(uint16_t type, std::span<const uint8_t> d, uint32_t column) {
    if (d.size() < 6 || column < get_u16(&d[2])) return std::nullopt;
    const size_t i = column - get_u16(&d[2]);
    if (type != rt::MulRk && i != 0) return std::nullopt;
    CellContent c;
    switch (type) {
    case rt::Number:
        if (d.size() < 14) return std::nullopt;
        std::memcpy(&c.number, &d[6], 8);
        return c;
    case rt::Rk:
        if (d.size() < 10) return std::nullopt;
        c.number = decode_rk(get_u32(&d[6]));
        return c;
    case rt::MulRk:
        if (4 + 6 * i + 6 + 2 > d.size()) return std::nullopt;
        c.number = decode_rk(get_u32(&d[4 + 6 * i + 2]));
        return c;
    case rt::LabelSst:
        if (d.size() < 10) return std::nullopt;
        c.kind = CellContent::Kind::SharedString;
        c.index = get_u32(&d[6]);
        return c;
    case rt::Label: case rt::RString: {
        if (d.size() < 9) return std::nullopt;
        const size_t cch = get_u16(&d[6]);
        const bool high = d[8] & 0x01;
        if (d.size() < 9 + cch * (high ? 2 : 1)) return std::nullopt;
        c.kind = CellContent::Kind::Text;
        c.text = decode_chars(d.subspan(9, cch * (high ? 2 : 1)), cch, high);
        return c;
    }
    case rt::BoolErr:
        if (d.size() < 8) return std::nullopt;
        c.kind = d[7] ? CellContent::Kind::Error : CellContent::Kind::Bool;
        c.code = d[7] ? d[6] : uint8_t(d[6] != 0);
        return c;
    }
    return std::nullopt;
}

CellValue value_of_any(std::span<const uint8_t> rec, uint16_t column, const SharedStrings& strings) {
    uint16_t type = record_type(rec);
    auto data = rec.subspan(biff::kRecordHeader, get_u16(rec.data() + 2));
    const uint8_t* d = data.data();
    if (std::optional<CellContent> c = content_of(type, data, column)) {
        switch (c->kind) {
        case CellContent::Kind::Number: return CellValue::of_number(c->number);
        case CellContent::Kind::SharedString: return CellValue::of_text(strings.text(c->index));
        case CellContent::Kind::Text: return CellValue::of_text(std::move(c->text));
        case CellContent::Kind::Bool: return bool_or_error(c->code, false);
        case CellContent::Kind::Error: return bool_or_error(c->code, true);
        }
    }
    switch (type) {
    case rt::Blank: case rt::MulBlank: return CellValue::empty();
    case rt::Formula: {
        if (d[12] != 0xFF || d[13] != 0xFF) {
            double v;
            std::memcpy(&v, d + 6, 8);
            return CellValue::of_number(v);
        }
        switch (d[6]) {
        case 0: {
            CellValue text = CellValue::of_text("");
            std::vector<std::span<const uint8_t>> parts;
            bool in_string = false;
            for_each_companion(rec, [&](const Companion& c) {
                if (in_string && c.type == rt::Continue) { parts.push_back(c.data); return true; }
                if (in_string) return false;
                if (c.type == rt::String) { in_string = true; parts.push_back(c.data); }
                return true;
            });
            if (!parts.empty()) {
                biff::ContinuedReader in(parts, "STRING 记录");
                text.text = utf16_to_utf8(read_xl_string(in, LengthField::Word));
            }
            return text;
        }
        case 1: return bool_or_error(d[8], false);
        case 2: return bool_or_error(d[8], true);
        case 3: return CellValue::of_text("");
        }
        return CellValue::of_other("");
    }
    }
    return CellValue::empty();
}

uint16_t xf_of(std::span<const uint8_t> rec, uint16_t column) {
    uint16_t type = record_type(rec);
    const uint8_t* d = rec.data() + biff::kRecordHeader;
    size_t i = column - get_u16(d + 2);
    if (type == rt::MulRk) return get_u16(d + 4 + 6 * i);
    if (type == rt::MulBlank) return get_u16(d + 4 + 2 * i);
    return get_u16(d + 4);
}

FormulaLinks formula_links(std::span<const uint8_t> rec) {
    FormulaLinks links;
    const uint8_t* d = rec.data() + biff::kRecordHeader;
    size_t cce = get_u16(d + 20);
    if (cce >= 5 && (d[22] == 0x01 || d[22] == 0x02)) {
        links.uses_exp = d[22] == 0x01;
        links.uses_table = d[22] == 0x02;
        links.anchor_row = get_u16(d + 23);
        links.anchor_col = get_u16(d + 25);
    }
    for_each_companion(rec, [&](const Companion& c) {
        if (c.type == rt::ShrFmla || c.type == rt::Array || c.type == rt::Table) {
            links.companion = c.type;
            return false;
        }
        return true;
    });
    return links;
}

// Small records are put together on the stack and appended in one go: edits make many of them.
void put_number(Bytes& out, uint16_t row, uint16_t col, uint16_t xf, double value) {
    uint8_t rec[18];
    set_u16(rec, rt::Number);
    set_u16(rec + 2, 14);
    set_u16(rec + 4, row);
    set_u16(rec + 6, col);
    set_u16(rec + 8, xf);
    set_f64(rec + 10, value);
    put_bytes(out, rec);
}

void put_label_sst(Bytes& out, uint16_t row, uint16_t col, uint16_t xf, uint32_t sst_index) {
    uint8_t rec[14];
    set_u16(rec, rt::LabelSst);
    set_u16(rec + 2, 10);
    set_u16(rec + 4, row);
    set_u16(rec + 6, col);
    set_u16(rec + 8, xf);
    set_u32(rec + 10, sst_index);
    put_bytes(out, rec);
}

void put_single_of_multi(Bytes& out, std::span<const uint8_t> multi, uint16_t column) {
    const uint8_t* d = multi.data() + biff::kRecordHeader;
    const bool rk = record_type(multi) == rt::MulRk;
    const size_t each = rk ? 6 : 2;
    const size_t i = column - get_u16(d + 2);
    uint8_t rec[14];
    set_u16(rec, rk ? rt::Rk : rt::Blank);
    set_u16(rec + 2, uint16_t(4 + each));
    set_u16(rec + 4, get_u16(d));
    set_u16(rec + 6, column);
    std::memcpy(rec + 8, d + 4 + each * i, each);
    put_bytes(out, std::span<const uint8_t>(rec, 8 + each));
}

void put_multi_part(Bytes& out, std::span<const uint8_t> multi, uint16_t first, uint16_t last) {
    if (first == last) return put_single_of_multi(out, multi, first);
    const uint8_t* d = multi.data() + biff::kRecordHeader;
    const size_t each = record_type(multi) == rt::MulRk ? 6 : 2;
    const size_t from = first - get_u16(d + 2);
    const size_t n = size_t(last - first) + 1;
    const size_t at = out.size();
    out.resize(at + 10 + each * n);
    uint8_t* p = out.data() + at;
    set_u16(p, record_type(multi));
    set_u16(p + 2, uint16_t(6 + each * n));
    set_u16(p + 4, get_u16(d));
    set_u16(p + 6, first);
    std::memcpy(p + 8, d + 4 + each * from, each * n);
    set_u16(p + 8 + each * n, last);
}

} // namespace xls::cells
