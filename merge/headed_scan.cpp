#include "merge/headed_scan.h"

#include "merge/cell_address.h"
#include "merge/cell_rules.h"
#include "merge/error.h"
#include "merge/fill_totals.h"
#include "xls/base/cell_names.h"

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace merge {
namespace {

constexpr std::string_view kTraceLine = "7777777777777777777777\n";

struct Fill {
    std::vector<CellValue> cells;  // the table's columns from A
    bool received_sums = false;

    const CellValue& at(char column) const { return cells[uint32_t(column - 'a')]; }
    CellValue& at(char column) { return cells[uint32_t(column - 'a')]; }
};

class HeadedScan {
public:
    HeadedScan(Sheet& sheet, const TradeColumns& columns, uint32_t last_row, std::ostream& trace)
        : sheet_(sheet), columns_(columns), last_row_(last_row), trace_(trace),
          beside_(sheet.cells_from_column(columns.width, columns.first_trade_row, last_row)) {}

    ScanEnd run() {
        uint32_t index_1 = columns_.first_trade_row;
        Fill current, next;
        decode(index_1, current);
        while (index_1 < last_row_) {
            decode(index_1 + 1, next);
            if (one_order(current, next)) {
                merge_into(current, next, index_1);
                std::swap(current, next);
                current.received_sums = true;
                continue;  // the merged row meets its new neighbour
            }
            leave(current, index_1);
            ++index_1;
            std::swap(current, next);
            if (shows_nothing(current.at(columns_.time)) && shows_nothing(current.at(columns_.price))) break;
        }
        leave(current, index_1);
        check_totals_kept(before_, after_, columns_, rows_merged_);
        return {rows_merged_, uint32_t(index_1 + rows_merged_)};
    }

private:
    CellName input_cell(char column, uint32_t row) const { return CellName(upper_letter(column), row + rows_merged_); }

    void decode(uint32_t row, Fill& fill) {
        fill.cells.resize(columns_.width);
        for (uint32_t column = 0; column < columns_.width; ++column) fill.cells[column] = sheet_.read({row - 1, column});
        fill.received_sums = false;
        add_to(before_, fill);
    }

    void add_to(FillTotals& totals, const Fill& fill) const {
        totals.add_fill(fill.at(columns_.time), fill.at(columns_.price), fill.at(columns_.lots), fill.at(columns_.fee),
                        columns_.turnover ? &fill.at(*columns_.turnover) : nullptr, fill.at(columns_.profit),
                        columns_.premium ? &fill.at(*columns_.premium) : nullptr);
    }

    // Counted as the sheet holds the row now: a sum the sheet did not keep shows.
    void leave(Fill& fill, uint32_t row) {
        if (fill.received_sums) {
            for (std::optional<char> column : {std::optional<char>(columns_.lots), std::optional<char>(columns_.fee),
                                               columns_.turnover, std::optional<char>(columns_.profit), columns_.premium})
                if (column) fill.at(*column) = sheet_.read(cell_at(*column, row));
        }
        add_to(after_, fill);
    }

    // A row showing nothing in time and price (a totals, blank or template row) is no trade.
    bool one_order(const Fill& current, const Fill& next) const {
        const char time = columns_.time, price = columns_.price;
        if (shows_nothing(current.at(time)) && shows_nothing(current.at(price))) return false;
        if (!cells_equal(current.at(price), next.at(price)) || !cells_equal(current.at(time), next.at(time))) return false;
        for (uint32_t column = 0; column < columns_.width; ++column) {
            if (columns_.belongs_to_each_fill(column)) continue;
            if (!cells_equal_trimmed(current.cells[column], next.cells[column])) return false;
        }
        return true;
    }

    void write(char column, uint32_t row, const CellValue& value) {
        try {
            sheet_.write(cell_at(column, row), value);
        } catch (const Error& e) {
            throw Error(e, "无法写入 " + input_cell(column, row).str() + " 的合计：" + e.what());
        }
    }

    void add(const Fill& current, Fill& next, char column, uint32_t index_1, bool empty_adds_nothing) {
        const std::string earlier = input_cell(column, index_1).str(), later = input_cell(column, index_1 + 1).str();
        std::optional<CellValue> sum;
        if (empty_adds_nothing) sum = cell_sum_skipping_empty(current.at(column), earlier, next.at(column), later);
        else sum = cell_sum(current.at(column), earlier, next.at(column), later);
        if (!sum) return;
        write(column, index_1 + 1, *sum);
        next.at(column) = std::move(*sum);
    }

    void refuse_cells_beside(uint32_t index_1) {
        const uint32_t input_row = index_1 + uint32_t(rows_merged_);
        while (beside_at_ < beside_.size() && beside_[beside_at_].row + 1 < input_row) ++beside_at_;
        if (beside_at_ == beside_.size() || beside_[beside_at_].row + 1 != input_row) return;
        const CellAddress at{index_1 - 1, beside_[beside_at_].column};
        throw Error(ErrorKind::Merge, "第 " + std::to_string(input_row) + " 行要并入下一行，但表格右侧的 " +
                                          xls::cell_name(input_row - 1, at.column) + " 有内容（" +
                                          describe_value(sheet_.read(at)) + "），删除这一行会丢掉它");
    }

    void merge_into(const Fill& current, Fill& next, uint32_t index_1) {
        refuse_cells_beside(index_1);
        add(current, next, columns_.lots, index_1, false);
        add(current, next, columns_.fee, index_1, false);
        if (columns_.turnover) add(current, next, *columns_.turnover, index_1, true);
        if (columns_.premium) add(current, next, *columns_.premium, index_1, true);
        // Profit is booked only between closing trades.
        if (!columns_.opens(current.at(columns_.open_close)) && !columns_.opens(next.at(columns_.open_close))) {
            add(current, next, columns_.profit, index_1, false);
            trace_ << kTraceLine;
        }
        try {
            sheet_.delete_entire_row(cell_at(columns_.lots, index_1));
        } catch (const Error& e) {
            throw Error(e, "无法删除第 " + std::to_string(index_1 + rows_merged_) + " 行：" + e.what());
        }
        ++rows_merged_;
    }

    Sheet& sheet_;
    const TradeColumns& columns_;
    const uint32_t last_row_;
    std::ostream& trace_;
    const std::vector<CellAddress> beside_;  // rows of the input holding a cell right of the table
    size_t beside_at_ = 0;
    size_t rows_merged_ = 0;
    FillTotals before_, after_;
};

} // namespace

ScanEnd merge_headed_rows(Sheet& sheet, const TradeColumns& columns, uint32_t last_row, std::ostream& trace) {
    return HeadedScan(sheet, columns, last_row, trace).run();
}

} // namespace merge
