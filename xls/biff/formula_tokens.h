#pragma once
// The layout of a BIFF8 parsed formula: the tokens (ptgs) of an rgce with their sizes, and which
// part of the data after it (rgbExtra) belongs to which token. Knows sizes only, not meaning.

#include "xls/base/byte_reader.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace xls {

namespace ptg {
// Token ids with the class bits (0x20 reference, 0x40 value, 0x60 array) folded to 0x20, as
// base_id() gives them.
constexpr uint8_t Exp = 0x01, Tbl = 0x02, Str = 0x17, Extended = 0x18, Attr = 0x19;
constexpr uint8_t Err = 0x1C, Bool = 0x1D, Int = 0x1E, Num = 0x1F;
constexpr uint8_t Array = 0x20, Func = 0x21, FuncVar = 0x22, Name = 0x23, Ref = 0x24, Area = 0x25;
constexpr uint8_t MemArea = 0x26, MemErr = 0x27, MemNoMem = 0x28, MemFunc = 0x29;
constexpr uint8_t RefErr = 0x2A, AreaErr = 0x2B, RefN = 0x2C, AreaN = 0x2D;
constexpr uint8_t NameX = 0x39, Ref3d = 0x3A, Area3d = 0x3B, RefErr3d = 0x3C, AreaErr3d = 0x3D;

constexpr uint8_t AttrChoose = 0x04;  // second byte of an Attr token with a jump table

inline uint8_t base_id(uint8_t id) { return id >= 0x20 ? uint8_t((id & 0x1F) | 0x20) : id; }
inline uint8_t class_bits(uint8_t id) { return uint8_t(id & 0x60); }

// A reference's column field: the column, and in its two high bits whether the row and the column
// count from the formula's cell (N forms, shared formulas) or are relative when copied.
constexpr uint16_t kRowRelative = 0x8000, kColRelative = 0x4000, kRelativeBits = kRowRelative | kColRelative;
constexpr uint16_t kColumnBits = 0x3FFF;

// Where a reference token keeps a cell: its row field and its column field, from the token's id.
struct CornerAt {
    uint8_t row = 0, col = 0;
};
// The cells of Ref, RefN and Ref3d (one), Area, AreaN and Area3d (the first, then the last); no
// corners for any other token.
struct ReferenceFields {
    uint8_t corners = 0;
    CornerAt first, last;
    bool three_d = false;  // the XTI index at 1
};
constexpr ReferenceFields reference_fields(uint8_t base) {
    switch (base) {
    case Ref: case RefN: return {1, {1, 3}, {1, 3}, false};
    case Area: case AreaN: return {2, {1, 5}, {3, 7}, false};
    case Ref3d: return {1, {3, 5}, {3, 5}, true};
    case Area3d: return {2, {3, 7}, {5, 9}, true};
    default: return {};
    }
}
} // namespace ptg

// A cell of a reference as its token holds it.
struct ReferenceCorner {
    uint16_t row = 0;
    uint16_t col_field = 0;  // the column with the relative bits
    bool row_relative() const { return col_field & ptg::kRowRelative; }
    bool col_relative() const { return col_field & ptg::kColRelative; }
    uint16_t column() const { return uint16_t(col_field & ptg::kColumnBits); }
};
// The corner at `at` of the token that starts at `token` in `rgce` (a token FormulaTokenReader gave,
// so its bytes are there).
inline ReferenceCorner corner_of(std::span<const uint8_t> rgce, size_t token, ptg::CornerAt at) {
    return {uint16_t(rgce[token + at.row] | rgce[token + at.row + 1] << 8), uint16_t(rgce[token + at.col] | rgce[token + at.col + 1] << 8)};
}

struct FormulaToken {
    uint8_t id = 0;        // first byte, class bits included
    uint8_t sub = 0;       // second byte of Extended and Attr tokens
    uint32_t offset = 0;   // in rgce
    uint32_t size = 0;     // bytes in rgce, the id included
    uint32_t extra_offset = 0;  // its structure in rgbExtra (PtgExtraArray, PtgExtraMem, PtgExtraElf)
    uint32_t extra_size = 0;    // 0 when it has none
};

struct FormulaLayout {
    std::vector<FormulaToken> tokens;
    uint32_t extra_used = 0;  // bytes of rgbExtra the tokens account for; the rest is kept as it is
};

// The tokens one after another, for walks that need no list of them: a formula is moved at every
// save, and most hold a handful of tokens. next() throws Error(Damaged) naming `what` when the
// bytes are not a token stream: an unknown id, a token or an extra structure cut short.
class FormulaTokenReader {
public:
    FormulaTokenReader(std::span<const uint8_t> rgce, std::span<const uint8_t> extra, const char* what)
        : rgce_(rgce), what_(what), extra_(extra, what) {}
    std::optional<FormulaToken> next();
    uint32_t extra_used() const { return uint32_t(extra_.offset()); }

private:
    std::optional<FormulaToken> next_sized(FormulaToken t);

    std::span<const uint8_t> rgce_;
    size_t at_ = 0;
    const char* what_;
    ByteReader extra_;
};

// Throws as FormulaTokenReader::next() does.
FormulaLayout parse_formula_layout(std::span<const uint8_t> rgce, std::span<const uint8_t> extra,
                                   const char* what);

} // namespace xls
