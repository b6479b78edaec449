#pragma once
// Addresses as the spreadsheet application takes them: whole columns "C:C" to hide, and cells in A1
// style, "g11" for column G of row 11, in logs and messages. Columns A..IV and rows 1..65536, as a
// BIFF8 sheet has them; letters are read without regard to case.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace merge {

// Zero-based, as the engine counts.
struct CellAddress {
    uint32_t row = 0;
    uint32_t column = 0;
    bool operator==(const CellAddress&) const = default;
};

struct ColumnSpan {
    uint32_t first = 0;
    uint32_t last = 0;
    bool operator==(const ColumnSpan&) const = default;
};

// The text of an address, "H12", built without allocating: each sum labels its two cells with it for
// the message when they cannot be added.
class CellName {
public:
    // Any row a size_t holds: a label may name a row of the input beyond the sheet's rows.
    CellName(char column_letter, size_t row);
    operator std::string_view() const { return {text_ + begin_, sizeof text_ - begin_}; }
    std::string str() const { return std::string(*this); }

private:
    char text_[24];
    uint8_t begin_ = 0;
};

inline CellName::CellName(char column_letter, size_t row) {
    // Digits from the end of the buffer backwards, the letter before them.
    size_t at = sizeof text_;
    do {
        text_[--at] = char('0' + row % 10);
        row /= 10;
    } while (row != 0);
    text_[--at] = column_letter;
    begin_ = uint8_t(at);
}

// The cell of a lower-case column letter ('g') in a row counted from 1, as the merge names them.
inline CellAddress cell_at(char column, uint32_t row) { return {row - 1, uint32_t(column - 'a')}; }

// Whole columns, "C:C" or "C:E". Throws Error(InvalidArgument).
ColumnSpan parse_column_span(std::string_view address);

// "g11", the lower-case form the merge addresses cells in, for messages and logs.
std::string to_a1(CellAddress at);

} // namespace merge
