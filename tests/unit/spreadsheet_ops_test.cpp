// The spreadsheet operations over the engine, on a statement written by xlwt.

#include "merge/spreadsheet.h"

#include "support/test_paths.h"
#include "merge/error.h"
#include "xls/base/cell_names.h"
#include "xls/book/workbook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// "g11" as the merge addresses it.
merge::CellAddress at(std::string_view a1) {
    // Rows and columns count from zero: "g11" becomes row 10, column 6. A name that doesn't parse
    // records a failure and yields a default address, so the test runs on.
    const std::optional<xls::CellPosition> at = xls::parse_cell_name(a1);
    EXPECT_TRUE(at) << a1;
    return at ? merge::CellAddress{at->row, at->column} : merge::CellAddress{};
}

namespace fs = std::filesystem;
using merge::CellValue;
using merge::ErrorKind;


fs::path fixture(const char* name) { return test_support::source_dir() / "tests" / "fixtures" / "merge" / name; }

class SpreadsheetOps : public ::testing::Test {
protected:
    void SetUp() override {
        // Unique per test: ctest runs the tests of this executable side by side.
        dir_ = fs::temp_directory_path() /
               (std::string("spreadsheet_ops_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that died before TearDown may have left under the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Base of the two checking overloads below. It catches only merge::Error, so an exception of
// another type escapes and fails the test. If nothing is thrown, the failure is recorded and a
// placeholder error returned, so callers still have something to inspect.
template <typename F>
merge::Error failure(F&& f) {
    try {
        f();
    } catch (const merge::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no failure";
    return merge::Error(ErrorKind::Io, "");
}

// The enum type of the first argument selects the overload: this one compares the merge's own
// kind, the next the engine's kind carried inside the merge error. Both return the message for
// further checks.
template <typename F>
std::string failure(ErrorKind kind, F&& f) {
    const merge::Error e = failure(f);
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
}

template <typename F>
std::string failure(xls::ErrorKind engine_kind, F&& f) {
    const merge::Error e = failure(f);
    EXPECT_EQ(e.engine_kind(), engine_kind) << e.what();
    return e.what();
}

TEST_F(SpreadsheetOps, OpeningFailuresNameTheCause) {
    merge::SpreadsheetApplication app;
    EXPECT_EQ(failure(ErrorKind::InvalidArgument, [&] { app.open_workbook(""); }), "没有选择工作簿：路径为空");

    const fs::path missing = dir_ / u8"不存在.xls";
    const std::string message = failure(xls::ErrorKind::Io, [&] { app.open_workbook(missing); });
    EXPECT_NE(message.find("不存在.xls"), std::string::npos) << message;

    const fs::path text = dir_ / "notes.xls";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // open below.
    std::ofstream(text) << "not a workbook\n";
    try {
        app.open_workbook(text);
        ADD_FAILURE() << "opened a text file";
    } catch (const merge::Error& e) {
        EXPECT_NE(std::string(e.what()).find("notes.xls"), std::string::npos) << e.what();
    }
}

TEST_F(SpreadsheetOps, SheetsCellsRowsAndSave) {
    merge::SpreadsheetApplication app;
    merge::SpreadsheetWorkbook& book = app.open_workbook(fixture("statement.xls"));
    EXPECT_EQ(failure(ErrorKind::NotFound, [&] { book.worksheet("成交"); }), "“statement.xls”中没有工作表“成交”");
    EXPECT_EQ(book.worksheet("空白").last_used_row_number(), 1u);  // Excel's used range of an empty sheet is A1

    merge::Sheet& sheet = book.worksheet("成交明细");
    // Asking twice yields the same object, so edits through either reference meet in one sheet.
    EXPECT_EQ(&book.worksheet("成交明细"), &sheet);
    EXPECT_EQ(sheet.last_used_row_number(), 20u);
    EXPECT_EQ(sheet.read(at("g11")).kind, CellValue::Kind::Number);
    EXPECT_EQ(sheet.read(at("g11")).number, 3650);
    EXPECT_EQ(sheet.read(at("G11")).number, 3650);
    EXPECT_EQ(sheet.read(at("d11")).text, "rb2405");
    EXPECT_EQ(sheet.read(at("h14")).text, "2");  // a figure held as text stays text
    EXPECT_EQ(sheet.read(at("z11")).kind, CellValue::Kind::Empty);
    // IV65536 is the last addressable cell (row 65535, column 255): still inside the limits, so it
    // reads as empty instead of failing.
    EXPECT_EQ(sheet.read(at("IV65536")).kind, CellValue::Kind::Empty);
    // Past the sheet's columns the engine refuses, and its refusal arrives as the merge's.
    failure(xls::ErrorKind::InvalidArgument, [&] { sheet.read({0, 256}); });
    // Row 65536 is one past the last row, 65535.
    EXPECT_EQ(failure([&] { sheet.write_number({65536, 0}, 1); }).kind(), ErrorKind::Workbook);

    sheet.hide_columns("C:C");
    sheet.write_number(at("h12"), 6.5);
    sheet.write_text(at("n12"), "合并");
    // The writes to row 12 come first, so this deletion has to carry them up to row 11, while
    // T0003 arrives in row 12 from row 13. The last used row drops from 20 to 19.
    sheet.delete_entire_row(at("h11"));
    EXPECT_EQ(sheet.read(at("h11")).number, 6.5);  // row 12 moved up
    EXPECT_EQ(sheet.read(at("n11")).text, "合并");
    EXPECT_EQ(sheet.read(at("n12")).text, "T0003");
    EXPECT_EQ(sheet.last_used_row_number(), 19u);

    const fs::path saved = dir_ / "saved.xls";
    book.save_as(saved);
    book.close();
    // The book object outlives close() but refuses to hand out sheets.
    failure(ErrorKind::InvalidArgument, [&] { book.worksheet("成交明细"); });

    xls::Workbook reopened = xls::Workbook::open(saved);
    xls::Worksheet* trades = reopened.find_worksheet("成交明细");
    ASSERT_NE(trades, nullptr);
    // Column C is index 2; its neighbour D shows that the hiding did not spread.
    EXPECT_TRUE(trades->column_hidden(2));
    EXPECT_FALSE(trades->column_hidden(3));
    // Row 10, column 7 is h11, the cell that was written as h12 before the deletion.
    EXPECT_EQ(trades->cell(10, 7).number, 6.5);
    EXPECT_EQ(trades->cell(10, 13).text, "合并");

    app.quit();
    failure(ErrorKind::InvalidArgument, [&] { app.open_workbook(saved); });
}

TEST_F(SpreadsheetOps, OneWorkbookAtATimeAndReleaseOnScopeExit) {
    // Works on a copy, because the test writes to the workbook and deletes the file.
    const fs::path copy = dir_ / "statement.xls";
    fs::copy_file(fixture("statement.xls"), copy);
    {
        merge::SpreadsheetApplication app;
        merge::SpreadsheetWorkbook& book = app.open_workbook(copy);
        // Refused while the first workbook is open, and that one stays usable on the next line.
        failure(ErrorKind::InvalidArgument, [&] { app.open_workbook(copy); });
        book.worksheet("成交明细").write_number(at("h11"), 99);
        // Released unsaved: nothing is written.
    }
    merge::SpreadsheetApplication app;
    // Still the fixture's 1, not 99.
    EXPECT_EQ(app.open_workbook(copy).worksheet("成交明细").read(at("h11")).number, 1);
    // The second application still has the workbook open here; on Windows a handle opened without
    // delete sharing would make this removal throw.
    fs::remove(copy);  // nothing held the file open
    EXPECT_FALSE(fs::exists(copy));
}

} // namespace
