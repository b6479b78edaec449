#pragma once
// The spreadsheet operations as a spreadsheet application offers them (start an instance, open a
// workbook, take a sheet by name, save under a path, close, quit), served by the embedded engine.
// Releasing an object releases whatever it still holds, so nothing outlives a failure.

#include "merge/sheet.h"

#include "xls/book/formula_cache_report.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace merge {

class SpreadsheetWorkbook;

// An instance of the spreadsheet application: owns nothing until a workbook is opened.
class SpreadsheetApplication {
public:
    SpreadsheetApplication();
    ~SpreadsheetApplication();
    SpreadsheetApplication(const SpreadsheetApplication&) = delete;
    SpreadsheetApplication& operator=(const SpreadsheetApplication&) = delete;

    // Throws Error for an empty path or a file that is not a workbook the engine can open (the
    // message names the file). One workbook at a time.
    SpreadsheetWorkbook& open_workbook(const std::filesystem::path& path);

    // Closes what is still open and ends the instance; later calls throw Error(InvalidArgument).
    void quit();

private:
    std::unique_ptr<SpreadsheetWorkbook> workbook_;
    bool quit_ = false;
};

class SpreadsheetWorkbook {
public:
    explicit SpreadsheetWorkbook(const std::filesystem::path& path);
    ~SpreadsheetWorkbook();
    SpreadsheetWorkbook(const SpreadsheetWorkbook&) = delete;
    SpreadsheetWorkbook& operator=(const SpreadsheetWorkbook&) = delete;

    // A worksheet by exact name; Error(NotFound) naming the file and the sheet when there is none.
    // The sheet lives until the workbook is closed.
    Sheet& worksheet(std::string_view name);

    // The whole workbook with every change; the complete file or none (a temporary file and a
    // rename). The opened file may itself be the target. Returns what became of the formulas'
    // cached results.
    xls::FormulaCacheReport save_as(const std::filesystem::path& path);

    void close();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace merge
