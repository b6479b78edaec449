// A fuzzed statement through the merge as the window runs it, from a file to a file: the scan
// either stops with an Error or leaves a workbook that our own engine opens again, with the columns
// it found to hide hidden.

#include "merge/merge_excl.h"
#include "merge/spreadsheet.h"
#include "merge/trade_columns.h"
#include "xls/book/workbook.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const std::filesystem::path& work_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("merge_fuzz." + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path input = work_dir() / "input.xls";
    const std::filesystem::path output = work_dir() / "修改后.xls";
    {
        std::ofstream f(input, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    std::filesystem::remove(output);
    merge::TradeColumns columns;  // the columns the merge found, which it hides
    try {
        merge::SpreadsheetApplication application;
        merge::SpreadsheetWorkbook& book = application.open_workbook(input);
        std::ostringstream trace;
        columns = merge::merge_trade_rows(book.worksheet("成交明细"), trace).columns;
        book.save_as(output);
        application.quit();
    } catch (const merge::Error&) {
        return 0;
    }
    try {
        xls::Workbook merged = xls::Workbook::open(output);
        xls::Worksheet* sheet = merged.find_worksheet("成交明细");
        if (!sheet) std::abort();
        for (char column : columns.hidden)
            if (!sheet->column_hidden(uint32_t(column - 'a'))) std::abort();
    } catch (const xls::Error& e) {
        std::fprintf(stderr, "the merged workbook does not open: %s\n", e.what());
        std::abort();
    }
    return 0;
}
