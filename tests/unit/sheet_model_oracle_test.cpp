// Statement workbooks from independent writers, edited through the sheet model the way the merge
// edits them (columns hidden, cells written, rows deleted at one place again and again), saved as
// the workbook saves, and
// read back by xlrd, LibreOffice, Apache POI and Gnumeric: what each sees must be the input as it
// saw it with the same edits applied, and none may complain about the file.

#include "xls/base/error.h"
#include "xls/book/workbook.h"

#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const fs::path kPython = "/usr/bin/python3";

struct Edit {
    enum Kind { Hide, Number, Text, Delete } kind;
    uint32_t row = 0, col = 0;
    double number = 0;
    std::string text;

    static Edit hide(uint32_t col) { return {Hide, 0, col, 0, {}}; }
    static Edit set(uint32_t row, uint32_t col, double v) { return {Number, row, col, v, {}}; }
    static Edit set(uint32_t row, uint32_t col, std::string t) { return {Text, row, col, 0, std::move(t)}; }
    static Edit remove(uint32_t row) { return {Delete, row, 0, 0, {}}; }
};

std::string ops_string(const std::vector<Edit>& edits) {
    std::ostringstream s;
    for (const Edit& e : edits) {
        switch (e.kind) {
        case Edit::Hide: s << "hide:" << e.col; break;
        case Edit::Number: s << "num:" << e.row << "," << e.col << "," << e.number; break;
        case Edit::Text: s << "text:" << e.row << "," << e.col << "," << e.text; break;
        case Edit::Delete: s << "del:" << e.row; break;
        }
        s << ";";
    }
    return s.str();
}

// The workbook at `source` with `edits` made on `sheet_name`, as the bytes the save writes.
xls::Bytes edited_workbook(const fs::path& source, const std::string& sheet_name, const std::vector<Edit>& edits) {
    xls::Workbook book = xls::Workbook::open(source);
    xls::Worksheet* sheet = book.find_worksheet(sheet_name);
    if (!sheet) throw xls::Error(xls::ErrorKind::InvalidArgument, "no sheet " + sheet_name);
    for (const Edit& e : edits) {
        switch (e.kind) {
        case Edit::Hide: sheet->hide_column(e.col); break;
        case Edit::Number: sheet->set_number(e.row, e.col, e.number); break;
        case Edit::Text: sheet->set_text(e.row, e.col, e.text); break;
        case Edit::Delete: sheet->delete_row(e.row); break;
        }
    }
    return book.to_bytes();
}

// Runs the reader-side check; its report when it fails.
std::optional<std::string> check_with_readers(const fs::path& source, const fs::path& output, const std::string& sheet,
                                              const std::string& ops, const std::string& readers, const fs::path& report) {
    std::string cmd = kPython.string() + " \"" + (test_support::source_dir() / "tests" / "oracle" / "sheet_edits.py").string() + "\" \"" +
                      source.string() + "\" \"" + output.string() + "\" \"" + sheet + "\" \"" + ops + "\" " + readers + " > \"" + report.string() + "\" 2>&1";
    int status = std::system(cmd.c_str());
    if (status == 0) return std::nullopt;
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SheetModelOracle, EditedStatementsReadBackAsEditedInIndependentReaders) {
    REQUIRE_LINUX_PROGRAMS();
    REQUIRE_PYTHON_MODULES("xlrd");
    const fs::path dir = test_support::source_dir() / "tests" / "fixtures" / "statements";
    const fs::path tmp = fs::temp_directory_path() / ("sm-sheet-oracle-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(tmp);
    // What the merge does to a statement, and the edges of deletion.
    const std::vector<Edit> edits = {
        Edit::hide(2), Edit::hide(5), Edit::hide(8), Edit::hide(12),
        Edit::set(11, 7, 12.5), Edit::set(11, 3, "合并后"), Edit::remove(10),
        Edit::set(10, 10, 0.25), Edit::remove(10), Edit::remove(10),
        Edit::set(12, 11, -3), Edit::remove(12), Edit::remove(0),
        Edit::remove(400), Edit::set(30, 20, 7), Edit::remove(29),
    };
    size_t checked = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".xls") continue;
        const fs::path output = tmp / entry.path().filename();
        xls::Bytes bytes = edited_workbook(entry.path(), "成交明细", edits);
        std::ofstream(output, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        auto problems = check_with_readers(entry.path(), output, "成交明细", ops_string(edits), "xlrd,libreoffice,poi,gnumeric", tmp / "report.txt");
        EXPECT_FALSE(problems) << entry.path().filename() << ":\n" << *problems;
        ++checked;
    }
    EXPECT_GE(checked, 5u);
    if (!std::getenv("SM_KEEP_OUTPUT")) fs::remove_all(tmp);
}

// Real sheets with merged cells, validations, conditional formats, drawings, charts and shared
// formulas, rows deleted above and inside them. LibreOffice and Gnumeric are left out here: they
// compute the formulas again, and a formula that named a deleted row rightly reads otherwise.
TEST(SheetModelOracle, CorpusSheetsWithRowAnchoredStructuresReadBackAsEdited) {
    REQUIRE_SHARED_DIR();
    REQUIRE_LINUX_PROGRAMS();
    REQUIRE_PYTHON_MODULES("xlrd");
    const std::pair<const char*, const char*> sheets[] = {
        {"poi/12843-1.xls", "910812"},         {"poi/27933.xls", "Excel Test"},
        {"poi/32822.xls", "ISSUES"},           {"poi/44010-TwoCharts.xls", "auto_1"},
        {"poi/50939.xls", "sheet2"},           {"poi/ConditionalFormattingSamples.xls", "Home"},
        {"poi/57231_MixedGasReport.xls", "December 2013"}, {"poi/52527.xls", "Quantification"},
        {"poi/34775.xls", "Pareto"},           {"poi/Basic_Expense_Template_2011.xls", "EmailXpenC"},
    };
    const std::vector<Edit> edits = {Edit::remove(1), Edit::remove(1), Edit::remove(5), Edit::hide(2), Edit::set(3, 3, 7)};
    const fs::path tmp = fs::temp_directory_path() / ("sm-sheet-corpus-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(tmp);
    for (auto [file, sheet] : sheets) {
        const fs::path source = test_support::shared_dir() / "corpus" / file;
        const fs::path output = tmp / source.filename();
        xls::Bytes bytes = edited_workbook(source, sheet, edits);
        std::ofstream(output, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        auto problems = check_with_readers(source, output, sheet, ops_string(edits), "xlrd,poi", tmp / "report.txt");
        EXPECT_FALSE(problems) << file << ":\n" << *problems;
    }
    if (!std::getenv("SM_KEEP_OUTPUT")) fs::remove_all(tmp);
}

} // namespace
