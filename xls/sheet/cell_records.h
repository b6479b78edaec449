#pragma once
// The cell records of a worksheet's cell table: what each holds and how to build the few that
// edits create. A record is given as its whole bytes (4-byte header, then data); its length was
// checked when the cell table was read.

#include "xls/biff/formula_record.h"
#include "xls/biff/records.h"
#include "xls/base/byte_writer.h"
#include "xls/base/cell_value.h"
#include "xls/biff/shared_strings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace xls {
class SheetModel;
}

namespace xls::cells {

namespace rt = biff::rt;

struct FormulaLinks;

constexpr uint16_t kDefaultXf = 15;  // the Normal style's cell format

// A record that holds one cell or a run of cells of one row.
inline bool is_cell_record(uint16_t type) {
    switch (type) {
    case rt::Formula: case rt::MulRk: case rt::MulBlank: case rt::RString: case rt::LabelSst:
    case rt::Blank: case rt::Number: case rt::Label: case rt::BoolErr: case rt::Rk:
        return true;
    }
    return false;
}
// A record that belongs to the FORMULA before it: its text result, shared/array/table formula.
inline bool is_formula_companion(uint16_t type) {
    return type == rt::String || type == rt::ShrFmla || type == rt::Array || type == rt::Table || type == rt::Continue;
}

// The data bytes checked_last_column requires of a cell record of `type`: row, column and format
// for every one, then the fixed fields of its type (a MULRK or MULBLANK holds at least one cell).
constexpr size_t cell_min_length(uint16_t type) {
    switch (type) {
    case rt::Number: return 14;
    case rt::Rk: case rt::LabelSst: return 10;
    case rt::Label: case rt::RString: return 9;
    case rt::BoolErr: return 8;
    case rt::Formula: return biff::formula::kTokensAt;
    case rt::MulRk: return 12;
    case rt::MulBlank: return 8;
    }
    return 6;
}
// Any cell record's type, for the fields every one has.
constexpr uint16_t kAnyCell = 0;

// The bytes of one cell record run (header first, then the records it owns), laid out as its
// type requires: checked by checked_last_column when the sheet was read, or put together by the
// engine. Fields at fixed offsets are read by type, and one beyond the type's checked length does
// not compile; the cells of a MULRK or MULBLANK by a column among the record's own, which the
// check tied to the record's length. Only the sheet model, which keeps no other bytes in its rows
// and its edit buffer, makes one.
class CellBytes {
public:
    uint16_t type() const { return get_u16(p_); }
    size_t data_length() const { return get_u16(p_ + 2); }
    std::span<const uint8_t> bytes() const { return {p_, size_}; }
    // The cell record's own data, without the records it owns.
    std::span<const uint8_t> data() const { return {p_ + biff::kRecordHeader, data_length()}; }

    // A field of a record whose type() is Type (kAnyCell: any).
    template <uint16_t Type, size_t Offset>
    uint8_t u8() const {
        static_assert(Offset + 1 <= cell_min_length(Type), "field beyond the checked length");
        return p_[biff::kRecordHeader + Offset];
    }
    template <uint16_t Type, size_t Offset>
    uint16_t u16() const {
        static_assert(Offset + 2 <= cell_min_length(Type), "field beyond the checked length");
        return get_u16(p_ + biff::kRecordHeader + Offset);
    }
    template <uint16_t Type, size_t Offset>
    uint32_t u32() const {
        static_assert(Offset + 4 <= cell_min_length(Type), "field beyond the checked length");
        return get_u32(p_ + biff::kRecordHeader + Offset);
    }
    template <uint16_t Type, size_t Offset>
    double f64() const {
        static_assert(Offset + 8 <= cell_min_length(Type), "field beyond the checked length");
        double v;
        std::memcpy(&v, p_ + biff::kRecordHeader + Offset, 8);
        return v;
    }
    uint16_t row() const { return u16<kAnyCell, 0>(); }
    uint16_t first_col() const { return u16<kAnyCell, 2>(); }

