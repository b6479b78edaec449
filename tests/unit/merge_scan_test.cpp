// The trade-details scan on a sheet held in memory that logs every operation in order, so that what
// is read, written and deleted, and when the trace line comes, is checked along with the result.
//
// Rows are written "D|G|H|J|K|L" from row 11 (column A gets "r<row>" to show which row survives);
// a token is a number when it reads as one, 'quoted' is always text, nothing is an empty cell.
// Log tokens: "g11" a read, "h12=3" a number written, "h12='ab'" a text written, "del h11" a row
// deleted through that cell, "T" the trace line.

#include "merge/cell_address.h"
#include "merge/merge_excl.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using merge::CellValue;
using Kind = CellValue::Kind;

constexpr uint32_t kA = 0, kD = 3, kG = 6, kH = 7, kJ = 9, kK = 10, kL = 11;
constexpr uint32_t kRowColumns[] = {kD, kG, kH, kJ, kK, kL};

std::string format_number(double v) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

bool reads_as_number(const std::string& token) {
    if (token.empty()) return false;
    char* end = nullptr;
    std::strtod(token.c_str(), &end);
    return *end == '\0';
}

CellValue parse_token(const std::string& token) {
    if (token.empty()) return CellValue::empty();
    if (token.size() >= 2 && token.front() == '\'' && token.back() == '\'')
        return CellValue::of_text(token.substr(1, token.size() - 2));
    if (reads_as_number(token)) return CellValue::of_number(std::strtod(token.c_str(), nullptr));
    return CellValue::of_text(token);
}

std::string render(const CellValue& v) {
    switch (v.kind) {
    case Kind::Empty: return "";
    case Kind::Number: return format_number(v.number);
    case Kind::Text:
        return v.text.empty() || reads_as_number(v.text) || v.text.find(' ') != std::string::npos ? "'" + v.text + "'"
                                                                                                   : v.text;
    case Kind::Other: return "?" + v.text;
    }
    return "";
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}

class RecordingSheet final : public merge::Sheet {
public:
    RecordingSheet(const std::vector<std::string>& rows, uint32_t last_row) : last_row_(last_row) {
        for (size_t i = 0; i < rows.size(); ++i) {
            const uint32_t row = uint32_t(10 + i);
            std::string label = "r";
            label += std::to_string(row + 1);
            cells_[{row, kA}] = CellValue::of_text(label);
            const std::vector<std::string> tokens = split(rows[i], '|');
            EXPECT_EQ(tokens.size(), 6u) << rows[i];
            for (size_t c = 0; c < tokens.size() && c < 6; ++c) {
                CellValue v = parse_token(tokens[c]);
                if (v.kind != Kind::Empty) cells_[{row, kRowColumns[c]}] = v;
            }
        }
    }

    // Rows from row 10 written in full, "A|B|C|...", tokens as above.
    static RecordingSheet from_row_10(const std::vector<std::string>& rows, uint32_t last_row) {
        RecordingSheet sheet({}, last_row);
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::vector<std::string> tokens = split(rows[i], '|');
            for (size_t c = 0; c < tokens.size(); ++c) {
                CellValue v = parse_token(tokens[c]);
                if (v.kind != Kind::Empty) sheet.cells_[{uint32_t(9 + i), uint32_t(c)}] = v;
            }
        }
        return sheet;
    }

    std::string shown(std::string_view address) const {
        const auto it = cells_.find(key(merge::parse_cell_address(address)));
        return it == cells_.end() ? "" : render(it->second);
    }

    void hide_columns(std::string_view address) override {
        merge::parse_column_span(address);
        log_ += "hide " + std::string(address) + " ";
    }
    uint32_t last_used_row() override {
        log_ += "last ";
        return last_row_;
    }
    CellValue read(merge::CellAddress at) override {
        log_ += merge::to_a1(at) + " ";
        const auto it = cells_.find(key(at));
        return it == cells_.end() ? CellValue::empty() : it->second;
    }
    void write_number(merge::CellAddress at, double value) override {
        log_ += merge::to_a1(at) + "=" + format_number(value) + " ";
        cells_[key(at)] = CellValue::of_number(value);
    }
    void write_text(merge::CellAddress at, std::string_view utf8) override {
        if (utf8.size() > text_limit) throw merge::Error(xls::Error(xls::ErrorKind::InvalidArgument, "单元格文本过长"));
        log_ += merge::to_a1(at) + "='" + std::string(utf8) + "' ";
        cells_[key(at)] = CellValue::of_text(std::string(utf8));
    }
    void delete_entire_row(merge::CellAddress at) override {
        if (refuse_deletions) throw merge::Error(xls::Error(xls::ErrorKind::Unsupported, "行中有无法移动的结构"));
        log_ += "del " + merge::to_a1(at) + " ";
        const uint32_t gone = at.row;
        std::map<std::pair<uint32_t, uint32_t>, CellValue> moved;
        for (auto& [at, v] : cells_) {
            if (at.first < gone) moved[at] = v;
            else if (at.first > gone) moved[{at.first - 1, at.second}] = v;
        }
        cells_ = std::move(moved);
    }

    void note(const std::string& token) { log_ += token + " "; }

    size_t text_limit = 1000;
    bool refuse_deletions = false;
    std::string log() const { return log_.empty() ? "" : log_.substr(0, log_.size() - 1); }

    // "A|D|G|H|J|K|L" from row 11 down to the last row holding a cell.
    std::vector<std::string> rows_from_11() const {
        std::vector<std::string> rows;
        if (cells_.empty()) return rows;
        const uint32_t last = cells_.rbegin()->first.first;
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
    static std::pair<uint32_t, uint32_t> key(merge::CellAddress at) { return {at.row, at.column}; }
    std::string cell(uint32_t row, uint32_t column) const {
        const auto it = cells_.find({row, column});
        return it == cells_.end() ? "" : render(it->second);
    }

    std::map<std::pair<uint32_t, uint32_t>, CellValue> cells_;
    uint32_t last_row_;
    std::string log_;
};

