/*
 * Checks, decodes and builds the cell records of a worksheet. Raw data passes the layout check
 * first, which is what lets the later readers take fields at fixed offsets without testing sizes
 * again; the reader of constants tests sizes itself, so it also takes unchecked data. Getting a
 * value tries that constant reader first and then handles blanks and formulas, whose text result
 * sits in records following the formula. The builders append complete records, header included, to
 * a caller's buffer, and can cut a run of cells into smaller pieces.
 */
#include "xls/sheet/cell_records.h"

#include "xls/base/byte_reader.h"
#include "xls/base/byte_writer.h"
#include "xls/base/error.h"
#include "xls/biff/formula_tokens.h"
#include "xls/biff/xl_string.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace xls::cells {

namespace {

// Adds the record type as four hex digits and its offset to the error. The call inside is
// qualified because this function hides the outer one of the same name.
[[noreturn]] void damaged(const biff::Record& r, std::string_view why) {
    char id[8];
    std::snprintf(id, sizeof id, "%04X", unsigned(r.type));
    xls::damaged(std::string("单元格记录 0x") + id, r.offset, why);
}

// A code outside the table still yields a visible text, "#ERR!", instead of failing the read.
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
// Starts right behind the FORMULA's own header and data and hands over one record at a time; fn
// returns false to stop early.
template <class Fn>
void for_each_companion(CellBytes rec, Fn&& fn) {
    biff::RecordCursor records(rec.bytes(), biff::kRecordHeader + rec.data_length(), "公式记录");
    while (auto r = records.try_next())
        if (!fn(Companion{r->type, r->data})) break;
}

} // namespace

// The size for row, column and format is tested before any field is read, then each type adds its
// own minimum. The inline checked_last_column also ends up here when its quick tests fail, so this
// is where the error is thrown.
uint16_t checked_last_column_of_any(const biff::Record& r) {
    const uint16_t type = r.type;
    const std::span<const uint8_t> data = r.data;
    auto need = [&](size_t n) { if (data.size() < n) damaged(r, "长度不足"); };
    const auto head = Fields<cell_min_length(kAnyCell)>::of(data);
    if (!head) damaged(r, "长度不足");
    uint16_t col = head->u16<2>();
    if (col >= kMaxColumns) damaged(r, "列号超出范围");
    switch (type) {
    case rt::Number: need(14); return col;
    case rt::Rk: case rt::LabelSst: need(10); return col;
    case rt::Blank: return col;
    case rt::BoolErr: need(8); return col;
    case rt::Formula: {
        const auto f = Fields<cell_min_length(rt::Formula)>::of(data);
        if (!f) damaged(r, "长度不足");
        // The token bytes must end within the record; bytes after them are accepted. The sum is
        // done in size_t, so a large length cannot wrap in 16 bits.
        if (size_t(f->u16<biff::formula::kTokensLengthAt>()) + biff::formula::kTokensAt > data.size()) damaged(r, "公式长度超出记录");
        return col;
    }
    case rt::Label: case rt::RString: {
        const auto f = Fields<cell_min_length(rt::Label)>::of(data);
        if (!f) damaged(r, "长度不足");
        size_t cch = f->u16<6>();
        // Bit 0 of the flag byte means two bytes per character: 5 such characters need 9 + 10 = 19
        // bytes. Longer data is accepted.
        size_t bytes = (f->u8<8>() & 1) ? cch * 2 : cch;
        if (9 + bytes > data.size()) damaged(r, "文本超出记录");
        return col;
    }
    case rt::MulRk: case rt::MulBlank: {
        size_t each = CellBytes::multi_cell_size(type);
        // Row, first column and last column take 6 bytes around the cells, so a MULRK of 3 cells
        // has 6 + 18 = 24. Less than one cell, or a part of one, is refused.
        if (data.size() < 6 + each || (data.size() - 6) % each != 0) damaged(r, "长度与单元格数不符");
        size_t n = (data.size() - 6) / each;
        uint16_t last = Fields<2>::of(data.last(2))->u16<0>();
        // The order test comes first, so the subtraction cannot go negative. Three cells starting
        // at column 2 must name 4 as the last. multi_cells relies on this match, since it computes
        // addresses from the column without a bounds check.
        if (last < col || size_t(last - col) + 1 != n || last >= kMaxColumns) damaged(r, "列范围与单元格数不符");
        return last;
    }
    }
    damaged(r, "不是单元格记录");
}