    // MULRK and MULBLANK: the last column, and the fields of the cell at `column`, which lies in
    // [first_col(), multi_last_col()].
    uint16_t multi_last_col() const { return get_u16(p_ + biff::kRecordHeader + data_length() - 2); }
    static constexpr size_t multi_cell_size(uint16_t type) { return type == rt::MulRk ? 6 : 2; }
    const uint8_t* multi_cells(uint16_t column) const {
        return p_ + biff::kRecordHeader + 4 + multi_cell_size(type()) * size_t(column - first_col());
    }
    uint16_t multi_xf(uint16_t column) const { return get_u16(multi_cells(column)); }
    uint32_t mulrk_rk(uint16_t column) const {
        // The stride of a MULRK's cells, known here: nearly every number of a statement comes this way.
        return get_u32(p_ + biff::kRecordHeader + 4 + 6 * size_t(column - first_col()) + 2);
    }

private:
    friend class xls::SheetModel;
    friend class CheckedCells;
    friend FormulaLinks formula_links(std::span<const uint8_t> rec);
    friend uint16_t record_type(std::span<const uint8_t> rec);
    friend std::optional<double> number_of(std::span<const uint8_t> rec, uint16_t column);
    explicit CellBytes(std::span<const uint8_t> run) : p_(run.data()), size_(run.size()) {}
    CellBytes(const uint8_t* run, size_t size) : p_(run), size_(size) {}

