// The merge over the first worksheet of every real workbook in the shared corpus, as though it were
// the trade-details sheet: whatever the sheet holds, the merge either saves a workbook that opens
// again with every merged row gone, or stops with an Error, and the input file is never written.

#include "merge/merge_excl.h"
#include "merge/spreadsheet.h"

#include "support/test_paths.h"
#include "xls/base/file_io.h"
#include "xls/book/workbook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::optional<std::string> first_worksheet(const fs::path& file) {
    try {
        xls::Workbook book = xls::Workbook::open(file);
        for (size_t i = 0; i < book.sheets().size(); ++i)
            if (book.worksheet_at(i)) return book.sheets()[i].name;
    } catch (const xls::Error&) {
    }
    return std::nullopt;
}

TEST(MergeCorpus, EveryWorksheetMergesOrFailsCleanly) {
    REQUIRE_SHARED_DIR();
    // A folder of its own: builds in other trees may run this test at the same time.
    const fs::path out_dir = fs::temp_directory_path() /
        ("merge_corpus_test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    size_t merged_files = 0, failed_files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(test_support::shared_dir() / "corpus")) {
        if (!entry.is_regular_file() || entry.path().extension() != ".xls") continue;
        const std::optional<std::string> sheet_name = first_worksheet(entry.path());
        if (!sheet_name) continue;
        SCOPED_TRACE(entry.path().string());
        const xls::Bytes before = xls::read_file(entry.path());
        const fs::path output = out_dir / "out.xls";
        fs::remove(output);
        std::ostringstream trace;
        try {
            merge::SpreadsheetApplication app;
            merge::SpreadsheetWorkbook& book = app.open_workbook(entry.path());
            merge::Sheet& sheet = book.worksheet(*sheet_name);
            const uint32_t last_before = sheet.last_used_row_number();
            const size_t merged = merge::merge_trade_rows(sheet, trace).rows_merged;
            book.save_as(output);
            app.quit();

            merge::SpreadsheetApplication again;
            merge::Sheet& reread = again.open_workbook(output).worksheet(*sheet_name);
            // Each merge deleted a row above the last one that holds data.
            EXPECT_EQ(reread.last_used_row_number(), last_before - merged);
            ++merged_files;
        } catch (const merge::Error& e) {
            EXPECT_FALSE(fs::exists(output)) << e.what();
            ++failed_files;
        }
        EXPECT_TRUE(xls::read_file(entry.path()) == before);
    }
    fs::remove_all(out_dir);
    EXPECT_GT(merged_files, 100u);
    std::cout << merged_files << " merged, " << failed_files << " stopped with an error\n";
}

} // namespace
