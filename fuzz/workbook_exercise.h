#pragma once
// One workbook through everything a caller can do with it: open, read every cell, save, reopen,
// edit the first worksheet as the input's last bytes say, save and reopen again. A refusal is an
// xls::Error and is fine; what our own engine wrote must open again and read back as it was, and
// anything else is a BrokenInvariant. Shared by the fuzz target and the regression test.

#include "xls/base/cell_value.h"
#include "xls/base/error.h"
#include "xls/book/workbook.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuzz_support {

struct BrokenInvariant : std::logic_error {
    using std::logic_error::logic_error;
};

struct CellAt {
    uint32_t row, column;
    xls::CellValue value;
    bool formula;
};

inline bool same_value(const xls::CellValue& a, const xls::CellValue& b) {
    // Bits, not ==: a NaN read twice is the same cell.
    return a.kind == b.kind && std::memcmp(&a.number, &b.number, sizeof a.number) == 0 && a.text == b.text;
}

// Every cell of a worksheet, or nullopt when the engine refuses the sheet (or it is no worksheet).
// The single-cell read must agree with the walk.
inline std::optional<std::vector<CellAt>> read_sheet(xls::Workbook& book, size_t index) {
    xls::Worksheet* sheet = nullptr;
    try {
        sheet = book.worksheet_at(index);
    } catch (const xls::Error&) {
        return std::nullopt;
    }
    if (!sheet) return std::nullopt;
    std::vector<CellAt> cells;
    sheet->for_each_cell([&](uint32_t row, uint32_t column, const xls::CellValue& v) {
        cells.push_back({row, column, v, sheet->holds_formula(row, column)});
    });
    for (const CellAt& c : cells)
        if (!same_value(sheet->cell(c.row, c.column), c.value))
            throw BrokenInvariant("cell(" + std::to_string(c.row) + "," + std::to_string(c.column) + ") differs from for_each_cell");
    const std::optional<uint32_t> last = sheet->last_used_row();
    // A row that only carries a format counts as used as well.
    if (!cells.empty() && (!last || *last < cells.back().row))
        throw BrokenInvariant("last_used_row does not cover the cells of sheet " + std::to_string(index));
    return cells;
}

using BookCells = std::vector<std::optional<std::vector<CellAt>>>;

inline BookCells read_book(xls::Workbook& book) {
    BookCells all;
    for (size_t i = 0; i < book.sheets().size(); ++i) all.push_back(read_sheet(book, i));
    return all;
}

// After an edit the save computes formulas again, so there a formula's value may change; that it is
// still a formula may not.
inline void expect_same_book(const BookCells& before, const BookCells& after, const char* when, bool formulas_recomputed = false) {
    if (before.size() != after.size()) throw BrokenInvariant(std::string(when) + ": sheet count changed");
    for (size_t s = 0; s < before.size(); ++s) {
        if (before[s].has_value() != after[s].has_value())
            throw BrokenInvariant(std::string(when) + ": sheet " + std::to_string(s) + " readable only on one side");
        if (!before[s]) continue;
        const auto& a = *before[s];
        const auto& b = *after[s];
        if (a.size() != b.size())
            throw BrokenInvariant(std::string(when) + ": sheet " + std::to_string(s) + " cell count " + std::to_string(a.size()) +
                                  " became " + std::to_string(b.size()));
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].row != b[i].row || a[i].column != b[i].column || a[i].formula != b[i].formula ||
                (!same_value(a[i].value, b[i].value) && !(formulas_recomputed && a[i].formula)))
                throw BrokenInvariant(std::string(when) + ": sheet " + std::to_string(s) + " cell (" + std::to_string(a[i].row) + "," +
                                      std::to_string(a[i].column) + ") changed");
    }
}

// Our own output: refusing it is a bug.
inline xls::Workbook reopen(const xls::Bytes& saved, const char* when) {
    try {
        return xls::Workbook::from_bytes(saved, "saved.xls");
    } catch (const xls::Error& e) {
        throw BrokenInvariant(std::string(when) + ": the saved workbook does not open: " + e.what());
    }
}

// The edits, taken from the input's last bytes so that the fuzzer steers them.
struct Edits {
    uint32_t hidden_column = 0;
    uint32_t number_row = 0, number_column = 0;
    double number = 0;
    uint32_t text_row = 0, text_column = 0;
    std::string text;
    std::vector<uint32_t> deleted_rows;  // each in the numbering after the ones before it
};

