/*
 * Puts the embedded spreadsheet engine behind the Sheet interface and an open, edit, save, quit
 * sequence. An application object owns one workbook object, whose state holds the engine's
 * workbook and the sheet adapters handed out so far. Edits go through an adapter straight into the
 * engine's worksheet in memory, and reach disk only when save_as is called. Closing drops that
 * state, so sheet references must not be used afterwards.
 */
#include "merge/spreadsheet.h"

#include "merge/cell_address.h"
#include "merge/desktop.h"
#include "merge/error.h"
#include "xls/book/workbook.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace merge {
namespace {

// A worksheet of the engine; the engine's failures leave it as the merge's.
class WorksheetSheet final : public Sheet {
public:
    explicit WorksheetSheet(xls::Worksheet& worksheet) : worksheet_(worksheet) {}

    const std::string& name() const { return worksheet_.name(); }

    void hide_columns(std::string_view address) override {
        const ColumnSpan span = parse_column_span(address);
        in_engine([&] {
            // Both ends are included: a span whose first and last are equal hides one column.
            for (uint32_t column = span.first; column <= span.last; ++column) worksheet_.hide_column(column);
        });
    }

    uint32_t last_used_row_number() override {
        // A sheet without cells still has A1 as its used range.
        const std::optional<uint32_t> last = worksheet_.last_used_row();
        // The engine counts from 0, so a last row of 23 is returned as 24.
        return last ? *last + 1 : 1;
    }

    CellValue read(CellAddress at) override {
        return in_engine([&] { return worksheet_.cell(at.row, at.column); });
    }

    void write_number(CellAddress at, double value) override {
        in_engine([&] { worksheet_.set_number(at.row, at.column, value); });
    }

    void write_text(CellAddress at, std::string_view utf8) override {
        in_engine([&] { worksheet_.set_text(at.row, at.column, utf8); });
    }

    void delete_entire_row(CellAddress at) override {
        in_engine([&] { worksheet_.delete_row(at.row); });
    }

    void for_each_cell_from(uint32_t first_row, const std::function<void(CellAddress, const CellValue&)>& fn) override {
        in_engine([&] {
            worksheet_.for_each_cell([&](uint32_t row, uint32_t column, const CellValue& value) {
                // first_row counts from 1 and row from 0: with first_row 11, row 10 is the first
                // passed on.
                if (row + 1 >= first_row) fn({row, column}, value);
            });
        });
    }

private:
    xls::Worksheet& worksheet_;
};

[[noreturn]] void closed() {
    throw Error(ErrorKind::InvalidArgument, "工作簿已关闭");
}

} // namespace

struct SpreadsheetWorkbook::State {
    xls::Workbook workbook;
    // Held by pointer so that a Sheet& already returned stays valid when the vector grows.
    // Declared after workbook, so the adapters are destroyed before the worksheets they refer to.
    std::vector<std::unique_ptr<WorksheetSheet>> sheets;
    std::string file_name;  // for messages, as the engine names the file
};

SpreadsheetApplication::SpreadsheetApplication() = default;
// Defined here, where SpreadsheetWorkbook is complete, as unique_ptr needs to delete it.
SpreadsheetApplication::~SpreadsheetApplication() = default;

SpreadsheetWorkbook& SpreadsheetApplication::open_workbook(const std::filesystem::path& path) {
    if (quit_) throw Error(ErrorKind::InvalidArgument, "电子表格程序已退出");
    if (workbook_) throw Error(ErrorKind::InvalidArgument, "已有打开的工作簿");
    // If the constructor throws, workbook_ stays empty and another open can be tried.
    workbook_ = std::make_unique<SpreadsheetWorkbook>(path);
    return *workbook_;
}

void SpreadsheetApplication::quit() {
    workbook_.reset();
    quit_ = true;
}

SpreadsheetWorkbook::SpreadsheetWorkbook(const std::filesystem::path& path) {
    if (path.empty()) throw Error(ErrorKind::InvalidArgument, "没有选择工作簿：路径为空");
    state_ = in_engine([&] { return std::make_unique<State>(State{xls::Workbook::open(path), {}, path_to_utf8(path.filename())}); });
}

SpreadsheetWorkbook::~SpreadsheetWorkbook() = default;

Sheet& SpreadsheetWorkbook::worksheet(std::string_view name) {
    if (!state_) closed();
    // Asking for the same name again returns the same adapter.
    for (const auto& sheet : state_->sheets)
        if (sheet->name() == name) return *sheet;
    xls::Worksheet* worksheet = in_engine([&] { return state_->workbook.find_worksheet(name); });
    if (!worksheet) throw Error(ErrorKind::NotFound, "“" + state_->file_name + "”中没有工作表“" + std::string(name) + "”");
    state_->sheets.push_back(std::make_unique<WorksheetSheet>(*worksheet));
    return *state_->sheets.back();
}

xls::FormulaCacheReport SpreadsheetWorkbook::save_as(const std::filesystem::path& path) {
    if (!state_) closed();
    in_engine([&] { state_->workbook.save(path); });
    // The report describes the latest save, so it is read only after save has succeeded.
    return state_->workbook.last_save_caches();
}

// Closing twice is harmless; worksheet and save_as then throw through closed().
void SpreadsheetWorkbook::close() { state_.reset(); }

} // namespace merge
