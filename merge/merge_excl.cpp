#include "merge/merge_excl.h"

#include "merge/cell_address.h"
#include "merge/cell_rules.h"
#include "merge/desktop.h"
#include "merge/file_identity.h"
#include "merge/fill_totals.h"
#include "merge/headed_scan.h"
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
constexpr std::string_view kTraceLine = "7777777777777777777777\n";

// Every merge so far deleted a row at or above the scan's current row, so a row at or below it
// stood that many rows further down in the input workbook.
CellName input_cell_label(char column, uint32_t row, size_t rows_merged) {
    return CellName(upper_letter(column), row + rows_merged);
}

void write_into_next(Sheet& sheet, char column, uint32_t index_1, size_t rows_merged, const CellValue& value) {
    try {
        sheet.write(cell_at(column, index_1 + 1), value);
    } catch (const Error& e) {
        throw Error(e, "无法写入 " + input_cell_label(column, index_1 + 1, rows_merged).str() + " 的合计：" + e.what());
    }
}

// Reads the column of the current row and of the next row and writes their sum into the next row.
// The cells are named only in messages: labelling every sum cost more than adding it.
void write_sum(Sheet& sheet, char column, uint32_t index_1, size_t rows_merged) {
    const CellValue earlier = sheet.read(cell_at(column, index_1));
    const CellValue later = sheet.read(cell_at(column, index_1 + 1));
    std::optional<CellValue> sum = try_cell_sum(earlier, later);
    if (!sum) sum = cell_sum(earlier, input_cell_label(column, index_1, rows_merged), later,
                             input_cell_label(column, index_1 + 1, rows_merged));  // throws, naming both
    write_into_next(sheet, column, index_1, rows_merged, *sum);
}

// Turnover is hidden, not gone: a trader who shows it again must see the order's. An empty cell
// adds nothing (a fill without it); a text that is no number refuses, as in the other sums.
void add_turnover(Sheet& sheet, char column, uint32_t index_1, size_t rows_merged) {
    const CellValue earlier = sheet.read(cell_at(column, index_1));
    const CellValue later = sheet.read(cell_at(column, index_1 + 1));
    const std::optional<CellValue> sum = cell_sum_skipping_empty(
        earlier, input_cell_label(column, index_1, rows_merged), later, input_cell_label(column, index_1 + 1, rows_merged));
    if (sum) write_into_next(sheet, column, index_1, rows_merged, *sum);
}

void delete_row(Sheet& sheet, char column, uint32_t index_1, size_t rows_merged) {
    try {
        sheet.delete_entire_row(cell_at(column, index_1));
    } catch (const Error& e) {
        throw deletion_refused(e, uint32_t(index_1 + rows_merged));
    }
}

// Price first, time only when the price matched, the columns that tell orders apart only when both
// did. A row that shows nothing in time and price (a totals, blank or template row) is no trade.
bool rows_agree(Sheet& sheet, const TradeColumns& columns, uint32_t index_1) {
    const CellValue price = sheet.read(cell_at(columns.price, index_1));
    if (!cells_equal(price, sheet.read(cell_at(columns.price, index_1 + 1)))) return false;
    const CellValue time = sheet.read(cell_at(columns.time, index_1));
    if (!cells_equal(time, sheet.read(cell_at(columns.time, index_1 + 1)))) return false;
    if (shows_nothing(time) && shows_nothing(price)) return false;
    for (char column : columns.same_order) {
        const CellValue current = sheet.read(cell_at(column, index_1));
        if (!cells_equal_trimmed(current, sheet.read(cell_at(column, index_1 + 1)))) return false;
    }
    return true;
}

// Without headings an empty 平仓盈亏 ends the fills.
bool ends_the_scan(Sheet& sheet, const TradeColumns& columns, uint32_t row) {
    return is_empty(sheet.read(cell_at(columns.profit, row)));
}

} // namespace

std::string describe_merge(const TradeMerge& merge) {
    return "合并 " + std::to_string(merge.rows_merged) + " 行（" + describe_columns(merge.columns) + "；扫描止于第 " +
           std::to_string(merge.end_row) + " 行）";
}

