#include "merge/headed_scan.h"

#include "merge/cell_address.h"
#include "merge/cell_rules.h"
#include "merge/error.h"
#include "merge/fill_totals.h"
#include "xls/base/cell_names.h"

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace merge {
namespace {

constexpr std::string_view kTraceLine = "7777777777777777777777\n";

struct Fill {
    std::vector<CellValue> cells;      // the table's columns from A
    std::optional<uint32_t> beside;    // the first column right of the table holding a value
    CellValue beside_value;
    bool received_sums = false;

    const CellValue& at(char column) const { return cells[uint32_t(column - 'a')]; }
    CellValue& at(char column) { return cells[uint32_t(column - 'a')]; }
    bool is_fill(const TradeColumns& c) const { return !shows_nothing(at(c.time)) || !shows_nothing(at(c.price)); }
};

// The summed columns in the order their sums are written.
enum Summed : uint8_t { Lots, Fee, Turnover, Premium, Profit, kSummedCount };

// One merge as the sheet is to receive it: the sums written into the row below `at`, then the row
// at `at` deleted (rows as the sheet numbers them then). Packed, with the sums in a pool of their
// own, since a statement of 65,000 fills plans some 30,000 merges.
struct PlannedMerge {
    uint32_t at : 27;
    uint32_t written : 5;  // a bit per Summed, its sum next in the pool
};
static_assert(sizeof(PlannedMerge) == 4);

// The scan is worked out from one pass over the sheet's cells, each row decoded once and its money
// counted then, and only once it has gone through does the sheet receive the sums and deletions,
// in the order a scan over the sheet would have made them. A refusal therefore leaves the sheet as
// it was.
class HeadedScan {
public:
    HeadedScan(const TradeColumns& columns, uint32_t last_row) : columns_(columns), last_row_(last_row) {
        if (last_row >= columns.first_trade_row) merges_.reserve(last_row - columns.first_trade_row + 1);
    }

    // Rows from the first fill down, each once and in order.
    void take(uint32_t row, Fill& fill) {
        if (done_) return;
        if (row == columns_.first_trade_row) {
            before_.add_fill(fill.at(columns_.time), fill.at(columns_.price), fill.at(columns_.lots),
                             fill.at(columns_.fee), turnover(fill), fill.at(columns_.profit), premium(fill));
            std::swap(current_, fill);
            index_1_ = row;
            return;
        }
        if (index_1_ >= last_row_) return finish();
        before_.add_fill(fill.at(columns_.time), fill.at(columns_.price), fill.at(columns_.lots), fill.at(columns_.fee),
                         turnover(fill), fill.at(columns_.profit), premium(fill));
        if (one_order(current_, fill)) {
            plan_merge(fill);
            std::swap(current_, fill);
            current_.received_sums = true;
            return;
        }
        leave();
        ++index_1_;
        std::swap(current_, fill);
        if (!current_.is_fill(columns_)) finish();
    }

    bool done() const { return done_; }

    void finish() {
        if (done_) return;
        leave();
        done_ = true;
    }

    ScanEnd apply(Sheet& sheet, std::ostream& trace) {
        size_t pooled = 0;
        for (size_t i = 0; i < merges_.size(); ++i) {
            const PlannedMerge& merge = merges_[i];
            const uint32_t input_below = merge.at + 1 + uint32_t(i);
            for (uint8_t s = 0; s < kSummedCount; ++s) {
                if (!(merge.written >> s & 1u)) continue;
                const char column = summed_column(Summed(s));
                try {
                    sheet.write_number(cell_at(column, merge.at + 1), sums_[pooled++]);
                } catch (const Error& e) {
                    throw Error(e, "无法写入 " + CellName(upper_letter(column), input_below).str() + " 的合计：" + e.what());
                }
            }
            if (merge.written >> Profit & 1u) trace << kTraceLine;
            try {
                sheet.delete_entire_row(cell_at(columns_.lots, merge.at));
            } catch (const Error& e) {
                throw deletion_refused(e, uint32_t(merge.at + i));
            }
        }
        // Counted as the sheet holds the merged rows now: a sum the sheet did not keep shows.
        for (uint32_t row : received_) {
            const CellValue lots = sheet.read(cell_at(columns_.lots, row)), fee = sheet.read(cell_at(columns_.fee, row));
            const CellValue profit = sheet.read(cell_at(columns_.profit, row));
            std::optional<CellValue> turnover, premium;
            if (columns_.turnover) turnover = sheet.read(cell_at(*columns_.turnover, row));
            if (columns_.premium) premium = sheet.read(cell_at(*columns_.premium, row));
            after_.add_money(lots, fee, turnover ? &*turnover : nullptr, profit, premium ? &*premium : nullptr);
        }
        check_totals_kept(before_, after_, columns_, merges_.size());
        return {merges_.size(), uint32_t(index_1_ + merges_.size())};
    }

private:
    const CellValue* turnover(const Fill& fill) const { return columns_.turnover ? &fill.at(*columns_.turnover) : nullptr; }
    const CellValue* premium(const Fill& fill) const { return columns_.premium ? &fill.at(*columns_.premium) : nullptr; }

    char summed_column(Summed s) const {
        switch (s) {
        case Lots: return columns_.lots;
        case Fee: return columns_.fee;
        case Turnover: return *columns_.turnover;
        case Premium: return *columns_.premium;
        case Profit: return columns_.profit;
        case kSummedCount: break;
        }
        return columns_.lots;
    }

    CellName input_cell(char column, uint32_t row) const {
        return CellName(upper_letter(column), row + merges_.size());
    }

    void leave() {
        if (current_.received_sums) {
            received_.push_back(index_1_);
            if (current_.is_fill(columns_)) ++after_.fills;
        } else {
            after_.add_fill(current_.at(columns_.time), current_.at(columns_.price), current_.at(columns_.lots),
                            current_.at(columns_.fee), turnover(current_), current_.at(columns_.profit), premium(current_));
        }
    }

    // A row showing nothing in time and price (a totals, blank or template row) is no trade.
    bool one_order(const Fill& current, const Fill& next) const {
        const char time = columns_.time, price = columns_.price;
        if (!current.is_fill(columns_)) return false;
        if (!cells_equal(current.at(price), next.at(price)) || !cells_equal(current.at(time), next.at(time))) return false;
        for (uint32_t column = 0; column < columns_.width; ++column) {
            if (columns_.belongs_to_each_fill(column)) continue;
            const CellValue& a = current.cells[column];
            const CellValue& b = next.cells[column];
            if (!cells_equal(a, b) && !cells_equal_trimmed(a, b)) return false;  // the exact test is the quick one
        }
        return true;
    }

    void add(Fill& next, PlannedMerge& merge, Summed s, bool empty_adds_nothing) {
        const char column = summed_column(s);
        const CellValue& earlier = current_.at(column);
        const CellValue& later = next.at(column);
        if (empty_adds_nothing && is_empty(earlier) && is_empty(later)) return;
        std::optional<CellValue> sum = try_cell_sum(earlier, later);
        if (!sum) {  // the cells are named only now: labelling every sum cost more than adding it
            const std::string a = input_cell(column, index_1_).str(), b = input_cell(column, index_1_ + 1).str();
            sum = empty_adds_nothing ? cell_sum_skipping_empty(earlier, a, later, b) : cell_sum(earlier, a, later, b);
        }
        merge.written |= 1u << s;
        sums_.push_back(sum->number);
        next.at(column) = std::move(*sum);
    }

    void plan_merge(Fill& next) {
        const uint32_t input_row = index_1_ + uint32_t(merges_.size());
        if (current_.beside) {
            throw Error(ErrorKind::Merge, "第 " + std::to_string(input_row) + " 行要并入下一行，但表格右侧的 " +
                                              xls::cell_name(input_row - 1, *current_.beside) + " 有内容（" +
                                              describe_value(current_.beside_value) + "），删除这一行会丢掉它");
        }
        PlannedMerge merge{index_1_, 0};
        add(next, merge, Lots, false);
        add(next, merge, Fee, false);
        if (columns_.turnover) add(next, merge, Turnover, true);
        if (columns_.premium) add(next, merge, Premium, true);
        // Profit is booked only between closing trades.
        if (!columns_.opens(current_.at(columns_.open_close)) && !columns_.opens(next.at(columns_.open_close)))
            add(next, merge, Profit, false);
        merges_.push_back(merge);
    }

    const TradeColumns& columns_;
    const uint32_t last_row_;
    Fill current_;
    uint32_t index_1_ = 0;
    bool done_ = false;
    std::vector<PlannedMerge> merges_;
    std::deque<double> sums_;  // grows without copying what it holds
    std::vector<uint32_t> received_;  // where the merged rows stand once the sheet has the merges
    FillTotals before_, after_;
};

} // namespace

ScanEnd merge_headed_rows(Sheet& sheet, const TradeColumns& columns, uint32_t last_row, std::ostream& trace) {
    HeadedScan scan(columns, last_row);
    const uint32_t first = columns.first_trade_row;
    // The serial numbers are neither compared nor added: left out of the rows.
    uint32_t wanted = 0;
    for (uint32_t column = 0; column < columns.width; ++column)
        if (!columns.belongs_to_each_fill(column)) wanted |= 1u << column;
    for (std::optional<char> column : {std::optional<char>(columns.lots), std::optional<char>(columns.fee),
                                       std::optional<char>(columns.profit), columns.turnover, columns.premium})
        if (column) wanted |= 1u << uint32_t(*column - 'a');
    Fill row;
    row.cells.resize(columns.width);
    uint32_t row_number = first;  // the row being gathered
    auto hand_on = [&] {
        scan.take(row_number, row);  // gives back the row the scan let go, or an empty one
        row.cells.resize(columns.width);
        for (CellValue& cell : row.cells)
            if (cell.kind != CellValue::Kind::Empty) cell = CellValue::empty();
        row.beside.reset();
        row.received_sums = false;
        ++row_number;
    };
    sheet.for_each_cell_from(first, [&](CellAddress at, const CellValue& value) {
        if (scan.done()) return;
        while (row_number < at.row + 1 && !scan.done()) hand_on();
        if (scan.done() || value.kind == CellValue::Kind::Empty) return;
        if (at.column < columns.width) {
            if (!(wanted >> at.column & 1u)) return;
            row.cells[at.column] = value;
        } else if (!row.beside) {
            row.beside = at.column;
            row.beside_value = value;
        }
    });
    // Past the last cell the rows are blank: the first one the scan advances onto ends it.
    while (!scan.done() && row_number <= uint32_t(last_row) + 2) hand_on();
    scan.finish();
    return scan.apply(sheet, trace);
}

} // namespace merge