// Takes data that may not have been checked, so each case tests its size and answers nullopt
// instead of throwing.
std::optional<CellContent> content_of(uint16_t type, std::span<const uint8_t> d, uint32_t column) {
    const auto head = Fields<cell_min_length(kAnyCell)>::of(d);
    if (!head || column < head->u16<2>()) return std::nullopt;
    const size_t i = column - head->u16<2>();
    // Apart from MULRK, a constant covers just its first column; a MULBLANK holds no constant and
    // gives nullopt either way.
    if (type != rt::MulRk && i != 0) return std::nullopt;
    CellContent c;
    switch (type) {
    case rt::Number: {
        const auto f = Fields<cell_min_length(rt::Number)>::of(d);
        if (!f) return std::nullopt;
        c.number = f->f64<6>();
        return c;
    }
    case rt::Rk: {
        const auto f = Fields<cell_min_length(rt::Rk)>::of(d);
        if (!f) return std::nullopt;
        c.number = decode_rk(f->u32<6>());
        return c;
    }
    case rt::MulRk: {
        // The cell's format and RK value, and the last column after them.
        const auto f = Fields<8>::at(d, 4 + 6 * i);
        // Asking for 8 bytes, 2 beyond the cell's 6, also refuses a column past the last. With 3
        // cells in 24 bytes, cell 2 reads 16 to 24, while cell 3 would need 22 to 30.
        if (!f) return std::nullopt;
        c.number = decode_rk(f->u32<2>());
        return c;
    }
    case rt::LabelSst: {
        const auto f = Fields<cell_min_length(rt::LabelSst)>::of(d);
        if (!f) return std::nullopt;
        c.kind = CellContent::Kind::SharedString;
        c.index = f->u32<6>();
        return c;
    }
    case rt::Label: case rt::RString: {
        const auto f = Fields<cell_min_length(rt::Label)>::of(d);
        if (!f) return std::nullopt;
        const size_t cch = f->u16<6>();
        const bool high = f->u8<8>() & 0x01;
        // Tested before the subspan below, which is undefined when it reaches past the data.
        if (d.size() < 9 + cch * (high ? 2 : 1)) return std::nullopt;
        c.kind = CellContent::Kind::Text;
        c.text = decode_chars(d.subspan(9, cch * (high ? 2 : 1)), cch, high);
        return c;
    }
    case rt::BoolErr: {
        const auto f = Fields<cell_min_length(rt::BoolErr)>::of(d);
        if (!f) return std::nullopt;
        // Byte 7 tells an error from a boolean and byte 6 holds the value; a boolean is reduced to
        // 0 or 1.
        c.kind = f->u8<7>() ? CellContent::Kind::Error : CellContent::Kind::Bool;
        c.code = f->u8<7>() ? f->u8<6>() : uint8_t(f->u8<6>() != 0);
        return c;
    }
    }
    return std::nullopt;
}

// Constants go through content_of. For a checked record and one of its own columns, nullopt there
// leaves blanks and formulas for the second switch.
CellValue value_of_any(CellBytes rec, uint16_t column, const SharedStrings& strings) {
    const uint16_t type = rec.type();
    if (std::optional<CellContent> c = content_of(type, rec.data(), column)) {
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
        // FormulaValue: a number, unless its last two bytes are 0xFFFF; then a type, a value at 2.
        constexpr size_t value = biff::formula::kValueAt;
        // Read as a double, a value ending in these two bytes would be a NaN, so no ordinary
        // number is mistaken for a typed result.
        if (rec.u8<rt::Formula, value + 6>() != 0xFF || rec.u8<rt::Formula, value + 7>() != 0xFF) return CellValue::of_number(rec.f64<rt::Formula, value>());
        switch (rec.u8<rt::Formula, value>()) {
        case 0: {
            // Remains the result when no STRING record follows the formula.
            CellValue text = CellValue::of_text("");
            std::vector<std::span<const uint8_t>> parts;
            bool in_string = false;
            for_each_companion(rec, [&](const Companion& c) {
                // A CONTINUE counts only once STRING has been seen; one belonging to an earlier
                // companion is passed over. The first other record after the text ends the walk.
                if (in_string && c.type == rt::Continue) { parts.push_back(c.data); return true; }
                if (in_string) return false;
                if (c.type == rt::String) { in_string = true; parts.push_back(c.data); }
                return true;
            });
            if (!parts.empty()) {
                // The pieces stay separate spans so the reader knows where one record ends and the
                // next begins, which matters when a string is split there.
                biff::ContinuedReader in(parts, "STRING 记录");
                text.text = utf16_to_utf8(read_xl_string(in, LengthField::Word));
            }
            return text;
        }
        case 1: return bool_or_error(rec.u8<rt::Formula, value + 2>(), false);
        case 2: return bool_or_error(rec.u8<rt::Formula, value + 2>(), true);
        case 3: return CellValue::of_text("");
        }
        return CellValue::of_other("");
    }
    }
    return CellValue::empty();
}

