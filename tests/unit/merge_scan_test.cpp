// The trade-details scan on a sheet held in memory that logs every operation in order, so that what
// is read, written and deleted, and when the trace line comes, is checked along with the result.
//
// Rows are written "D|G|H|J|K|L" from row 11 (column A gets "r<row>" to show which row survives);
// a token is a number when it reads as one, 'quoted' is always text, nothing is an empty cell.
// Log tokens: "g11" a read, "h12=3" a number written, "h12='ab'" a text written, "del h11" a row
// deleted through that cell, "T" the trace line.

#include "merge/cell_address.h"
#include "xls/base/cell_names.h"
#include "merge/merge_excl.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

// "g11" as the merge addresses it.
merge::CellAddress a1_address(std::string_view a1) {
    // The parsed position counts rows and columns from 0, so "g11" is row 10, column 6. The check
    // is an EXPECT because an ASSERT cannot be used in a function that returns a value; a bad name
    // is reported and then falls back to the default address.
    const std::optional<xls::CellPosition> at = xls::parse_cell_name(a1);
    EXPECT_TRUE(at) << a1;
    return at ? merge::CellAddress{at->row, at->column} : merge::CellAddress{};
}

using merge::CellValue;
using Kind = CellValue::Kind;

// Column indexes count from 0, so A is 0 and L is 11.
constexpr uint32_t kA = 0, kD = 3, kG = 6, kH = 7, kJ = 9, kK = 10, kL = 11;
// In the order of the tokens in a row string "D|G|H|J|K|L": token i goes to kRowColumns[i], and
// rows_from_11 prints the cells back in the same order.
constexpr uint32_t kRowColumns[] = {kD, kG, kH, kJ, kK, kL};

// to_chars gives the shortest text that reads back as the same double, so 3.0 prints as "3" and
// 1002.5 as "1002.5". It picks the exponent form where that is shorter: a total of 100000 would
// print as "1e+05", which matters when new cases are given round figures.
std::string format_number(double v) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

bool reads_as_number(const std::string& token) {
    // Without this an empty token would pass as a number: strtod converts nothing and leaves `end`
    // on the terminator.
    if (token.empty()) return false;
    char* end = nullptr;
    std::strtod(token.c_str(), &end);
    // The token is a number if strtod used it up to the end: "10" does, while "1手" stops at the
    // unit.
    return *end == '\0';
}

// The quotes are looked at before the number, so '1' in quotes is the text "1" and a bare 1 is a
// number. Two quotes with nothing between them give an empty text, which is not the same as an
// empty cell.
CellValue parse_token(const std::string& token) {
    if (token.empty()) return CellValue::empty();
    // The length is tested because a lone quote is both front and back, and size() - 2 would then
    // wrap around.
    if (token.size() >= 2 && token.front() == '\'' && token.back() == '\'')
        return CellValue::of_text(token.substr(1, token.size() - 2));
    if (reads_as_number(token)) return CellValue::of_number(std::strtod(token.c_str(), nullptr));
    return CellValue::of_text(token);
}

// Writes a value back in the notation parse_token reads, so an expected result can tell a text "3"
// (shown as '3') from the number 3 (shown as 3).
std::string render(const CellValue& v) {
    switch (v.kind) {
    case Kind::Empty: return "";
    case Kind::Number: return format_number(v.number);
    case Kind::Text:
        // Quotes are added where a bare text would be misread or its spaces overlooked. Only the
        // ASCII space counts here, so a text of some other space or of a tab is printed bare, as
        // the expected rows r15 to r18 of the blank-text case show.
        return v.text.empty() || reads_as_number(v.text) || v.text.find(' ') != std::string::npos ? "'" + v.text + "'"
                                                                                                   : v.text;
    // No token makes this kind, so a "?" in a result means that the value came from elsewhere.
    case Kind::Other: return "?" + v.text;
    }
    return "";
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline drops an empty last piece, so it is put back: "X|10|1|平|1|" has to give six tokens,
    // the sixth empty for L. An empty string gives no tokens at all.
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}

// An in-memory sheet that carries out the merge's operations and logs them as it goes. Cells are
// keyed by row and column from 0, and an empty cell has no entry, so reading a key that is absent
// gives an empty value.
class RecordingSheet final : public merge::Sheet {
public:
    // The used range's last row is passed separately from the rows, so a case can let it end
    // early, or reach past the data as a real sheet's may.
    RecordingSheet(const std::vector<std::string>& rows, uint32_t last_row) : last_row_(last_row) {
        for (size_t i = 0; i < rows.size(); ++i) {
            // Index 10 is sheet row 11, the first trade row when there are no headings.
            const uint32_t row = uint32_t(10 + i);
            std::string label = "r";
            label += std::to_string(row + 1);
            // The label moves with its row when rows above are deleted, so "r13" standing first in
            // the result says that input rows 11 and 12 are gone.
            cells_[{row, kA}] = CellValue::of_text(label);
            const std::vector<std::string> tokens = split(rows[i], '|');
            EXPECT_EQ(tokens.size(), 6u) << rows[i];
            // A wrong token count is reported just above but does not stop the constructor, so the
            // bound of 6 keeps the index inside kRowColumns.
            for (size_t c = 0; c < tokens.size() && c < 6; ++c) {
                CellValue v = parse_token(tokens[c]);
                // Empty tokens are left out of the map; a stored empty value would make
                // rows_from_11 count a blank row as one holding a cell.
                if (v.kind != Kind::Empty) cells_[{row, kRowColumns[c]}] = v;
            }
        }
    }