inline Edits edits_from(std::span<const uint8_t> data, uint32_t rows_in_use) {
    std::array<uint8_t, 12> t{};
    const size_t n = std::min(data.size(), t.size());
    std::memcpy(t.data(), data.data() + data.size() - n, n);
    // Rows mostly inside the used range, where deletions have something to move.
    const auto row = [&](uint8_t b) { return uint32_t(b) % (rows_in_use + 3); };
    static const double numbers[] = {0.0, 1.0, -3.25, 65536.0, 123456789.0, 1e300, -0.0, 0.1};
    Edits e;
    e.hidden_column = t[0];
    e.number_row = row(t[1]);
    e.number_column = t[2] % 16;
    e.number = numbers[t[3] % 8];
    e.text_row = row(t[4]);
    e.text_column = t[5] % 16;
    switch (t[6] % 4) {
    case 0: e.text = ""; break;
    case 1: e.text = "合计"; break;
    case 2: e.text = std::string(300, 'x'); break;
    default:  // longer than a record: the shared-string table continues
        for (int i = 0; i < 3000; ++i) e.text += "成交";
    }
    for (size_t i = 0; i < size_t(t[7] % 5); ++i) e.deleted_rows.push_back(row(t[8 + i % 4]));
    return e;
}

// Where a row ends up after the deletions, or nullopt when it was deleted.
inline std::optional<uint32_t> row_after(uint32_t row, const std::vector<uint32_t>& done) {
    for (uint32_t d : done) {
        if (row == d) return std::nullopt;
        if (row > d) --row;
    }
    return row;
}

inline void exercise_workbook(std::span<const uint8_t> data) {
    xls::Workbook book = xls::Workbook::from_bytes(data, "fuzz.xls");
    const BookCells original = read_book(book);

    // Unchanged: it saves, the copy opens, reads the same, and saving it again gives the same bytes.
    xls::Bytes saved;
    try {
        saved = book.to_bytes();
    } catch (const xls::Error& err) {
        throw BrokenInvariant(std::string("unchanged: save refused: ") + err.what());
    }
    {
        xls::Workbook copy = reopen(saved, "unchanged");
        expect_same_book(original, read_book(copy), "unchanged");
        if (copy.to_bytes() != saved) throw BrokenInvariant("unchanged: saving the copy again gives other bytes");
    }

    size_t first = 0;
    while (first < book.sheets().size() && book.sheets()[first].kind != xls::SheetKind::Worksheet) ++first;
    if (first == book.sheets().size() || !original[first]) return;
    xls::Worksheet& sheet = *book.worksheet_at(first);

    const Edits e = edits_from(data, sheet.last_used_row().value_or(0) + 1);
    bool hidden = false, number_written = false, text_written = false;
    try {
        sheet.hide_column(e.hidden_column);
        hidden = true;
    } catch (const xls::Error&) {
    }
    try {
        sheet.set_number(e.number_row, e.number_column, e.number);
        number_written = true;
    } catch (const xls::Error&) {
    }
    try {
        sheet.set_text(e.text_row, e.text_column, e.text);
        text_written = true;
    } catch (const xls::Error&) {
    }
    std::vector<uint32_t> deleted;
    for (uint32_t r : e.deleted_rows) {
        try {
            sheet.delete_row(r);
            deleted.push_back(r);
        } catch (const xls::Error&) {
        }
    }
    if (hidden && !sheet.column_hidden(e.hidden_column)) throw BrokenInvariant("hidden column reads as shown");
    const BookCells edited = read_book(book);

    // May refuse: an edit can leave a structure that cannot be written, or reach a damaged record
    // that only the save reads.
    const xls::Bytes edited_bytes = book.to_bytes();
    xls::Workbook copy = reopen(edited_bytes, "edited");
    expect_same_book(edited, read_book(copy), "edited", true);
    xls::Worksheet* back = copy.worksheet_at(first);
    if (hidden && !back->column_hidden(e.hidden_column)) throw BrokenInvariant("edited: hidden column shown after reopening");
    const bool text_over_number = text_written && e.text_row == e.number_row && e.text_column == e.number_column;
    if (number_written && !text_over_number)
        if (auto r = row_after(e.number_row, deleted))
            if (const xls::CellValue v = back->cell(*r, e.number_column); v.kind != xls::CellValue::Kind::Number || v.number != e.number)
                throw BrokenInvariant("edited: written number reads back otherwise");
    if (text_written)
        if (auto r = row_after(e.text_row, deleted))
            if (!same_value(back->cell(*r, e.text_column), xls::CellValue::of_text(e.text)))
                throw BrokenInvariant("edited: written text reads back otherwise");
}

} // namespace fuzz_support
