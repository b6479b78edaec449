#pragma once
// The cell records of a worksheet's cell table: what each holds and how to build the few that
// edits create. A record is given as its whole bytes (4-byte header, then data); its length was
// checked when the cell table was read.

#include "xls/biff/records.h"
#include "xls/base/byte_writer.h"
#include "xls/base/cell_value.h"
#include "xls/biff/shared_strings.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace xls::cells {

namespace rt = biff::rt;

constexpr uint16_t kDefaultXf = 15;  // the Normal style's cell format

inline uint16_t record_type(std::span<const uint8_t> rec) { return get_u16(rec.data()); }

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

// A cell record with the records it owns, as it stands among a row's cell records.
struct CellRun {
    size_t offset, length;  // the whole run, headers included
    uint16_t type, first_col, last_col;
};
// The run at `at` in `bytes`, which ends at or before `end`. Only for bytes the sheet's read has
// walked record by record (lengths in bounds, each cell record's layout checked): nothing is
// checked again here.
inline CellRun run_at(std::span<const uint8_t> bytes, size_t at, size_t end) {
    const uint8_t* p = bytes.data() + at;
    CellRun run;
    run.offset = at;
    run.type = get_u16(p);
    const size_t length = get_u16(p + 2);
    run.first_col = get_u16(p + 6);
    run.last_col = run.type == rt::MulRk || run.type == rt::MulBlank ? get_u16(p + 2 + length) : run.first_col;
    size_t next = at + biff::kRecordHeader + length;
    while (next + biff::kRecordHeader <= end) {
        const uint16_t type = get_u16(bytes.data() + next);
        if (type != rt::Continue && !(run.type == rt::Formula && is_formula_companion(type))) break;
        next += biff::kRecordHeader + get_u16(bytes.data() + next + 2);
    }
    run.length = next - at;
    return run;
}

// Checks a cell record's data against its type's layout (sizes, column runs) and returns the last
// column it covers; throws Error(Damaged) naming the record and where it stands.
uint16_t checked_last_column_of_any(const biff::Record& r);
inline uint16_t checked_last_column(const biff::Record& r) {
    // Shared strings and runs of numbers, most of a statement's cells, checked where the sheet is read.
    const size_t size = r.data.size();
    const uint16_t col = size >= 6 ? get_u16(r.data.data() + 2) : uint16_t(kMaxColumns);
    if (r.type == rt::LabelSst && size >= 10 && col < kMaxColumns) return col;
    if (r.type == rt::MulRk && size >= 12 && (size - 6) % 6 == 0) {
        const uint16_t last = get_u16(r.data.data() + size - 2);
        if (last >= col && size_t(last - col) + 1 == (size - 6) / 6 && last < kMaxColumns) return last;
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
CellValue value_of_any(std::span<const uint8_t> rec, uint16_t column, const SharedStrings& strings);  // every kind
inline CellValue value_of(std::span<const uint8_t> rec, uint16_t column, const SharedStrings& strings) {
    // Numbers and shared strings, nearly every cell of a statement, without a call.
    const uint8_t* d = rec.data() + biff::kRecordHeader;
    switch (record_type(rec)) {
    case rt::MulRk: return CellValue::of_number(decode_rk(get_u32(d + 4 + 6 * size_t(column - get_u16(d + 2)) + 2)));
    case rt::Rk: return CellValue::of_number(decode_rk(get_u32(d + 6)));
    case rt::Number: {
        double v;
        std::memcpy(&v, d + 6, 8);
        return CellValue::of_number(v);
    }
    case rt::LabelSst: return CellValue::of_text(strings.text(get_u32(d + 6)));
    }
    return value_of_any(rec, column, strings);
}

// Cell format index of `column` in the record.
uint16_t xf_of(std::span<const uint8_t> rec, uint16_t column);

// For a FORMULA record run: where its companions say it belongs.
struct FormulaLinks {
    bool uses_exp = false;      // formula is ptgExp: part of a shared or array formula
    bool uses_table = false;    // formula is ptgTbl: a cell of a data table
    uint16_t anchor_row = 0, anchor_col = 0;  // the ptgExp/ptgTbl target
    uint16_t companion = 0;     // ShrFmla, Array or Table record following it, else 0
};
FormulaLinks formula_links(std::span<const uint8_t> rec);

// New records, appended to `out` (header included).
void put_number(Bytes& out, uint16_t row, uint16_t col, uint16_t xf, double value);
void put_label_sst(Bytes& out, uint16_t row, uint16_t col, uint16_t xf, uint32_t sst_index);
// One cell out of a MULRK or MULBLANK, as a single RK or BLANK record.
void put_single_of_multi(Bytes& out, std::span<const uint8_t> multi, uint16_t column);
// Columns [first, last] of a MULRK or MULBLANK: a shorter one of the same kind, or a single
// record when first == last.
void put_multi_part(Bytes& out, std::span<const uint8_t> multi, uint16_t first, uint16_t last);
// The bytes put_multi_part puts.
inline size_t multi_part_size(std::span<const uint8_t> multi, uint16_t first, uint16_t last) {
    const size_t each = record_type(multi) == rt::MulRk ? 6 : 2;
    return first == last ? 8 + each : 10 + each * (size_t(last - first) + 1);
}

}  // namespace xls::cells