    // Rows from `first_row` (counted from 1) written in full, "A|B|C|...", tokens as above.
    static RecordingSheet from_row(uint32_t first_row, const std::vector<std::string>& rows, uint32_t last_row) {
        // Starts without rows, so column A gets no "r11" labels here: it belongs to the table
        // under test, as the date or the contract.
        RecordingSheet sheet({}, last_row);
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::vector<std::string> tokens = split(rows[i], '|');
            for (size_t c = 0; c < tokens.size(); ++c) {
                CellValue v = parse_token(tokens[c]);
                // first_row counts from 1 and the keys from 0, hence the - 1; the token's position
                // is the column itself, so a row may run on past L.
                if (v.kind != Kind::Empty) sheet.cells_[{uint32_t(first_row - 1 + i), uint32_t(c)}] = v;
            }
        }
        return sheet;
    }

    // Looks at a cell without logging it, so checks made after a run leave the log as the merge
    // wrote it.
    std::string shown(std::string_view address) const {
        const auto it = cells_.find(key(a1_address(address)));
        return it == cells_.end() ? "" : render(it->second);
    }

    void hide_columns(std::string_view address) override {
        // The parsed span is not kept: hiding leaves a log entry, and the cells stay readable.
        merge::parse_column_span(address);
        log_ += "hide " + std::string(address) + " ";
    }
    uint32_t last_used_row_number() override {
        log_ += "last ";
        // The figure stays as constructed even after deletions. The expected log holds one "last",
        // so a merge that asked again would fail the comparison, and one that relied on a
        // shrinking range would be misled.
        return last_row_;
    }
    CellValue read(merge::CellAddress at) override {
        // Logged before the lookup, so a read of an empty cell shows too; the expected logs depend
        // on that, as with the l14 that ends the worked example.
        log_ += merge::to_a1(at) + " ";
        const auto it = cells_.find(key(at));
        return it == cells_.end() ? CellValue::empty() : it->second;
    }
    void write_number(merge::CellAddress at, double value) override {
        // The count goes up first, so the first write is number 1 and the default failing_write of
        // 0 matches none. The throw comes before the log entry: a failed write leaves no trace and
        // no value.
        if (++number_writes_ == failing_write) throw merge::Error(xls::Error(xls::ErrorKind::InvalidArgument, "单元格已锁定"));
        log_ += merge::to_a1(at) + "=" + format_number(value) + " ";
        // The entry is in the log but the cell keeps its old value, so the loss can be noticed
        // only by reading the sheet again.
        if (merge::to_a1(at) == dropped_write) return;  // as a faulty sheet would
        cells_[key(at)] = CellValue::of_number(value);
    }
    void write_text(merge::CellAddress at, std::string_view utf8) override {
        log_ += merge::to_a1(at) + "='" + std::string(utf8) + "' ";
        cells_[key(at)] = CellValue::of_text(std::string(utf8));
    }
    void delete_entire_row(merge::CellAddress at) override {
        // Throws before anything is logged or moved, so the sheet still has all its rows and can
        // be run a second time.
        if (refuse_deletions) throw merge::Error(xls::Error(xls::ErrorKind::Unsupported, deletion_refusal));
        log_ += "del " + merge::to_a1(at) + " ";
        // Copied out because the loop below declares its own `at`, which hides the parameter.
        const uint32_t gone = at.row;
        // Built as a new map because keys cannot be changed in place. Cells of the deleted row are
        // not copied and those below move up by one: with row index 10 gone, the cell at {11, 7}
        // becomes {10, 7}, so what was H12 is now read as H11.
        std::map<std::pair<uint32_t, uint32_t>, CellValue> moved;
        for (auto& [at, v] : cells_) {
            if (at.first < gone) moved[at] = v;
            else if (at.first > gone) moved[{at.first - 1, at.second}] = v;
        }
        cells_ = std::move(moved);
    }

    // first_row counts from 1, hence the + 1 in the comparison. Cells come row by row from left to
    // right, the map's order. `fn` must not delete rows, because deleting replaces the map being
    // walked.
    void for_each_cell_from(uint32_t first_row, const std::function<void(merge::CellAddress, const CellValue&)>& fn) override {
        log_ += "cells from " + std::to_string(first_row) + " ";
        for (const auto& [at, v] : cells_)
            if (at.first + 1 >= first_row) fn({at.first, at.second}, v);
    }

    // Lets TraceToLog put its token into the same log, which is what fixes the trace line's place
    // among the operations.
    void note(const std::string& token) { log_ += token + " "; }

    bool refuse_deletions = false;
    // The text the engine would give as its reason. The tests change it to see how the merge words
    // a refusal that already names the sheet and the row.
    std::string deletion_refusal = "行中有无法移动的结构";
    // Written as the merge addresses the cell at that moment, in lower case as in the log: "h12".
    std::string dropped_write;  // a number written there is logged but not kept
    int failing_write = 0;  // the number write that fails, counted from 1
    // Each entry ends with a space; the last one is cut off so that the log compares with
    // Blocks::log.
    std::string log() const { return log_.empty() ? "" : log_.substr(0, log_.size() - 1); }

    // "A|D|G|H|J|K|L" from row 11 down to the last row holding a cell.
    std::vector<std::string> rows_from_11() const {
        std::vector<std::string> rows;
        if (cells_.empty()) return rows;
        // The map is sorted by row first, so its last key holds the lowest row with a cell.
        const uint32_t last = cells_.rbegin()->first.first;
        // A blank row between filled ones gives a line of bare separators and is not skipped, so
        // position i in the result is sheet row 11 + i.
        for (uint32_t row = 10; row <= last; ++row) {
            std::string line = cell(row, kA);
            for (uint32_t c : kRowColumns) {
                line += '|';
                line += cell(row, c);
            }
            rows.push_back(line);
        }
        return rows;
    }

private:
    // The row comes first, which gives the map the row-by-row order that rows_from_11 and
    // for_each_cell_from depend on.
    static std::pair<uint32_t, uint32_t> key(merge::CellAddress at) { return {at.row, at.column}; }
    std::string cell(uint32_t row, uint32_t column) const {
        const auto it = cells_.find({row, column});
        return it == cells_.end() ? "" : render(it->second);
    }

    std::map<std::pair<uint32_t, uint32_t>, CellValue> cells_;
    uint32_t last_row_;
    std::string log_;
    // Counts attempted number writes, failed and dropped ones included; text writes are not
    // counted.
    int number_writes_ = 0;
};

// Puts "T" into the sheet's log for each trace line, so its place among the operations shows.
class TraceToLog final : public std::streambuf {
public:
    // Holds a reference, so the sheet has to outlive the buffer.
    explicit TraceToLog(RecordingSheet& sheet) : sheet_(sheet) {}

protected:
    // No put area is set, so each character written to the stream arrives here one at a time, and
    // a line is complete at its newline.
    int overflow(int c) override {
        if (c == '\n') {
            // The expected trace line is 22 sevens. Anything else goes into the log in full behind
            // "trace?", so the log comparison fails and shows what was written.
            sheet_.note(line_ == std::string(22, '7') ? "T" : "trace?" + line_);
            line_.clear();
        } else if (c != EOF) {
            line_ += char(c);
        }
        return c;
    }

private:
    RecordingSheet& sheet_;
    std::string line_;
};

// The reads of a block of rows: "h11 k11 l11 h12 ..." for the letters "hkl".
std::string row_reads(const std::string& letters, uint32_t first, uint32_t last) {
    // Goes through the letters within a row before moving to the next row. With `last` below
    // `first` there are no reads, which is what a used range ending at row 1 needs when trades
    // start at row 11.
    std::string reads;
    for (uint32_t row = first; row <= last; ++row)
        for (char c : letters) reads += c + std::to_string(row) + " ";
    return reads;
}

// The headings are looked for in rows 1 to `rows`, A to Z.
std::string heading_reads(uint32_t rows) { return row_reads("abcdefghijklmnopqrstuvwxyz", 1, rows); }

// Counts the entries written by delete_entire_row. Blocks::log needs the number to know how many
// rows are left.
size_t deletions_in(const std::string& log) {
    size_t count = 0;
    for (size_t at = log.find("del "); at != std::string::npos; at = log.find("del ", at + 1)) ++count;
    return count;
}

// What a run of the merge must have logged: the heading search, the hides and the used range, the
// money counted over the fills, the scan, and the money counted again unless the scan failed.
struct Blocks {
    // 100 where no headings are found, since the search then goes through all the rows it may look
    // at.
    uint32_t heading_rows_read;
    std::string hides;          // "hide C:C ... "
    std::string money;          // letters of lots, fee, turnover and profit
    uint32_t first_trade_row;
    uint32_t last_row;
    std::string scan;
    // False when the scan itself stopped with a failure: the money is then not counted a second
    // time.
    bool scan_completed;

    std::string log() const {
        // The order is part of the test: headings are read first, then columns are hidden, then
        // the used range is asked for and the money counted. A layout that is refused has
        // therefore changed nothing.
        std::string log = heading_reads(heading_rows_read) + hides + "last " + row_reads(money, first_trade_row, last_row);
        if (!scan.empty()) log += scan + " ";
        // Deleted rows have moved the data up, so the second count ends earlier. In the worked
        // example the used range ends at 15 and the scan deletes two rows, so rows 11 to 15 are
        // read before it and rows 11 to 13 after it.
        if (scan_completed) log += row_reads(money, first_trade_row, last_row - uint32_t(deletions_in(scan + " ")));
        return log.empty() ? log : log.substr(0, log.size() - 1);
    }
};

// `failure` is empty when the merge went through; when it is not, `merge` still has its default
// values and says nothing about the run.
struct Outcome {
    merge::TradeMerge merge;
    std::string failure;
};