// Puts "T" into the sheet's log for each trace line, so its place among the operations shows.
class TraceToLog final : public std::streambuf {
public:
    explicit TraceToLog(RecordingSheet& sheet) : sheet_(sheet) {}

protected:
    int overflow(int c) override {
        if (c == '\n') {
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

struct ScanCase {
    const char* name;
    uint32_t last_row;  // the used range's last row
    std::vector<std::string> rows;
    std::string log;  // after hiding the columns and reading the used range
    std::vector<std::string> result;  // rows from 11 afterwards (not checked on failure)
    size_t rows_merged = 0;
    const char* failure = nullptr;  // the Error(Merge) message
};

const std::vector<ScanCase>& scan_cases() {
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
        {"run of four, opening trade second: L sums what follows it", 14,
         {"X|10|1|平|1|10", "X|10|1|开|1|20", "X|10|1|平|1|30", "X|10|1|平|1|40"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 j12 del h11 "
         "g11 g12 d11 d12 h11 h12 h12=3 k11 k12 k12=3 j11 del h11 "
         "g11 g12 d11 d12 h11 h12 h12=4 k11 k12 k12=4 j11 j12 l11 l12 l12=70 T del h11 g11 g12 l12",
         {"r14|X|10|4|平|4|70"}, 3},
        {"opening trade on the later row keeps its own L", 12, {"X|10|1|平|1|10", "X|10|1|开|1|20"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 j12 del h11 g11 g12 l12", {"r12|X|10|2|开|2|20"}, 1},
        {"J counts as 开 with spaces around it, not as a longer text, 平, empty or a number", 14,
         {"X|10|1|' 平'|1|1", "X|10|1|开仓|1|2", "X|10|1||1|4", "X|10|1|1|1|8"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 j12 l11 l12 l12=3 T del h11 "
         "g11 g12 d11 d12 h11 h12 h12=3 k11 k12 k12=3 j11 j12 l11 l12 l12=7 T del h11 "
         "g11 g12 d11 d12 h11 h12 h12=4 k11 k12 k12=4 j11 j12 l11 l12 l12=15 T del h11 g11 g12 l12",
         {"r14|X|10|4|1|4|15"}, 3},
        {"' 开 ' is an opening trade", 12, {"X|10|1|' 开 '|1|1", "X|10|1|平|1|2"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12 k12=2 j11 del h11 g11 g12 l12", {"r12|X|10|2|平|2|2"}, 1},
        {"texts that read as numbers add up to a number", 12, {"X|10|'1'|平|'1,000.5'|' 3 '", "X|10|'2'|平|2|'-1'"},
         "g11 g12 d11 d12 h11 h12 h12=3 k11 k12 k12=1002.5 j11 j12 l11 l12 l12=2 T del h11 g11 g12 l12",
         {"r12|X|10|3|平|1002.5|2"}, 1},
        {"other texts are joined in row order", 12, {"X|10|abc|平|'1'|x", "X|10|def|平|甲|y"},
         "g11 g12 d11 d12 h11 h12 h12='abcdef' k11 k12 k12='1甲' j11 j12 l11 l12 l12='xy' T del h11 g11 g12 l12",
         {"r12|X|10|abcdef|平|1甲|xy"}, 1},
        {"empty H fails before anything is written", 12, {"X|10|1|平|1|1", "X|10||平|1|1"},
         "g11 g12 d11 d12 h11 h12", {}, 0, "H11 和 H12 无法相加：H12 是空单元格"},
        {"number beside text fails after H is written", 12, {"X|10|1|平|1|1", "X|10|1|平|abc|1"},
         "g11 g12 d11 d12 h11 h12 h12=2 k11 k12", {}, 0, "K11 和 K12 无法相加：K11 是数字 1，K12 是文本 “abc”"},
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
        {"a merged row is not tested for empty L", 13, {"X|10|1|开|1|5", "X|10|1|平|1|", "Y|11|1|平|1|0"},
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
        {"rows showing no text in D and G (empty texts, formulas giving \"\") do not merge", 14,
         {"''|''|1||1|1", "''|''|1||1|1", "''||1||1|1", "''||1||1|1"}, "g11 g12 d11 d12 l12 g12 g13 l13 g13 g14 d13 d14 l14",
         {"r11|''|''|1||1|1", "r12|''|''|1||1|1", "r13|''||1||1|1", "r14|''||1||1|1"}, 0},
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

// Row 10, A to Z, is read before anything else.
std::string heading_reads() {
    std::string reads;
    for (char c = 'a'; c <= 'z'; ++c) reads += std::string(1, c) + "10 ";
    return reads;
}

TEST(MergeScan, ReadsWritesAndResultsCaseByCase) {
    const std::string prologue = heading_reads() + "hide C:C hide F:F hide I:I hide M:M last";
    for (const ScanCase& c : scan_cases()) {
        SCOPED_TRACE(c.name);
        RecordingSheet sheet(c.rows, c.last_row);
        TraceToLog trace_buffer(sheet);
        std::ostream trace(&trace_buffer);
        size_t merged = 0;
        std::string failure;
        try {
            merged = merge::merge_trade_rows(sheet, trace);
        } catch (const merge::Error& e) {
            EXPECT_EQ(e.kind(), merge::ErrorKind::Merge);
            failure = e.what();
        }
        const std::string log = sheet.log();
        ASSERT_TRUE(log.starts_with(prologue)) << log;
        EXPECT_EQ(log.substr(std::min(log.size(), prologue.size() + 1)), c.log);
        if (c.failure) {
            EXPECT_EQ(failure, c.failure);
            continue;
        }
        EXPECT_EQ(failure, "");
        EXPECT_EQ(sheet.rows_from_11(), c.result);
        EXPECT_EQ(merged, c.rows_merged);
    }
}

TEST(MergeScan, FailuresOfTheSheetNameTheCellOrRow) {
    std::ostringstream trace;
    RecordingSheet long_texts({"X|10|aa|开|1|1", "X|10|bb|开|1|1", "X|10|cc|开|1|1"}, 13);
    long_texts.text_limit = 5;
    try {
        merge::merge_trade_rows(long_texts, trace);
        ADD_FAILURE() << "no failure";
    } catch (const merge::Error& e) {
        EXPECT_EQ(e.engine_kind(), xls::ErrorKind::InvalidArgument);
        EXPECT_STREQ(e.what(), "无法写入 H13 的合计：单元格文本过长");
    }

    RecordingSheet fixed({"X|10|1|平|1|1", "Y|10|1|平|1|1", "Y|10|1|平|1|1"}, 13);
    fixed.refuse_deletions = true;
    try {
        merge::merge_trade_rows(fixed, trace);
        ADD_FAILURE() << "no failure";
    } catch (const merge::Error& e) {
        EXPECT_EQ(e.engine_kind(), xls::ErrorKind::Unsupported);
        EXPECT_STREQ(e.what(), "无法删除第 12 行：行中有无法移动的结构");
    }
}

constexpr const char* kMonthlyHeadings = "交易日期|合约|成交序号|' 成交时间 '|买/卖|投/保|成交价|手数|成交额|开/平|手续费|平仓盈亏|实际成交日期";
constexpr const char* kDailyHeadings = "合约|成交序号|成交时间|买/卖|投机/套保|成交价|手数|成交额|开/平|手续费|平仓盈亏|实际成交日期";

struct HeadingCase {
    const char* name;
    uint32_t last_row;
    std::vector<std::string> rows;  // from row 10, every column from A
    std::string log;                // after the heading reads
    std::vector<std::pair<const char*, const char*>> cells;  // afterwards
    const char* failure = nullptr;
};

TEST(MergeScan, HeadingsChooseTheColumns) {
    const std::vector<HeadingCase> cases = {
        {"monthly report: the fixed letters; contract and direction read after time and price agree", 14,
         {kMonthlyHeadings,
          "20240315|rb2405|'00617911'|'21:00:05'|买|投机|3650|1|36500|开|1.5|'--'|20240315",
          "20240315|rb2405|'00617912'|'21:00:05'|' 卖'|投机|3650|2|73000|' 平'|3|100|20240315",
          "20240315|rb2405|'00617913'|'21:00:05'|卖|投机|3650|3|109500|' 平'|4.5|200|20240315",
          "合计|||||||6|219000||9|300|"},
         "hide C:C hide F:F hide I:I hide M:M last g11 g12 d11 d12 b11 b12 e11 e12 l12 "
         "g12 g13 d12 d13 b12 b13 e12 e13 h12 h13 h13=5 k12 k13 k13=7.5 j12 j13 l12 l13 l13=300 T del h12 "
         "g12 g13 l13 g13 g14 d13 d14 l14",
         {{"h11", "1"}, {"h12", "5"}, {"l12", "300"}, {"a13", "合计"}}},
        {"daily report: every role from its heading; another contract at one time and price stays", 14,
         {kDailyHeadings,
          "rb2405|'00617911'|'21:00:05'|买|投机|3650|1|36500|开|1.5|'--'|20240315",
          "rb2405|'00617912'|'21:00:05'|买|投机|3650|2|73000|开|3|'--'|20240315",
          "rb2410|'00617913'|'21:00:05'|买|投机|3650|1|36500|开|1.5|'--'|20240315",
          "合计||||||4|146000||6|0|"},
         "hide B:B hide E:E hide H:H hide L:L last f11 f12 c11 c12 a11 a12 d11 d12 g11 g12 g12=3 j11 j12 j12=4.5 i11 "
         "del g11 f11 f12 c11 c12 a11 a12 k12 f12 f13 k13 f13 f14 c13 c14 k14",
         {{"g11", "3"}, {"j11", "4.5"}, {"k11", "--"}, {"a12", "rb2410"}}},
        {"a broker layout with 合约 in D and no 成交时间 keeps the fixed letters", 12,
         {"成交日期|交易所|品种|合约|买/卖|投机/套保|成交价|手数|成交额|开/平|手续费|平仓盈亏|权利金收支|成交序号",
          "20240315|上期所|螺纹钢|rb2405|买|投机|3650|1|36500|开|1.5|0|0|T1",
          "20240315|上期所|螺纹钢|rb2405|卖|投机|3650|1|36500|平|1.5|50|0|T2"},
         "hide C:C hide F:F hide I:I hide M:M last g11 g12 d11 d12 e11 e12 l12", {{"h11", "1"}, {"h12", "1"}}},
        {"成交价 at another letter without 成交时间 is refused before anything changes", 12,
         {"合约|成交序号|日期|买/卖|投机/套保|成交价|手数|成交额|开/平|手续费|平仓盈亏",
          "rb2405|1|20240315|买|投机|3650|1|36500|开|1.5|'--'", "rb2405|2|20240315|买|投机|3650|1|36500|开|1.5|'--'"},
         "", {},
         "第 10 行的表头“成交价”在 F 列，而不是 G 列；表头缺少“成交时间”，无法按表头确定各列"},
    };
    const std::string prologue = heading_reads();
    for (const HeadingCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSheet sheet = RecordingSheet::from_row_10(c.rows, c.last_row);
        TraceToLog trace_buffer(sheet);
        std::ostream trace(&trace_buffer);
        std::string failure;
        try {
            merge::merge_trade_rows(sheet, trace);
        } catch (const merge::Error& e) {
            EXPECT_EQ(e.kind(), merge::ErrorKind::Merge);
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure ? c.failure : "");
        const std::string log = sheet.log() + " ";
        ASSERT_TRUE(log.starts_with(prologue)) << log;
        EXPECT_EQ(sheet.log().substr(std::min(sheet.log().size(), prologue.size())), c.log);
        for (const auto& [address, text] : c.cells) EXPECT_EQ(sheet.shown(address), text) << address;
    }
}

} // namespace