// Cells of a multi record each carry a format of their own; the other types have a single one at
// data offset 4.
uint16_t xf_of(CellBytes rec, uint16_t column) {
    const uint16_t type = rec.type();
    if (type == rt::MulRk || type == rt::MulBlank) return rec.multi_xf(column);
    return rec.u16<kAnyCell, 4>();
}

FormulaLinks formula_links(std::span<const uint8_t> rec) { return formula_links(CellBytes(rec)); }

FormulaLinks formula_links(CellBytes rec) {
    FormulaLinks links;
    // ptgExp or ptgTbl with the cell it names, the formula's first token when it is one.
    const auto tokens = rec.u16<rt::Formula, biff::formula::kTokensLengthAt>() >= 5 ? Fields<5>::at(rec.data(), biff::formula::kTokensAt)
                                                                                     : std::nullopt;
    // Either token takes 5 bytes: the token itself, a 2-byte row and a 2-byte column. Shorter
    // formulas leave tokens empty and the anchor at 0, 0.
    if (tokens && (tokens->u8<0>() == ptg::Exp || tokens->u8<0>() == ptg::Tbl)) {
        links.uses_exp = tokens->u8<0>() == ptg::Exp;
        links.uses_table = tokens->u8<0>() == ptg::Tbl;
        links.anchor_row = tokens->u16<1>();
        links.anchor_col = tokens->u16<3>();
    }
    // Stops at the first shared, array or table record; a STRING or CONTINUE before it is stepped
    // over.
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
    std::array<uint8_t, 18> rec;
    auto f = WritableFields<18>::fixed(rec);
    f.set_u16<0>(rt::Number);
    f.set_u16<2>(14);
    f.set_u16<4>(row);
    f.set_u16<6>(col);
    f.set_u16<8>(xf);
    f.set_f64<10>(value);
    put_bytes(out, rec);
}

void put_label_sst(Bytes& out, uint16_t row, uint16_t col, uint16_t xf, uint32_t sst_index) {
    std::array<uint8_t, 14> rec;
    auto f = WritableFields<14>::fixed(rec);
    f.set_u16<0>(rt::LabelSst);
    f.set_u16<2>(10);
    f.set_u16<4>(row);
    f.set_u16<6>(col);
    f.set_u16<8>(xf);
    f.set_u32<10>(sst_index);
    put_bytes(out, rec);
}

// A cell inside a multi record has the same bytes as the tail of an RK or BLANK, so it is copied
// without decoding. The column must lie within the multi record's range.
void put_single_of_multi(Bytes& out, CellBytes multi, uint16_t column) {
    const bool rk = multi.type() == rt::MulRk;
    const size_t each = CellBytes::multi_cell_size(multi.type());
    std::array<uint8_t, 14> rec;
    auto f = WritableFields<8>::fixed(rec);
    f.set_u16<0>(rk ? rt::Rk : rt::Blank);
    f.set_u16<2>(uint16_t(4 + each));
    f.set_u16<4>(multi.row());
    f.set_u16<6>(column);
    WritableBytes(rec, "单元格记录").set_bytes(8, std::span(multi.multi_cells(column), each));
    // An RK fills all 14 bytes of the buffer; a BLANK uses the first 10, and the rest, left unset,
    // must not be appended.
    put_bytes(out, std::span<const uint8_t>(rec.data(), 8 + each));
}

// Expects first <= last, both within the record's columns. The source must not be a view into the
// output buffer, because growing that buffer may move its bytes before they are copied.
void put_multi_part(Bytes& out, CellBytes multi, uint16_t first, uint16_t last) {
    if (first == last) return put_single_of_multi(out, multi, first);
    const size_t each = CellBytes::multi_cell_size(multi.type());
    const size_t n = size_t(last - first) + 1;
    const size_t at = out.size();
    // Header, row, first and last column make 10 bytes beside the cells: 3 MULBLANK cells take 16,
    // and the length field says 12. multi_part_size must give the same total.
    out.resize(at + 10 + each * n);
    const std::span<uint8_t> rec = std::span<uint8_t>(out).subspan(at);
    auto f = *WritableFields<8>::of(rec);  // 10 bytes and more just put
    f.set_u16<0>(multi.type());
    f.set_u16<2>(uint16_t(6 + each * n));
    f.set_u16<4>(multi.row());
    f.set_u16<6>(first);
    WritableBytes cells(rec, "单元格记录");
    cells.set_bytes(8, std::span(multi.multi_cells(first), each * n));
    // The last column stands behind the cells, at 14 for 3 MULBLANK cells, where multi_last_col
    // finds it by counting back from the data's end.
    cells.set_u16(8 + each * n, last);
}

} // namespace xls::cells