TradeMerge merge_trade_rows(Sheet& sheet, std::ostream& trace) {
    TradeMerge result;
    const TradeColumns& columns = result.columns = read_trade_columns(sheet);  // before anything changes
    for (char column : columns.hidden) {
        const char letter = upper_letter(column);
        sheet.hide_columns(std::string{letter, ':', letter});
    }
    if (columns.from_header) {
        const ScanEnd end = merge_headed_rows(sheet, columns, sheet.last_used_row_number(), trace);
        result.rows_merged = end.rows_merged;
        result.end_row = end.end_row;
        return result;
    }

    uint32_t index_1 = columns.first_trade_row;
    const uint32_t index_2 = sheet.last_used_row_number();  // read once: deletions do not move it
    // Counted before anything moves and again after the scan: a merge that would lose a lot, a fee
    // or a yuan of close P&L refuses instead of saving.
    const FillTotals before = read_fill_totals(sheet, columns, columns.first_trade_row, index_2);
    size_t rows_merged = 0;
    while (index_1 < index_2) {
        if (rows_agree(sheet, columns, index_1)) {
            write_sum(sheet, columns.lots, index_1, rows_merged);
            write_sum(sheet, columns.fee, index_1, rows_merged);
            if (columns.turnover) add_turnover(sheet, *columns.turnover, index_1, rows_merged);
            // Profit is booked only between closing trades.
            if (!columns.opens(sheet.read(cell_at(columns.open_close, index_1))) &&
                !columns.opens(sheet.read(cell_at(columns.open_close, index_1 + 1)))) {
                write_sum(sheet, columns.profit, index_1, rows_merged);
                trace << kTraceLine;
            }
            delete_row(sheet, columns.lots, index_1, rows_merged);
            ++rows_merged;
            continue;  // the merged row meets its new neighbour
        }
        ++index_1;
        if (ends_the_scan(sheet, columns, index_1)) break;
    }
    result.rows_merged = rows_merged;
    result.end_row = uint32_t(index_1 + rows_merged);

    const uint32_t last_after = index_2 >= rows_merged ? uint32_t(index_2 - rows_merged) : 0;
    const FillTotals after = read_fill_totals(sheet, columns, columns.first_trade_row, last_after);
    check_totals_kept(before, after, columns, rows_merged);
    return result;
}

void check_output(const std::filesystem::path& workbook, const std::filesystem::path& output) {
    if (same_file(output, workbook))
        throw Error(ErrorKind::InvalidArgument, "结果“" + path_to_utf8(output) + "”会改写输入的工作簿“" +
                                                    path_to_utf8(workbook.filename()) + "”");
    if (const std::optional<std::string> what = not_a_file(output))
        throw Error(ErrorKind::InvalidArgument, "无法保存到“" + path_to_utf8(output) + "”：这是" + *what + "，不是文件");
}

MergeReport merge_excl(const std::filesystem::path& workbook, const std::filesystem::path& output, std::ostream& trace) {
    check_output(workbook, output);
    try {
        SpreadsheetApplication application;
        SpreadsheetWorkbook& book = application.open_workbook(workbook);
        Sheet& trade_details = book.worksheet(kTradeDetailsSheet);
        const std::string name = path_to_utf8(workbook.filename());
        MergeReport report{output, {}, {}};
        try {
            report.merge = merge_trade_rows(trade_details, trace);
        } catch (const Error& e) {
            throw Error(e, "在“" + name + "”的工作表“" + std::string(kTradeDetailsSheet) + "”中，" + e.what());
        }
        try {
            report.formula_caches = book.save_as(output);
        } catch (const Error& e) {
            if (e.engine_kind() != xls::ErrorKind::Io) throw;  // the others name the workbook already
            throw Error(e, "合并“" + name + "”后" + e.what());
        }
        book.close();
        application.quit();
        return report;
    } catch (const Error&) {
        throw;
    } catch (const xls::Error& e) {
        throw Error(e);
    } catch (const std::bad_alloc&) {
        throw Error(xls::Error(xls::ErrorKind::OutOfMemory, "内存不足，无法合并“" + path_to_utf8(workbook.filename()) + "”"));
    } catch (const std::exception& e) {
        throw Error(ErrorKind::Io, "合并“" + path_to_utf8(workbook.filename()) + "”时出错：" + e.what());
    }
}

void merge_excl(const std::string& workbook_path) {
    merge_excl(path_from_utf8(workbook_path), default_output_path(), std::cout);
}

} // namespace merge
