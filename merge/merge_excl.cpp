#include "merge/merge_excl.h"

#include "merge/cell_address.h"
#include "merge/cell_rules.h"
#include "merge/desktop.h"
#include "merge/spreadsheet.h"

#include <cstdint>
#include <iostream>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace merge {
namespace {

constexpr std::string_view kTradeDetailsSheet = "成交明细";
constexpr uint32_t kFirstTradeRow = 11;
constexpr std::string_view kTraceLine = "7777777777777777777777\n";

// The cell of a lower-case column letter in a row counted from 1.
CellAddress at(char column, uint32_t row) { return {row - 1, uint32_t(column - 'a')}; }

// Every merge so far deleted a row at or above the scan's current row, so a row at or below it
// stood that many rows further down in the input workbook.
CellName input_cell_label(char column, uint32_t row, size_t rows_merged) {
    return CellName(upper_letter(column), row + rows_merged);
}

// Reads the column of the current row and of the next row and writes their sum into the next row.
// The cells are named only in messages: labelling every sum cost more than adding it.
void write_sum(Sheet& sheet, char column, uint32_t index_1, size_t rows_merged) {
    const CellValue earlier = sheet.read(at(column, index_1));
    const CellValue later = sheet.read(at(column, index_1 + 1));
    std::optional<CellValue> sum = try_cell_sum(earlier, later);
    if (!sum) sum = cell_sum(earlier, input_cell_label(column, index_1, rows_merged), later,
                             input_cell_label(column, index_1 + 1, rows_merged));  // throws, naming both
    try {
        sheet.write(at(column, index_1 + 1), *sum);
    } catch (const Error& e) {
        throw Error(e, "无法写入 " + input_cell_label(column, index_1 + 1, rows_merged).str() + " 的合计：" + e.what());
    }
}

void delete_row(Sheet& sheet, char column, uint32_t index_1, size_t rows_merged) {
    try {
        sheet.delete_entire_row(at(column, index_1));
    } catch (const Error& e) {
        throw Error(e, "无法删除第 " + std::to_string(index_1 + rows_merged) + " 行：" + e.what());
    }
}

// Price first, time only when the price matched, contract and direction only when both did. A row
// that shows nothing in time and price (a totals, blank or template row) is no trade.
bool rows_agree(Sheet& sheet, const TradeColumns& columns, uint32_t index_1) {
    const CellValue price = sheet.read(at(columns.price, index_1));
    if (!cells_equal(price, sheet.read(at(columns.price, index_1 + 1)))) return false;
    const CellValue time = sheet.read(at(columns.time, index_1));
    if (!cells_equal(time, sheet.read(at(columns.time, index_1 + 1)))) return false;
    if (shows_no_text(time) && shows_no_text(price)) return false;
    for (char column : columns.same_order) {
        const CellValue current = sheet.read(at(column, index_1));
        if (!cells_equal_trimmed(current, sheet.read(at(column, index_1 + 1)))) return false;
    }
    return true;
}

} // namespace

size_t merge_trade_rows(Sheet& sheet, std::ostream& trace, TradeColumns* used) {
    const TradeColumns columns = read_trade_columns(sheet);  // before anything changes
    if (used) *used = columns;
    for (char column : columns.hidden) {
        const char letter = upper_letter(column);
        sheet.hide_columns(std::string{letter, ':', letter});
    }

    uint32_t index_1 = kFirstTradeRow;
    const uint32_t index_2 = sheet.last_used_row();  // read once: deletions do not move it
    size_t rows_merged = 0;
    while (index_1 < index_2) {
        if (rows_agree(sheet, columns, index_1)) {
            write_sum(sheet, columns.lots, index_1, rows_merged);
            write_sum(sheet, columns.fee, index_1, rows_merged);
            // Profit is booked only between closing trades.
            if (!is_open_mark(sheet.read(at(columns.open_close, index_1))) &&
                !is_open_mark(sheet.read(at(columns.open_close, index_1 + 1)))) {
                write_sum(sheet, columns.profit, index_1, rows_merged);
                trace << kTraceLine;
            }
            delete_row(sheet, columns.lots, index_1, rows_merged);
            ++rows_merged;
            continue;  // the merged row meets its new neighbour
        }
        ++index_1;
        if (is_empty(sheet.read(at(columns.profit, index_1)))) break;
    }
    return rows_merged;
}

MergeReport merge_excl(const std::filesystem::path& workbook, const std::filesystem::path& output, std::ostream& trace) {
    try {
        SpreadsheetApplication application;
        SpreadsheetWorkbook& book = application.open_workbook(workbook);
        Sheet& trade_details = book.worksheet(kTradeDetailsSheet);
        MergeReport report{output, 0, {}};
        try {
            report.rows_merged = merge_trade_rows(trade_details, trace, &report.columns);
        } catch (const Error& e) {
            throw Error(e, "在工作表 “" + std::string(kTradeDetailsSheet) + "” 中，" + e.what());
        }
        book.save_as(output);
        book.close();
        application.quit();
        return report;
    } catch (const Error&) {
        throw;
    } catch (const xls::Error& e) {
        throw Error(e);
    } catch (const std::bad_alloc&) {
        throw Error(xls::Error(xls::ErrorKind::OutOfMemory, "内存不足，无法合并 “" + path_to_utf8(workbook) + "”"));
    } catch (const std::exception& e) {
        throw Error(ErrorKind::Io, "合并 “" + path_to_utf8(workbook) + "” 时出错：" + e.what());
    }
}

void merge_excl(const std::string& workbook_path) {
    merge_excl(path_from_utf8(workbook_path), default_output_path(), std::cout);
}

} // namespace merge