Outcome run_merge(RecordingSheet& sheet) {
    // Declared before the stream that writes to it, so it is also destroyed after it.
    TraceToLog trace_buffer(sheet);
    std::ostream trace(&trace_buffer);
    Outcome outcome;
    try {
        outcome.merge = merge::merge_trade_rows(sheet, trace);
    } catch (const merge::Error& e) {
        // Checked for all cases at once: whatever stops a merge on these sheets has to be reported
        // as a Merge error.
        EXPECT_EQ(e.kind(), merge::ErrorKind::Merge);
        outcome.failure = e.what();
    }
    return outcome;
}

// The self-check refuses after the scan; every other failure stops the scan itself.
bool failed_after_scan(const char* failure) { return failure && std::string_view(failure).starts_with("合并前后"); }

// The columns hidden when no headings are found. The space at the end is needed, as with all log
// tokens, because the pieces are joined as they stand.
constexpr const char* kFixedHides = "hide C:C hide F:F hide I:I hide M:M ";

struct ScanCase {
    const char* name;
    // Larger than the last filled row in some cases, to show what the scan does with blank rows of
    // the used range.
    uint32_t last_row;  // the used range's last row
    std::vector<std::string> rows;
    // For a pair of rows G is read first, and D only if G agrees. A pair that merges goes on with
    // H, K and J, then with L if neither row is an opening one. Sums go to the lower row and the
    // upper row is deleted; "T" comes after a sum of L and before the deletion. A pair that stays
    // apart ends with a read of the lower row's L, where an empty cell ends the scan.
    std::string log;  // the scan's reads and writes
    // The lower row's label survives a merge: "r12" in place of "r11" tells that the upper row was
    // the one removed.
    std::vector<std::string> result;  // rows from 11 afterwards (not checked on failure)
    size_t rows_merged = 0;
    const char* failure = nullptr;  // the Error(Merge) message
};

