#include "xls/biff/formula_tokens.h"

#include "xls/base/byte_reader.h"
#include "xls/biff/xl_string.h"

namespace xls {

namespace {

// Size in rgce of a token whose size does not depend on its contents; 0 when it does or when the
// id is not a BIFF8 token.
uint32_t fixed_size(uint8_t base) {
    switch (base) {
    case ptg::Exp: case ptg::Tbl: return 5;
    case ptg::Err: case ptg::Bool: return 2;
    case ptg::Int: return 3;
    case ptg::Num: return 9;
    case ptg::Array: return 8;
    case ptg::Func: return 3;
    case ptg::FuncVar: return 4;
    case ptg::Name: return 5;
    case ptg::Ref: case ptg::RefErr: case ptg::RefN: return 5;
    case ptg::Area: case ptg::AreaErr: case ptg::AreaN: return 9;
    case ptg::MemArea: case ptg::MemErr: case ptg::MemNoMem: return 7;
    case ptg::MemFunc: return 3;
    case ptg::NameX: case ptg::Ref3d: case ptg::RefErr3d: return 7;
    case ptg::Area3d: case ptg::AreaErr3d: return 11;
    default: break;
    }
    if (base >= 0x03 && base <= 0x16) return 1;  // operators, parentheses, missing argument
    return 0;
}

bool is_extended(uint8_t eptg) {
    switch (eptg) {
    case 0x01: case 0x02: case 0x03: case 0x06: case 0x07: case 0x0A: case 0x0B:
    case 0x0D: case 0x0F: case 0x10: case 0x1D:
        return true;
    default:
        return false;
    }
}

// Natural-language tokens that carry a multiple-cell label in rgbExtra.
bool has_extra_elf(uint8_t eptg) { return eptg == 0x0B || eptg == 0x0D || eptg == 0x0F; }

// SerAr values of a PtgExtraArray: a type byte, then 8 bytes, or an XLUnicodeString.
void skip_array_values(ByteReader& r, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = r.u8();
        if (type == 0x02) {
            skip_xl_string(r, LengthField::Word);
        } else if (type == 0x00 || type == 0x01 || type == 0x04 || type == 0x10) {
            r.skip(8);
        } else {
            r.fail("数组常量的值类型未知");
        }
    }
}

} // namespace

std::optional<FormulaToken> FormulaTokenReader::next() {
    if (at_ == rgce_.size()) return std::nullopt;
    FormulaToken t;
    t.offset = uint32_t(at_);
    t.id = rgce_[at_];
    const uint8_t base = ptg::base_id(t.id);
    // Classed tokens: 0x2E..0x38 and 0x3E..0x3F have no BIFF8 meaning.
    if (t.id >= 0x80 || (t.id >= 0x20 && ((base > 0x2D && base < 0x39) || base > 0x3D))) damaged(what_, at_ + 1, "未知的公式记号");
    switch (base) {
    case ptg::Str: case ptg::Attr: case ptg::Extended: case ptg::Array: case ptg::MemArea: return next_sized(t);
    default: break;
    }
    // Nearly every token: operators, operands and references of a size their id tells.
    const uint32_t size = fixed_size(base);
    if (size == 0) damaged(what_, at_ + 1, "未知的公式记号");
    if (size > rgce_.size() - at_) damaged(what_, at_, "数据被截断");
    at_ += size;
    t.size = size;
    return t;
}

// Tokens whose size their contents tell, and those with a structure in rgbExtra.
std::optional<FormulaToken> FormulaTokenReader::next_sized(FormulaToken t) {
    ByteReader r(rgce_, what_);
    ByteReader& x = extra_;
    r.seek(at_ + 1);
    const uint8_t base = ptg::base_id(t.id);
    uint32_t size = fixed_size(base);
    if (base == ptg::Str) {
        skip_xl_string(r, LengthField::Byte);
        size = uint32_t(r.offset() - t.offset);
    } else if (base == ptg::Attr) {
        t.sub = r.u8();
        const uint16_t data = r.u16();
        size = 4;
        if (t.sub & ptg::AttrChoose) size += (uint32_t(data) + 1) * 2;  // jump table
    } else if (base == ptg::Extended) {
        t.sub = r.u8();
        if (!is_extended(t.sub)) r.fail("未知的扩展公式记号");
        size = 6;
    }
    r.seek(t.offset);
    r.skip(size);
    t.size = size;
    at_ = r.offset();

    if (base == ptg::Array) {
        t.extra_offset = uint32_t(x.offset());
        uint32_t cols = uint32_t(x.u8()) + 1;
        uint32_t rows = uint32_t(x.u16()) + 1;
        skip_array_values(x, cols * rows);
        t.extra_size = uint32_t(x.offset()) - t.extra_offset;
    } else if (base == ptg::MemArea) {
        t.extra_offset = uint32_t(x.offset());
        uint16_t count = x.u16();
        x.skip(size_t(count) * 8);
        t.extra_size = uint32_t(x.offset()) - t.extra_offset;
    } else if (base == ptg::Extended && has_extra_elf(t.sub)) {
        t.extra_offset = uint32_t(x.offset());
        uint32_t count = x.u32() & 0x3FFFFFFF;
        if (count > x.remaining() / 4) x.fail("自然语言标签被截断");
        x.skip(size_t(count) * 4);
        t.extra_size = uint32_t(x.offset()) - t.extra_offset;
    }
    return t;
}

FormulaLayout parse_formula_layout(std::span<const uint8_t> rgce, std::span<const uint8_t> extra,
                                   const char* what) {
    FormulaLayout layout;
    layout.tokens.reserve(rgce.size() / 2 + 1);  // most tokens take 3 bytes or more: one allocation
    FormulaTokenReader tokens(rgce, extra, what);
    while (auto t = tokens.next()) layout.tokens.push_back(*t);
    layout.extra_used = tokens.extra_used();
    return layout;
}

} // namespace xls