    const uint8_t* p_;
    size_t size_;
};

// The type of a run as SheetModel gives it out (for_each_formula_run, for_each_cell_in).
inline uint16_t record_type(std::span<const uint8_t> rec) { return CellBytes(rec).type(); }

// A cell record with the records it owns, as it stands among a row's cell records.
struct CellRun {
    size_t offset, length;  // the whole run, headers included
    uint16_t type, first_col, last_col;
};

// Bytes that hold rows of cell record runs, each checked as CellBytes requires: the sheet's own
// substream once read, or the rows the read put together. Only the sheet model makes one.
class CheckedCells {
public:
    CheckedCells() = default;
    std::span<const uint8_t> bytes() const { return bytes_; }
    CellBytes cell(size_t offset, size_t length) const { return CellBytes(bytes_.data() + offset, length); }
    // The run at `at`, which ends at or before `end`, one of a row's ranges.
    CellRun run_at(size_t at, size_t end) const {
        // The cell record's header and place, as CellBytes reads them; this walk is the hottest.
        const uint8_t* p = bytes_.data();
        const uint8_t* cell = p + at;
        const size_t length = get_u16(cell + 2);
        CellRun run;
        run.offset = at;
        run.type = get_u16(cell);
        run.first_col = get_u16(cell + biff::kRecordHeader + 2);
        run.last_col = run.type == rt::MulRk || run.type == rt::MulBlank ? get_u16(cell + 2 + length) : run.first_col;
        // The records it owns: whole headers only, within the row's range.
        size_t next = at + biff::kRecordHeader + length;
        while (next + biff::kRecordHeader <= end) {
            const uint16_t type = get_u16(p + next);
            if (type != rt::Continue && !(run.type == rt::Formula && is_formula_companion(type))) break;
            next += biff::kRecordHeader + get_u16(p + next + 2);
        }
        run.length = next - at;
        return run;
    }
    // Where the next cell record of a row's range with a cell in a column `wanted` marks starts
    // from `at`, a run's start, stepping over the others by their headers; `end` for none.
    size_t next_cells_in(size_t at, size_t end, const std::array<bool, kMaxColumns>& wanted) const {
        const uint8_t* p = bytes_.data();
        for (; at < end; at += biff::kRecordHeader + get_u16(p + at + 2)) {
            const uint16_t type = get_u16(p + at);
            if (!is_cell_record(type)) continue;  // a CONTINUE or what a formula owns
            const uint16_t first = get_u16(p + at + biff::kRecordHeader + 2);
            const uint16_t last = type == rt::MulRk || type == rt::MulBlank ? get_u16(p + at + get_u16(p + at + 2) + 2) : first;
            for (uint32_t col = first; col <= last; ++col)
                if (wanted[col]) return at;
        }
        return std::min(at, end);
    }
    // Where the next FORMULA of a row's range starts from `at`, a run's start, stepping over the
    // others by their headers (no FORMULA is another record's own); `end` for none.
    size_t next_formula(size_t at, size_t end) const {
        const uint8_t* p = bytes_.data();
        while (at < end && get_u16(p + at) != rt::Formula) at += biff::kRecordHeader + get_u16(p + at + 2);
        return std::min(at, end);
    }

private:
    friend class xls::SheetModel;
    explicit CheckedCells(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::span<const uint8_t> bytes_;
};

// Checks a cell record's data against its type's layout (sizes, column runs) and returns the last
// column it covers; throws Error(Damaged) naming the record and where it stands.
uint16_t checked_last_column_of_any(const biff::Record& r);
inline uint16_t checked_last_column(const biff::Record& r) {
    // Shared strings and runs of numbers, most of a statement's cells, checked where the sheet is read.
    if (r.type == rt::LabelSst) {
        if (const auto f = Fields<cell_min_length(rt::LabelSst)>::of(r.data); f && f->u16<2>() < kMaxColumns) return f->u16<2>();
    } else if (r.type == rt::MulRk) {
        if (const auto f = Fields<cell_min_length(rt::MulRk)>::of(r.data); f && (r.data.size() - 6) % 6 == 0) {
            const uint16_t col = f->u16<2>();
            const uint16_t last = Fields<2>::of(r.data.last(2))->u16<0>();
            if (last >= col && size_t(last - col) + 1 == (r.data.size() - 6) / 6 && last < kMaxColumns) return last;
        }
    }
    return checked_last_column_of_any(r);
}

// The number an RK value stands for, exactly as Excel decodes it.
inline double decode_rk(uint32_t rk) {
    double v;
    if (rk & 2) {
        v = double(int32_t(rk) >> 2);
    } else {
        const uint64_t bits = uint64_t(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, 8);
    }
    return (rk & 1) ? v / 100 : v;
}

// The number of a NUMBER, RK or MULRK at `column` (one of its own), in a run as SheetModel gives
// it out; nullopt for the other records.
inline std::optional<double> number_of(std::span<const uint8_t> rec, uint16_t column) {
    const CellBytes cell(rec);
    switch (cell.type()) {
    case rt::MulRk: return decode_rk(cell.mulrk_rk(column));
    case rt::Rk: return decode_rk(cell.u32<rt::Rk, 6>());
    case rt::Number: return cell.f64<rt::Number, 6>();
    }
    return std::nullopt;
}

// What a constant's record holds at `column`, typed as formulas read it: a shared string by its
// index (many cells may share one long string), text as UTF-8. `data`: the record's data, not
// yet checked; nullopt for a record too short for its type, a column it does not hold, or a
// record that is no constant (FORMULA, blanks).
struct CellContent {
    enum class Kind : uint8_t { Number, SharedString, Text, Bool, Error };
    Kind kind = Kind::Number;
    double number = 0;
    uint32_t index = 0;  // SharedString
    uint8_t code = 0;    // Bool: 0 or 1; Error: its BErr code
    std::string text;    // Text
};
std::optional<CellContent> content_of(uint16_t type, std::span<const uint8_t> data, uint32_t column);

// Value of the cell at `column` in the record run `rec` (a cell record followed, for FORMULA,
// by its companions). `column` lies within the record's columns.
CellValue value_of_any(CellBytes rec, uint16_t column, const SharedStrings& strings);  // every kind
inline CellValue value_of(CellBytes rec, uint16_t column, const SharedStrings& strings) {
    // Numbers and shared strings, nearly every cell of a statement, without a call.
    switch (rec.type()) {
    case rt::MulRk: return CellValue::of_number(decode_rk(rec.mulrk_rk(column)));
    case rt::Rk: return CellValue::of_number(decode_rk(rec.u32<rt::Rk, 6>()));
    case rt::Number: return CellValue::of_number(rec.f64<rt::Number, 6>());
    case rt::LabelSst: return CellValue::of_text(strings.text(rec.u32<rt::LabelSst, 6>()));
    }
    return value_of_any(rec, column, strings);
}

// Cell format index of `column` in the record.
uint16_t xf_of(CellBytes rec, uint16_t column);

// For a FORMULA record run: where its companions say it belongs.
struct FormulaLinks {
    bool uses_exp = false;      // formula is ptgExp: part of a shared or array formula
    bool uses_table = false;    // formula is ptgTbl: a cell of a data table
    uint16_t anchor_row = 0, anchor_col = 0;  // the ptgExp/ptgTbl target
    uint16_t companion = 0;     // ShrFmla, Array or Table record following it, else 0
};
FormulaLinks formula_links(CellBytes rec);
// The same for a run as SheetModel gives it out.
FormulaLinks formula_links(std::span<const uint8_t> rec);

// New records, appended to `out` (header included).
void put_number(Bytes& out, uint16_t row, uint16_t col, uint16_t xf, double value);
void put_label_sst(Bytes& out, uint16_t row, uint16_t col, uint16_t xf, uint32_t sst_index);
// One cell out of a MULRK or MULBLANK, as a single RK or BLANK record.
void put_single_of_multi(Bytes& out, CellBytes multi, uint16_t column);
// Columns [first, last] of a MULRK or MULBLANK: a shorter one of the same kind, or a single
// record when first == last.
void put_multi_part(Bytes& out, CellBytes multi, uint16_t first, uint16_t last);
// The bytes put_multi_part puts.
inline size_t multi_part_size(CellBytes multi, uint16_t first, uint16_t last) {
    const size_t each = CellBytes::multi_cell_size(multi.type());
    return first == last ? 8 + each : 10 + each * (size_t(last - first) + 1);
}

}  // namespace xls::cells