// The logs in the table cover the scan alone; the test puts the heading search, the hides and the
// two money counts around them.
const std::vector<ScanCase>& scan_cases() {
    // The worked example step by step: rows 11 and 12 agree, so H12 becomes 1+2=3 and K12
    // 0.5+0.5=1; J11 is 开, so L is left alone and row 11 goes. The merged row now stands in row 11
    // and meets the next one: 3+3=6, 1+0.5=1.5, and with both rows 平 L12 becomes 30+40=70. X then
    // meets Y, 10 meets 11, and the empty L14 ends the scan.
    static const std::vector<ScanCase> cases = {
        {"worked example", 15,
         {"X|10|1|开|0.5|0", "X|10|2|平|0.5|30", "X|10|3|平|0.5|40", "Y|10|4|平|1|5", "Y|11|5|平|1|6"},
         "g11 g12 d11 d12 h11 h12 h12=3 k11 k12 k12=1 j11 del h11 "
         "g11 g12 d11 d12 h11 h12 h12=6 k11 k12 k12=1.5 j11 j12 l11 l12 l12=70 T del h11 "
         "g11 g12 d11 d12 l12 g12 g13 l13 g13 g14 l14",
         {"r13|X|10|6|平|1.5|70", "r14|Y|10|4|平|1|5", "r15|Y|11|5|平|1|6"}, 2},
        {"sheet without cells", 1, {}, "", {}, 0},
        {"used range ends at row 11", 11, {"X|10|1|平|1|1"}, "", {"r11|X|10|1|平|1|1"}, 0},
        {"used range ends at row 12: one comparison, whatever L12 holds", 12, {"X|10|1|平|1|1", "X|11|1|平|1|"},
         "g11 g12 l12", {"r11|X|10|1|平|1|1", "r12|X|11|1|平|1|"}, 0},
        {"equal D but not G: D is not read", 13, {"X|10|1|平|1|1", "X|11|1|平|1|1", "X|'11'|1|平|1|1"},
         "g11 g12 l12 g12 g13 l13", {"r11|X|10|1|平|1|1", "r12|X|11|1|平|1|1", "r13|X|'11'|1|平|1|1"}, 0},
        {"equal D and G that are not neighbours", 13, {"X|10|1|平|1|1", "Y|10|1|平|1|1", "X|10|1|平|1|1"},
         "g11 g12 d11 d12 l12 g12 g13 d12 d13 l13", {"r11|X|10|1|平|1|1", "r12|Y|10|1|平|1|1", "r13|X|10|1|平|1|1"}, 0},
        {"run of three closing trades", 13, {"X|10|1|平|0.5|10", "X|10|2|平|0.5|20", "X|10|3|平|0.5|30"},
         "g11 g12 d11 d12 h11 h12 h12=3 k11 k12 k12=1 j11 j12 l11 l12 l12=30 T del h11 "
         "g11 g12 d11 d12 h11 h12 h12=6 k11 k12 k12=1.5 j11 j12 l11 l12 l12=60 T del h11 g11 g12 l12",
         {"r13|X|10|6|平|1.5|60"}, 2},
        // Without headings the open mark decides alone, and a closing fill's profit merged into a
        // later opening fill would be lost: the sums of profit before and after tell.
        {"closing fills merged into a later opening fill lose their profit: refused after the scan", 14,
         {"X|10|1|平|1|10", "X|10|1|开|1|20", "X|10|1|平|1|30", "X|10|1|平|1|40"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 j12 del h11 "
         "g11 g12 d11 d12 h11 h12 h12=3 k11 k12 k12=3 j11 del h11 "
         "g11 g12 d11 d12 h11 h12 h12=4 k11 k12 k12=4 j11 j12 l11 l12 l12=70 T del h11 g11 g12 l12",
         {}, 0, "合并前后平仓盈亏（L 列）的合计不一致：合并前 100，合并后 70"},
        {"an opening fill with a zero profit keeps the later row's own", 12, {"X|10|1|开|1|0", "X|10|1|平|1|20"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 del h11 g11 g12 l12", {"r12|X|10|2|平|2|20"}, 1},
        {"J counts as 开 with spaces around it, not as a longer text, 平, empty or a number", 14,
         {"X|10|1|' 平'|1|1", "X|10|1|开仓|1|2", "X|10|1||1|4", "X|10|1|1|1|8"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 j12 l11 l12 l12=3 T del h11 "
         "g11 g12 d11 d12 h11 h12 h12=3 k11 k12 k12=3 j11 j12 l11 l12 l12=7 T del h11 "
         "g11 g12 d11 d12 h11 h12 h12=4 k11 k12 k12=4 j11 j12 l11 l12 l12=15 T del h11 g11 g12 l12",
         {"r14|X|10|4|1|4|15"}, 3},
        {"' 开 ' is an opening trade", 12, {"X|10|1|' 开 '|1|0", "X|10|1|平|1|2"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 del h11 g11 g12 l12", {"r12|X|10|2|平|2|2"}, 1},
        {"texts that read as numbers add up to a number", 12, {"X|10|'1'|平|'1,000.5'|' 3 '", "X|10|'2'|平|2|'-1'"},
         "g11 g12 d11 d12 h11 h12 h12=3 k11 k12 k12=1002.5 j11 j12 l11 l12 l12=2 T del h11 g11 g12 l12",
         {"r12|X|10|3|平|1002.5|2"}, 1},
        {"number forms of WPS, PDF conversions and hand editing add up and are written back as numbers", 12,
         {"X|10|'１'|平|'２.９８'|'(350.00)'", "X|10|'２'|平|'￥ 1,000'|'−100'"},
         "g11 g12 d11 d12 h11 h12 h12=3 k11 k12 k12=1002.98 j11 j12 l11 l12 l12=-450 T del h11 g11 g12 l12",
         {"r12|X|10|3|平|1002.98|-450"}, 1},
        {"two texts are never joined: refused naming both", 12, {"X|10|abc|平|一|x", "X|10|def|平|甲|y"},
         "g11 g12 d11 d12 h11 h12", {}, 0, "H11 和 H12 无法相加：H11 是文本“abc”，H12 是文本“def”，都不是数字"},
        {"lots written with their unit are refused, not joined into 12", 12, {"X|10|'1手'|平|1|1", "X|10|'2手'|平|1|1"},
         "g11 g12 d11 d12 h11 h12", {}, 0, "H11 和 H12 无法相加：H11 是文本“1手”，H12 是文本“2手”，都不是数字"},
        {"a number beside a text that is none: refused naming the text", 12, {"X|10|'1'|平|1|1", "X|10|手|平|1|1"},
         "g11 g12 d11 d12 h11 h12", {}, 0, "H11 和 H12 无法相加：H12 是文本“手”，不是数字"},
        {"empty H fails before anything is written", 12, {"X|10|1|平|1|1", "X|10||平|1|1"},
         "g11 g12 d11 d12 h11 h12", {}, 0, "H11 和 H12 无法相加：H12 是空单元格"},
        {"number beside text fails after H is written", 12, {"X|10|1|平|1|1", "X|10|1|平|abc|1"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12", {}, 0, "K11 和 K12 无法相加：K12 是文本“abc”，不是数字"},
        {"empty L in a pair whose L is summed", 12, {"X|10|1|平|1|", "X|10|1|平|1|5"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 j12 l11 l12", {}, 0, "L11 和 L12 无法相加：L11 是空单元格"},
        {"a failure after merges names the rows of the input", 13, {"X|10|1|平|1|1", "X|10|1|开|1|1", "X|10||平|1|1"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 j12 del h11 g11 g12 d11 d12 h11 h12", {}, 0,
         "H12 和 H13 无法相加：H13 是空单元格"},
        {"empty L on a row advanced onto ends the scan", 14, {"X|10|1|平|1|1", "Y|10|1|平|1|", "Z|10|1|平|1|1", "Z|10|1|平|1|1"},
         "g11 g12 d11 d12 l12", {"r11|X|10|1|平|1|1", "r12|Y|10|1|平|1|", "r13|Z|10|1|平|1|1", "r14|Z|10|1|平|1|1"}, 0},
        {"row 11 is not tested for empty L; zero and text do not end the scan", 14,
         {"X|10|1|平|1|", "Y|11|1|平|1|0", "Z|12|1|平|1|'—'", "W|13|1|平|1|1"}, "g11 g12 l12 g12 g13 l13 g13 g14 l14",
         {"r11|X|10|1|平|1|", "r12|Y|11|1|平|1|0", "r13|Z|12|1|平|1|—", "r14|W|13|1|平|1|1"}, 0},
        {"a merged row is not tested for empty L", 13, {"X|10|1|开|1|0", "X|10|1|平|1|", "Y|11|1|平|1|0"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 del h11 g11 g12 l12 g12 g13 l13",
         {"r12|X|10|2|平|2|", "r13|Y|11|1|平|1|0"}, 1},
        {"totals row above a blank row of the used range is no trade", 14,
         {"X|10|1|平|1|5", "Y|11|2|平|1|6", "||3||2|11", "|||||"},
         "g11 g12 l12 g12 g13 l13 g13 g14 d13 d14 l14",
         {"r11|X|10|1|平|1|5", "r12|Y|11|2|平|1|6", "r13|||3||2|11", "r14||||||"}, 0},
        {"totals row at the end after a merge meets the blank row below", 13,
         {"X|10|1|平|1|5", "X|10|2|平|1|6", "||3||2|11"},
         "g11 g12 d11 d12 h11 h12 h12=3 k11 k12 k12=2 j11 j12 l11 l12 l12=11 T del h11 "
         "g11 g12 l12 g12 g13 d12 d13 l13",
         {"r12|X|10|3|平|2|11", "r13|||3||2|11"}, 1},
        {"rows showing nothing in D and G (empty texts, formulas giving \"\", spaces of any kind) do not merge", 18,
         {"''|''|1||1|1", "''|''|1||1|1", "''||1||1|1", "''||1||1|1", "'\xE3\x80\x80'|' '|1||1|1", "'\xE3\x80\x80'|' '|1||1|1",
          "'\xC2\xA0'|'\t'|1||1|1", "'\xC2\xA0'|'\t'|1||1|1"},
         "g11 g12 d11 d12 l12 g12 g13 l13 g13 g14 d13 d14 l14 g14 g15 l15 g15 g16 d15 d16 l16 g16 g17 l17 g17 g18 d17 d18 l18",
         {"r11|''|''|1||1|1", "r12|''|''|1||1|1", "r13|''||1||1|1", "r14|''||1||1|1", "r15|\xE3\x80\x80|' '|1||1|1",
          "r16|\xE3\x80\x80|' '|1||1|1", "r17|\xC2\xA0|\t|1||1|1", "r18|\xC2\xA0|\t|1||1|1"}, 0},
        {"blank rows 11 and 12 do not merge", 13, {"|||||", "|||||", "X|10|1|平|1|1"}, "g11 g12 d11 d12 l12",
         {"r11||||||", "r12||||||", "r13|X|10|1|平|1|1"}, 0},
        {"the used range is read once: the scan goes on past the moved-up data", 14,
         {"X|10|1|平|1|1", "X|10|1|平|1|1", "Y|11|1|平|1|1", "Z|12|1|平|1|1"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 j12 l11 l12 l12=2 T del h11 "
         "g11 g12 l12 g12 g13 l13 g13 g14 l14",
         {"r12|X|10|2|平|2|2", "r13|Y|11|1|平|1|1", "r14|Z|12|1|平|1|1"}, 1},
    };
    return cases;
}

// Compares the full log and not just the result, so an extra read, a changed order or a write
// before a failure shows up even where the cells come out the same.
TEST(MergeScan, ReadsWritesAndResultsCaseByCase) {
    for (const ScanCase& c : scan_cases()) {
        SCOPED_TRACE(c.name);
        RecordingSheet sheet(c.rows, c.last_row);
        const Outcome outcome = run_merge(sheet);
        // Without headings the count takes in D and G beside H, K and L. A failure of the
        // self-check comes after the second count, so that case still expects it: there L adds up
        // to 10+20+30+40=100 before, and to 30+40=70 after.
        const Blocks expected{100, kFixedHides, "dghkl", 11, c.last_row, c.log, !c.failure || failed_after_scan(c.failure)};
        EXPECT_EQ(sheet.log(), expected.log());
        EXPECT_EQ(outcome.failure, c.failure ? c.failure : "");
        // After a failure the sheet may be half merged, for instance with H12 written and K12 not,
        // so there is no result to compare; the log above has already pinned how far it went.
        if (c.failure) continue;
        EXPECT_EQ(sheet.rows_from_11(), c.result);
        EXPECT_EQ(outcome.merge.rows_merged, c.rows_merged);
        EXPECT_FALSE(outcome.merge.columns.from_header);
    }
}

// The same columns as kDailyHeadings, which is declared after the test that needs them.
constexpr const char* kDailyHeadingsForFailures =
    "合约|成交序号|成交时间|买/卖|投机/套保|成交价|手数|成交额|开/平|手续费|平仓盈亏|实际成交日期";

// The merge deletes rows as it goes, so the sheet's row numbers drift from the input's. These
// cases check that messages use the input's numbers and keep the engine's own kind of error.
TEST(MergeScan, FailuresOfTheSheetNameTheCellOrRow) {
    RecordingSheet locked({"X|10|1|开|1|1", "X|10|2|开|1|1", "X|10|3|开|1|1"}, 13);
    // The first merge makes writes 1 and 2, H12 and K12, with no L because the fills are opening
    // ones. Write 3 goes to H12 of the sheet, and with one row deleted that is H13 of the input.
    locked.failing_write = 3;  // the first of the second merge, once row 11 is gone: H13 of the input
    std::ostringstream trace;
    try {
        merge::merge_trade_rows(locked, trace);
        ADD_FAILURE() << "no failure";
    } catch (const merge::Error& e) {
        EXPECT_EQ(e.engine_kind(), xls::ErrorKind::InvalidArgument);
        EXPECT_STREQ(e.what(), "无法写入 H13 的合计：单元格已锁定");
    }

    // X and Y differ in D, so the first pair to merge is rows 12 and 13, and the row to be deleted
    // is 12.
    RecordingSheet fixed({"X|10|1|平|1|1", "Y|10|1|平|1|1", "Y|10|1|平|1|1"}, 13);
    fixed.refuse_deletions = true;
    try {
        merge::merge_trade_rows(fixed, trace);
        ADD_FAILURE() << "no failure";
    } catch (const merge::Error& e) {
        EXPECT_EQ(e.engine_kind(), xls::ErrorKind::Unsupported);
        // The engine's reason names no row of its own here, so it is added whole after the merge's
        // words.
        EXPECT_STREQ(e.what(), "无法删除第 12 行：行中有无法移动的结构");
    }
    // The engine's refusal names the sheet and the row itself: the merge names them once, under
    // headings as without them.
    fixed.deletion_refusal = "工作表“成交明细”不能删除第 12 行：该行只是数组公式的一部分";
    // The same sheet goes through again. The refused deletion left its three rows in place, with
    // row 13 already holding sums such as 1+1=2, and the run comes to the same deletion of row 12.
    try {
        merge::merge_trade_rows(fixed, trace);
        ADD_FAILURE() << "no failure";
    } catch (const merge::Error& e) {
        // The sheet's name and the row are cut from the engine's text, which leaves the reason
        // after the colon.
        EXPECT_STREQ(e.what(), "无法删除第 12 行：该行只是数组公式的一部分");
    }
    // The headings stand in row 10 and the two fills agree in all that tells orders apart, so row
    // 11 is the one to be deleted. The totals row below has no time and is no fill.
    RecordingSheet headed = RecordingSheet::from_row(10, {kDailyHeadingsForFailures,
        "rb2405|'1'|'21:00:05'|买|投机|3650|1|36500|开|1.5|'--'|20240315",
        "rb2405|'2'|'21:00:05'|买|投机|3650|2|73000|开|3|'--'|20240315",
        "合计||||||3|109500||4.5|0|"}, 13);
    headed.refuse_deletions = true;
    headed.deletion_refusal = "工作表“成交明细”不能删除第 11 行：该行只是数组公式的一部分";
    try {
        merge::merge_trade_rows(headed, trace);
        ADD_FAILURE() << "no failure";
    } catch (const merge::Error& e) {
        EXPECT_STREQ(e.what(), "无法删除第 11 行：该行只是数组公式的一部分");
    }
}

// The date in column A puts time, price, lots, open/close, fee and profit at D, G, H, J, K and L,
// the same letters as the fixed layout. The time heading has spaces around it, so it is recognised
// only if headings are trimmed.
constexpr const char* kMonthlyHeadings = "交易日期|合约|成交序号|' 成交时间 '|买/卖|投/保|成交价|手数|成交额|开/平|手续费|平仓盈亏|实际成交日期";
// With no leading date the columns stand one letter further left: time C, price F, lots G,
// turnover H, open/close I, fee J and profit K. A merge that went by the fixed letters would read
// the wrong cells.
constexpr const char* kDailyHeadings = "合约|成交序号|成交时间|买/卖|投机/套保|成交价|手数|成交额|开/平|手续费|平仓盈亏|实际成交日期";
constexpr const char* kMonthlyMoney = "dghkil";
constexpr const char* kDailyMoney = "cfgjhk";
constexpr const char* kDailyHides = "hide B:B hide E:E hide H:H hide L:L ";

// `cells` pairs an address after the merge with the text `shown` gives for it, so the rows are
// those left once deletions have moved the data up.
struct HeadingCase {
    const char* name;
    uint32_t first_row;  // of `rows`
    uint32_t last_row;
    std::vector<std::string> rows;  // every column from A
    size_t rows_merged;
    std::vector<std::pair<const char*, const char*>> cells;  // afterwards
    // Counted in rows of the input: the monthly case expects 14 although its totals row has moved
    // up to row 13 by then.
    uint32_t end_row = 0;
    const char* failure = nullptr;
};

// With headings the sums follow the named columns, and fills merge only if contract, direction,
// hedge, open/close and dates agree as well as time and price. An empty profit no longer ends the
// scan, and an empty turnover adds nothing where an empty lots cell would be an error.
TEST(MergeScan, HeadingsChooseTheColumnsAndWhatTellsOrdersApart) {
    // The monthly case in figures: row 11 buys and rows 12 and 13 sell, one with a space before 卖,
    // so only the last two merge. Lots 2+3=5, turnover 73000+109500=182500 and profit 100+200=300
    // end up in row 12, and the totals row moves from 14 to 13. In the daily case the profits are
    // "--" on both fills, which stays as it is.
    const std::vector<HeadingCase> cases = {
        {"monthly report: after time and price, contract, direction, hedge, open/close and both dates; turnover summed", 10, 14,
         {kMonthlyHeadings,
          "20240315|rb2405|'00617911'|'21:00:05'|买|投机|3650|1|36500|开|1.5|'--'|20240315",
          "20240315|rb2405|'00617912'|'21:00:05'|' 卖'|投机|3650|2|73000|' 平'|3|100|20240315",
          "20240315|rb2405|'00617913'|'21:00:05'|卖|投机|3650|3|109500|' 平'|4.5|200|20240315",
          "合计|||||||6|219000||9|300|"},
         1,
         {{"h11", "1"}, {"h12", "5"}, {"i12", "182500"}, {"l12", "300"}, {"a13", "合计"}}, 14},
        {"daily report with 开仓: every role from its heading; another contract at one time and price stays", 10, 14,
         {kDailyHeadings,
          "rb2405|'00617911'|'21:00:05'|买|投机|3650|1|36500|开仓|1.5|'--'|20240315",
          "rb2405|'00617912'|'21:00:05'|买|投机|3650|2|73000|开仓|3|'--'|20240315",
          "rb2410|'00617913'|'21:00:05'|买|投机|3650|1|36500|开仓|1.5|'--'|20240315",
          "合计||||||4|146000||6|0|"},
         1,
         {{"g11", "3"}, {"j11", "4.5"}, {"h11", "109500"}, {"k11", "--"}, {"a12", "rb2410"}}, 14},
        {"a reverse order's close and open at one time and price stay apart (headings in row 9)", 9, 12,
         {kDailyHeadings,
          "CU1603|'1'|'21:00:01'|' 卖'|投机|34830|1|174150|' 平'|2.5|400|20160105",
          "CU1603|'2'|'21:00:01'|' 卖'|投机|34830|1|174150|开|2.5|'--'|20160105",
          "合计||||||2|348300||5|400|"},
         0,
         {{"g10", "1"}, {"k10", "400"}, {"i11", "开"}, {"a12", "合计"}}, 12},
        {"two trading days, then speculation beside hedge, at one time and price stay apart", 10, 14,
         {kMonthlyHeadings,
          "20240104|rb2405|'1'|'21:00:05'|买|投机|3650|1|36500|开|1.5|'--'|20240104",
          "20240105|rb2405|'2'|'21:00:05'|买|投机|3650|1|36500|开|1.5|'--'|20240104",
          "20240105|rb2405|'3'|'21:00:05'|买|套保|3650|1|36500|开|1.5|'--'|20240104",
          "合计|||||||3|109500||4.5|0|"},
         0,
         {{"h11", "1"}, {"h12", "1"}, {"h13", "1"}}, 14},
        {"headings over two rows: a line break inside one, a group heading above sub-headings, other spellings", 10, 14,
         {"合约代码|成交序号|成交\n时间|买卖|投机（一般）/套保/套利|成交|||开／平|手续费|平仓盈亏|实际成交日期",
          "|||||成交价格|成交手数|成交额||||",
          "AL2402|'1'|'10:00:00'|买|投机|18800|1|94000|开仓|3|'--'|20240105",
          "AL2402|'2'|'10:00:00'|买|投机|18800|2|188000|开仓|6|'--'|20240105",
          "合计||||||3|282000||9|0|"},
         1,
         {{"g12", "3"}, {"h12", "282000"}, {"f11", "成交价格"}, {"a13", "合计"}}, 14},
        {"headings in row 11, and 成交量 for 手数, 品种合约, 买／卖, 开平 with 平仓", 11, 14,
         {"交易日期|品种合约|成交序号|成交时间|买／卖|投/保|成交价|成交量|成交额|开平|手续费|平仓盈亏|实际成交日期",
          "20240105|m2409|'1'|'14:00:00'|卖|投机|3312|1|33120|平仓|1.5|100|20240105",
          "20240105|m2409|'2'|'14:00:00'|卖|投机|3312|2|66240|平仓|3|200|20240105",
          "合计|||||||3|99360||4.5|300|"},
         1,
         {{"h12", "3"}, {"l12", "300"}, {"a13", "合计"}}, 14},
        {"an empty 平仓盈亏 on opening fills does not end the scan under headings", 10, 14,
         {kDailyHeadings,
          "ag2406|'1'|'09:00:01'|买|投机|7500|1|112500|开|1||20240105",
          "ag2406|'2'|'09:00:02'|买|投机|7500|1|112500|开|1||20240105",
          "ag2406|'3'|'09:00:02'|买|投机|7500|2|225000|开|2||20240105",
          "合计||||||4|450000||4||"},
         1,
         {{"g12", "3"}, {"h12", "337500"}, {"a13", "合计"}}, 14},
        {"an empty turnover adds nothing", 10, 13,
         {kDailyHeadings,
          "ag2406|'1'|'09:00:01'|买|投机|7500|1|112500|开|1|'--'|20240105",
          "ag2406|'2'|'09:00:01'|买|投机|7500|1||开|1|'--'|20240105",
          "合计||||||2|112500||2|0|"},
         1,
         {{"g11", "2"}, {"h11", "112500"}}, 13},
        {"a broker layout with 合约 in D and no 成交时间 is refused in row 10 too, though its roles stand at the letters", 10, 12,
         {"成交日期|交易所|品种|合约|买/卖|投机/套保|成交价|手数|成交额|开/平|手续费|平仓盈亏|权利金收支|成交序号",
          "20240315|上期所|螺纹钢|rb2405|买|投机|3650|1|36500|开|1.5|0|0|T1",
          "20240315|上期所|螺纹钢|rb2405|买|投机|3650|2|73000|开|3|0|0|T2"},
         0, {}, 0,
         "第 10 行的表头（成交日期 A、合约 D、买/卖 E、投机/套保 F、成交价 G、手数 H、成交额 I、开/平 J、手续费 K、平仓盈亏 L、"
         "权利金收支 M、成交序号 N）缺少“成交时间”，无法按表头确定各列"},
        {"row 10 naming only 合约 and 买/卖 keeps the fixed letters; direction there still tells orders apart", 10, 12,
         {"|||合约|买/卖",
          "20240315|上期所|螺纹钢|rb2405|买|投机|3650|1|36500|开|1.5|0|0|T1",
          "20240315|上期所|螺纹钢|rb2405|卖|投机|3650|1|36500|平|1.5|50|0|T2"},
         0, {{"h11", "1"}, {"h12", "1"}}, 12},
        {"成交价 at another letter without 成交时间 is refused before anything changes", 10, 12,
         {"合约|成交序号|日期|买/卖|投机/套保|成交价|手数|成交额|开/平|手续费|平仓盈亏",
          "rb2405|1|20240315|买|投机|3650|1|36500|开|1.5|'--'", "rb2405|2|20240315|买|投机|3650|1|36500|开|1.5|'--'"},
         0, {}, 0,
         "第 10 行的表头（合约 A、成交序号 B、买/卖 D、投机/套保 E、成交价 F、手数 G、成交额 H、开/平 I、手续费 J、平仓盈亏 K）"
         "缺少“成交时间”，无法按表头确定各列"},
        {"a heading row below row 10 that is not whole is refused too; a label of one role is no heading row", 10, 13,
         {"手续费|45.55", "", "", "备注|||成交价|手数"},
         0, {}, 0,
         "第 13 行的表头“成交价”在 D 列，而不是 G 列；表头缺少“成交时间、开/平、手续费、平仓盈亏”，无法按表头确定各列"},
    };
    for (const HeadingCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSheet sheet = RecordingSheet::from_row(c.first_row, c.rows, c.last_row);
        const Outcome outcome = run_merge(sheet);
        EXPECT_EQ(outcome.failure, c.failure ? c.failure : "");
        if (c.failure) {
            // Hiding is the first change the merge makes to a sheet, so a log without it shows
            // that the refusal came while headings were still being read.
            EXPECT_EQ(sheet.log().find("hide"), std::string::npos);  // refused before anything changed
            continue;
        }
        EXPECT_EQ(outcome.merge.rows_merged, c.rows_merged);
        EXPECT_EQ(outcome.merge.end_row, c.end_row);
        // `shown` puts quotes around a text that reads as a number, so an expected "5" demands a
        // real number in the cell and not a text.
        for (const auto& [address, text] : c.cells) EXPECT_EQ(sheet.shown(address), text) << address;
    }
}

// Checks the reading of headings by itself: which spellings are recognised, which columns would be
// hidden, and which are left out when two fills are compared.
TEST(MergeScan, HeadingSpellingsAndTheResultLine) {
    struct Case {
        std::vector<std::string> rows;  // from row 10
        const char* columns;            // describe_columns
        // Column letters in lower case, in the order in which they are kept.
        const char* hidden;
        // For the monthly layout "chikl" stands for the serial number, lots, turnover, fee and
        // profit: these may differ between two fills that merge, so they do not keep them apart.
        const char* own;                // the columns that belong to each fill
        const char* turnover;           // "" where none
        const char* premium;
    };
    // Where two headings could take one role the exact one wins: 成交量 is the lots only if there is
    // no 手数, and 成交日期 gives way to 实际成交日期. The empty table at the end finds no headings and gets
    // the fixed columns.
    const std::vector<Case> cases = {
        {{kMonthlyHeadings}, "表头第 10 行：成交时间 D、成交价 G、手数 H、开/平 J、手续费 K、平仓盈亏 L", "cfim", "chikl", "i", ""},
        {{"合约|成交序号|' 成交时间\r\n'|买 卖|投／保|成交价格|成交手数|成交额|开平|手续费|平仓盈亏|实际成交日期"},
         "表头第 10 行：成交时间 C、成交价 F、手数 G、开/平 I、手续费 J、平仓盈亏 K", "behl", "bghjk", "h", ""},
        // 成交量 is the lots only where nothing is headed 手数; else a column like any other.
        {{"合约|成交量|成交时间|买/卖|成交价|手数|开/平|手续费|平仓盈亏"},
         "表头第 10 行：成交时间 C、成交价 E、手数 F、开/平 G、手续费 H、平仓盈亏 I", "", "fhi", "", ""},
        {{"品种合约|成交时间|买／卖|投机(一般)/套保/套利|成交价|\xE2\x80\x8B成交量|开／平|手续费|平仓盈亏"},
         "表头第 10 行：成交时间 B、成交价 E、手数 F、开/平 G、手续费 H、平仓盈亏 I", "d", "fhi", "", ""},
        // The spellings of brokers' statements and their parsers; 成交日期 is the actual date where
        // nothing is headed 实际成交日期.
        {{"合约号|成交编号|成交时刻|买卖方向|投保标志|成交价|成交数量|成交金额|开平标志|手续费|平仓盈亏(逐日)|成交日期|权利金收支"},
         "表头第 10 行：成交时间 C、成交价 F、手数 G、开/平 I、手续费 J、平仓盈亏 K", "behl", "bghjkm", "h", "m"},
        {{"成交流水号|流水号|合约|成交时间|买卖标志|投保|成交价|手数|开平|手续费|平仓盈亏(逐笔)|权利金|投机套保套利|成交日期|实际成交日期"},
         "表头第 10 行：成交时间 D、成交价 G、手数 H、开/平 I、手续费 J、平仓盈亏 K", "afo", "abhjkl", "", "l"},
        // Bilingual headings as CTP statements print them are read by their Chinese part.
        {{"合约 Instrument|成交序号 Trade ID|成交时间 Time|买/卖 B/S|投机/套保 S/H|成交价 Price|手数 Lots|成交额 Turnover|"
          "开/平 O/C|手续费 Fee|平仓盈亏 Realized P/L|权利金收支 Premium"},
         "表头第 10 行：成交时间 C、成交价 F、手数 G、开/平 I、手续费 J、平仓盈亏 K", "beh", "bghjkl", "h", "l"},
        {{}, "固定列 D、G、H、J、K、L", "cfim", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        // Only the heading row is in the sheet, with no fills below it, so the columns are settled
        // by the headings alone.
        RecordingSheet sheet = RecordingSheet::from_row(10, c.rows, 10);
        merge::TradeColumns columns;
        try {
            columns = merge::read_trade_columns(sheet);
        } catch (const merge::Error& e) {
            // Reported without leaving the loop: `columns` keeps its defaults, the comparisons
            // below fail as well, and the remaining spellings are still tried.
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(merge::describe_columns(columns), c.columns);
        EXPECT_EQ(std::string(columns.hidden.begin(), columns.hidden.end()), c.hidden);
        std::string own;
        // Asks about columns A to Z one by one and collects the letters, so a column wrongly added
        // shows as well as one that is absent.
        for (uint32_t column = 0; column < 26; ++column)
            if (columns.belongs_to_each_fill(column)) own += char('a' + column);
        EXPECT_EQ(own, c.own);
        // The turnover is an optional letter; an empty string stands for none.
        EXPECT_EQ(columns.turnover ? std::string(1, *columns.turnover) : "", c.turnover);
        EXPECT_EQ(columns.premium ? std::string(1, *columns.premium) : "", c.premium);
    }

    // Filled in by hand, without a merge. The letters are left at their defaults, which are those
    // of the fixed layout, so the line prints D, G, H, J, K and L.
    merge::TradeMerge pair_rows;
    pair_rows.columns.from_header = true;
    pair_rows.columns.heading_row = 9;
    // Two heading rows starting at row 9 are printed as a range, 9-10; a single one is printed as
    // one number, as in the cases above.
    pair_rows.columns.heading_rows = 2;
    pair_rows.rows_merged = 3;
    pair_rows.end_row = 24;
    EXPECT_EQ(merge::describe_merge(pair_rows),
              "合并 3 行（表头第 9-10 行：成交时间 D、成交价 G、手数 H、开/平 J、手续费 K、平仓盈亏 L；扫描止于第 24 行）");
}

// What the adversarial statements did, by outcome: what merges, what is refused and why.
TEST(MergeScan, ALayoutReadRightOrRefused) {
    // The two fills differ only in serial number and amounts, so they merge wherever the headings
    // are read right: lots 1+2=3, turnover 36500+73000=109500, fee 1.5+3=4.5, profit 100+200=300.
    // The row that stays is the second, with serial number '2'.
    const std::string fill_a = "rb2405|'1'|'21:00:05'|' 卖'|投机|3650|1|36500|' 平'|1.5|100|20240315";
    const std::string fill_b = "rb2405|'2'|'21:00:05'|' 卖'|投机|3650|2|73000|' 平'|3|200|20240315";
    struct Case {
        const char* name;
        uint32_t first_row;
        std::vector<std::string> rows;  // every column from A
        size_t rows_merged;
        std::vector<std::pair<const char*, const char*>> cells;  // afterwards
        const char* failure = nullptr;
    };
    // A layout that can be read in two ways, or would lose data, is refused. A profit heading that
    // stands twice stops the merge, because either column could be the one to add up; a second
    // table to the right stops it, because deleting row 11 would take N11 along. A column the
    // merge does not know is compared like the contract, so 甲 and 乙 in it keep two fills apart.
    const std::vector<Case> cases = {
        {"a summary line with figures is no half of a heading over two rows", 8,
         {"成交汇总|手续费|9.21|平仓盈亏|1050",
          "合约|成交序号|成交时间|买/卖|投机/套保|成交价|手数|成交额|开/平|费用及盈亏||实际成交日期",
          "|||||||||手续费|平仓盈亏|", fill_a, fill_b, "合计||||||3|109500||4.5|300|"},
         1, {{"g11", "3"}, {"j11", "4.5"}, {"k11", "300"}, {"b11", "'2'"}, {"d11", "' 卖'"}, {"c8", "9.21"}}},
        {"a label line above a heading over two rows: the pair above the first fill wins", 8,
         {"平仓盈亏", "合约|成交序号|成交时间|买/卖|投机/套保|成交价|手数|成交额|开/平|费用及盈亏||实际成交日期",
          "|||||||||手续费|平仓盈亏|", fill_a, fill_b},
         1, {{"a11", "rb2405"}, {"g11", "3"}, {"k11", "300"}}},
        {"headings in row 31 below a taller account block", 31, {kDailyHeadings, fill_a, fill_b}, 1, {{"g32", "3"}, {"k32", "300"}}},
        {"premium is summed like turnover", 10,
         {"合约|成交序号|成交时间|买/卖|成交价|手数|开/平|手续费|平仓盈亏|权利金收支",
          "m1709-C-2800|'1'|'10:00:00'|买|120|1|开|1|'--'|-520", "m1709-C-2800|'2'|'10:00:00'|买|120|2|开|2|'--'|-1040"},
         1, {{"f11", "3"}, {"j11", "-1560"}, {"i11", "--"}}},
        {"成交量 beside 手数 is a column of the table: fills that differ there stay apart", 10,
         {"合约|成交时间|成交价|手数|成交量|开/平|手续费|平仓盈亏",
          "rb2405|'21:00:05'|3650|1|10|开|1|'--'", "rb2405|'21:00:05'|3650|1|20|开|1|'--'"},
         0, {{"e11", "10"}, {"e12", "20"}}},
        {"a contract heading spelled 合约号: a call and a put stay apart", 10,
         {"合约号|成交时间|买/卖|成交价|手数|开/平|手续费|平仓盈亏",
          "m1709-C-2800|'10:00:00'|买|120|1|开|1|'--'", "m1709-P-2800|'10:00:00'|买|120|1|开|1|'--'"},
         0, {{"a11", "m1709-C-2800"}, {"a12", "m1709-P-2800"}}},
        {"a column the merge does not know keeps fills apart; texts are compared trimmed, numbers as numbers", 10,
         {"合约|成交时间|成交价|手数|开/平|手续费|平仓盈亏|备注|席位",
          "rb2405|'21:00:05'|3650|1|开|1|'--'|' 甲'|7", "rb2405|'21:00:05'|3650|1|开|1|'--'|'甲 '|7",
          "rb2405|'21:00:05'|3650|1|开|1|'--'|乙|7"},
         1, {{"d11", "2"}, {"h12", "乙"}}},
        {"bilingual headings", 10,
         {"合约 Instrument|成交时间 Time|成交价 Price|手数 Lots|开/平 O/C|手续费 Fee|平仓盈亏 Realized P/L",
          "rb2405|'21:00:05'|3650|１|' 平'|'２.９８'|'(350.00)'", "rb2405|'21:00:05'|3650|２|' 平'|'２.９８'|'(700.00)'"},
         1, {{"d11", "3"}, {"f11", "5.96"}, {"g11", "-1050"}}},
        {"a second table beside the fills, past a blank column, refuses the merge that would delete its row", 10,
         {kDailyHeadings + std::string("||合约|成交价|权利金"), fill_a + "||m1709-C-2800|120|-520", fill_b + "||m1709-P-2800|95|-380"},
         0, {}, "第 11 行要并入下一行，但表格右侧的 N11 有内容（文本“m1709-C-2800”），删除这一行会丢掉它"},
        {"a heading row above no fill is refused, naming what stands below it", 10,
         {kDailyHeadings, "||小计|||||||||", "||备注|||||||||"}, 0, {},
         "第 10 行的表头下面，第 11 行不是成交：成交时间 C11 是文本“小计”，成交价 F11 是空单元格，手数 G11 是空单元格，无法确定表头"},
        {"English headings below the Chinese ones: the pair above the first fill", 10,
         {kDailyHeadings, "Instrument|Trade ID|Time|B/S|S/H|Price|Lots|Turnover|O/C|Fee|Realized P/L|Date", fill_a, fill_b},
         1, {{"g12", "3"}, {"k12", "300"}}},
        {"a heading row above a row whose time is no time", 10,
         {kDailyHeadings, "rb2405|'1'|上午|' 卖'|投机|3650|1|36500|' 平'|1.5|100|20240315"}, 0, {},
         "第 10 行的表头下面，第 11 行不是成交：成交时间 C11 是文本“上午”，成交价 F11 是数字 3650，手数 G11 是数字 1，无法确定表头"},
        {"a headed layout without 成交时间 is refused, not merged by the letters", 12,
         {"成交日期|交易所|品种|合约|买/卖|投/保|成交价|手数|成交额|开/平|手续费|平仓盈亏|权利金收支|成交序号",
          "20240315|上期所|螺纹钢|rb2405|买|投机|3650|1|36500|开|1.5|0|0|T1"}, 0, {},
         "第 12 行的表头（成交日期 A、合约 D、买/卖 E、投机/套保 F、成交价 G、手数 H、成交额 I、开/平 J、手续费 K、平仓盈亏 L、"
         "权利金收支 M、成交序号 N）缺少“成交时间”，无法按表头确定各列"},
        {"a money column named twice is refused", 10,
         {"合约|成交时间|成交价|手数|开/平|手续费|平仓盈亏(逐日)|平仓盈亏(逐笔)", "rb2405|'21:00:05'|3650|1|' 平'|1|100|90"}, 0, {},
         "第 10 行的表头有多列“平仓盈亏”（G、H 列），无法确定要相加的是哪一列"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The used range ends with the last row given: six rows from row 8 on end at row 13.
        RecordingSheet sheet = RecordingSheet::from_row(c.first_row, c.rows, c.first_row + uint32_t(c.rows.size()) - 1);
        const Outcome outcome = run_merge(sheet);
        EXPECT_EQ(outcome.failure, c.failure ? c.failure : "");
        // A refused layout has no cells to compare; the message has been checked already.
        if (c.failure) continue;
        EXPECT_EQ(outcome.merge.rows_merged, c.rows_merged);
        for (const auto& [address, text] : c.cells) EXPECT_EQ(sheet.shown(address), text) << address;
    }
}

// Under headings the sheet receives the sums and deletions once the scan is through; a failure of
// the sheet still names the cell or row of the input.
TEST(MergeScan, FailuresOfTheSheetUnderHeadingsNameTheInputsCellOrRow) {
    // Row 11 is another contract and stays out. Rows 12, 13 and 14 form one run, so there are two
    // merges, and in the second the sheet and the input no longer agree on row numbers.
    const std::vector<std::string> rows = {
        kDailyHeadings, "rb2405|'1'|'21:00:05'|卖|投机|3650|1|36500|平|1.5|100|20240315",
        "rb2410|'2'|'21:00:05'|卖|投机|3650|1|36500|平|1.5|100|20240315",
        "rb2410|'3'|'21:00:05'|卖|投机|3650|2|73000|平|3|200|20240315",
        "rb2410|'4'|'21:00:05'|卖|投机|3650|1|36500|平|1.5|50|20240315"};
    RecordingSheet locked = RecordingSheet::from_row(10, rows, 14);
    // Merging rows 12 and 13 takes four number writes: lots, turnover, fee and profit. The fifth
    // is therefore the lots of the next merge, which under these headings stand in column G, and
    // the message has to name G14.
    locked.failing_write = 5;  // the first of the second merge: H of input row 14
    std::ostringstream trace;
    try {
        merge::merge_trade_rows(locked, trace);
        ADD_FAILURE() << "no failure";
    } catch (const merge::Error& e) {
        EXPECT_STREQ(e.what(), "无法写入 G14 的合计：单元格已锁定");
    }
    RecordingSheet fixed = RecordingSheet::from_row(10, rows, 14);
    fixed.refuse_deletions = true;
    try {
        merge::merge_trade_rows(fixed, trace);
        ADD_FAILURE() << "no failure";
    } catch (const merge::Error& e) {
        EXPECT_EQ(e.engine_kind(), xls::ErrorKind::Unsupported);
        // The first row to go is the upper one of the first merge, input row 12; nothing has moved
        // yet when it is refused.
        EXPECT_STREQ(e.what(), "无法删除第 12 行：行中有无法移动的结构");
    }
}

// The sheet accepts a write and loses it without an error, so nothing but the comparison of the
// totals before and after can reveal it.
TEST(MergeScan, AWriteTheSheetDropsIsRefusedBeforeSaving) {
    RecordingSheet sheet = RecordingSheet::from_row(10, {kMonthlyHeadings,
        "20240315|rb2405|'1'|'21:00:05'|卖|投机|3650|2|73000|平|3|100|20240315",
        "20240315|rb2405|'2'|'21:00:05'|卖|投机|3650|3|109500|平|4.5|200|20240315"}, 12);
    // The sum 2+3=5 for H12 is logged but not kept, so row 12 still holds its own 3 when row 11 is
    // deleted.
    sheet.dropped_write = "h12";
    // Before the merge column H adds up to 5 and afterwards to 3; the other columns received their
    // sums, so lots are what the message names.
    EXPECT_EQ(run_merge(sheet).failure, "合并前后手数（H 列）的合计不一致：合并前 5，合并后 3");
}

} // namespace
