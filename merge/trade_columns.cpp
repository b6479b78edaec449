/*
 * Decides which column plays which part in the merge by looking for known headings in the top rows
 * of the sheet. Each row is tried alone and then joined with the one below it, and the first to
 * name all six roles in distinct columns settles the columns and the first trade row. If none
 * does, the letters preset in TradeColumns stand, provided that no row with two or more role
 * headings contradicts them. Texts are normalised before they are looked up, and rows are cached
 * because both passes read them.
 */
#include "merge/trade_columns.h"

#include "merge/cell_address.h"
#include "merge/cell_rules.h"
#include "merge/error.h"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace merge {
namespace {

// Without a full set of headings, the row searched for the contract and direction columns.
constexpr uint32_t kFixedHeadingRow = 10;
// Also sizes the row cache, so no row beyond it may be asked for.
constexpr uint32_t kLastHeadingRow = 30;
constexpr char kLastHeaderColumn = 'z';

// The first six are the merge's own columns, in the order a misplaced one is reported.
enum Heading : uint8_t {
    // The values index HeadingRow::at, and the first six also index kRoleNames and kRoleMembers,
    // so a change of order here must be made in those tables too.
    Time, Price, Lots, OpenClose, Fee, Profit,
    Contract, Side, Hedge, TradeDate, ActualDate, Serial, Turnover,
    Volume,  // 成交量: the lots where nothing else is headed 手数
    kHeadingCount
};
constexpr size_t kRoleCount = 6;

// The text must be in the form normalize_heading returns, without spaces and with half-width slash
// and parentheses; anything else would never match.
struct Spelling {
    std::string_view text;  // normalised
    Heading heading;
};

// How the back offices word each heading; the first spelling of a role names it in messages.
constexpr std::array<Spelling, 22> kSpellings = {{
    {"成交时间", Time},
    {"成交价", Price}, {"成交价格", Price},
    {"手数", Lots}, {"成交手数", Lots}, {"成交量", Volume},
    {"开/平", OpenClose}, {"开平", OpenClose},
    {"手续费", Fee},
    {"平仓盈亏", Profit},
    {"合约", Contract}, {"合约代码", Contract}, {"品种合约", Contract},
    {"买/卖", Side}, {"买卖", Side},
    {"投机/套保", Hedge}, {"投/保", Hedge}, {"投机(一般)/套保/套利", Hedge},
    {"交易日期", TradeDate},
    {"实际成交日期", ActualDate},
    {"成交序号", Serial},
    {"成交额", Turnover},
}};

constexpr std::array<std::string_view, kRoleCount> kRoleNames = {"成交时间", "成交价", "手数", "开/平", "手续费", "平仓盈亏"};
// Lets the loops over roles read and set the fields by index.
constexpr std::array<char TradeColumns::*, kRoleCount> kRoleMembers = {
    &TradeColumns::time, &TradeColumns::price, &TradeColumns::lots,
    &TradeColumns::open_close, &TradeColumns::fee, &TradeColumns::profit,
};
// The open/close column is among them, so under headings an opening fill does not merge with a
// closing one.
constexpr std::array<Heading, 6> kOrderHeadings = {Contract, Side, Hedge, OpenClose, TradeDate, ActualDate};
// Where the headings do not give the roles, the letters' rules hold: an opening fill still merges
// with a closing one, and only contract and direction tell orders apart.
constexpr std::array<Heading, 2> kOrderHeadingsWithoutRoles = {Contract, Side};
constexpr std::array<Heading, 4> kHiddenHeadings = {Serial, Hedge, Turnover, ActualDate};

// Only the whole text matches: "成交额(元)" is not taken for "成交额".
std::optional<Heading> heading_of(std::string_view normalized) {
    for (const Spelling& spelling : kSpellings)
        if (spelling.text == normalized) return spelling.heading;
    return std::nullopt;
}

// Where each heading stands in one row, or in a pair of rows: its leftmost column.
struct HeadingRow {
    std::array<std::optional<char>, kHeadingCount> at;

    void add(Heading heading, char column) {
        // Keeping the leftmost makes the result independent of the order of adding, which combined
        // relies on: a heading in K above and in H below gives H.
        if (!at[heading] || column < *at[heading]) at[heading] = column;
    }

    std::optional<char> role(size_t i) const {
        // With 手数 in H and 成交量 in J the lots are H; J counts only when 手数 is absent.
        if (i == Lots && !at[Lots]) return at[Volume];
        return at[i];
    }

    // In a pair of rows one column may carry two headings; it cannot play two parts.
    bool names_all_roles() const {
        for (size_t i = 0; i < kRoleCount; ++i) {
            if (!role(i)) return false;
            for (size_t j = 0; j < i; ++j)
                if (*role(j) == *role(i)) return false;
        }
        return true;
    }

    size_t role_count() const {
        size_t count = 0;
        for (size_t i = 0; i < kRoleCount; ++i) count += role(i) ? 1 : 0;
        return count;
    }

    std::string missing_roles() const {
        std::string missing;
        for (size_t i = 0; i < kRoleCount; ++i)
            if (!role(i)) missing += (missing.empty() ? "" : "、") + std::string(kRoleNames[i]);
        return missing;
    }

    static HeadingRow combined(const HeadingRow& upper, const HeadingRow& lower) {
        HeadingRow both = upper;
        for (size_t i = 0; i < kHeadingCount; ++i)
            if (lower.at[i]) both.add(Heading(i), *lower.at[i]);
        return both;
    }
};

// Reads each row of the search once, and only when the search gets to it.
class HeadingRows {
public:
    explicit HeadingRows(Sheet& sheet) : sheet_(sheet) {}

    const HeadingRow& row(uint32_t number) {
        // Row numbers index the array directly, leaving slot 0 unused. The slots do not move, so a
        // reference returned earlier stays good while other rows are read.
        std::optional<HeadingRow>& row = rows_[number];
        if (!row) {
            row.emplace();
            for (char column = 'a'; column <= kLastHeaderColumn; ++column) {
                const CellValue value = sheet_.read(cell_at(column, number));
                if (value.kind != CellValue::Kind::Text) continue;
                if (const auto heading = heading_of(normalize_heading(value.text))) row->add(*heading, column);
            }
        }
        return *row;
    }

private:
    Sheet& sheet_;
    // An empty slot is a row not yet read; a row read without finding a heading holds a HeadingRow
    // with nothing set.
    std::array<std::optional<HeadingRow>, kLastHeadingRow + 1> rows_;
};

void add_order_columns(TradeColumns& columns, const HeadingRow& headings, std::span<const Heading> order_headings) {
    for (Heading heading : order_headings) {
        const std::optional<char> at = headings.at[heading];
        // Time and price are left out because the merge compares them on their own.
        if (!at || *at == columns.time || *at == columns.price) continue;
        bool listed = false;
        // In a pair of rows two headings may share a column, which needs comparing only once.
        for (char column : columns.same_order) listed = listed || column == *at;
        if (!listed) columns.same_order.push_back(*at);
    }
}

// Keeps a column the merge works on from being hidden, or from being added a second time as
// turnover.
bool is_role_column(const TradeColumns& columns, char column) {
    for (char TradeColumns::*role : kRoleMembers)
        if (columns.*role == column) return true;
    return false;
}

TradeColumns columns_of(const HeadingRow& headings, uint32_t row, uint32_t rows) {
    TradeColumns columns;
    // Dereferences without a test: the caller must have checked names_all_roles.
    for (size_t i = 0; i < kRoleCount; ++i) columns.*kRoleMembers[i] = *headings.role(i);
    // Drops the preset list, so that only columns found by their headings are hidden.
    columns.hidden.clear();
    for (Heading heading : kHiddenHeadings)
        if (const auto at = headings.at[heading]; at && !is_role_column(columns, *at)) columns.hidden.push_back(*at);
    if (const auto at = headings.at[Turnover]; at && !is_role_column(columns, *at)) columns.turnover = at;
    // Must follow the setting of the roles, since it compares against the time and price columns.
    add_order_columns(columns, headings, kOrderHeadings);
    columns.from_header = true;
    columns.heading_row = row;
    columns.heading_rows = rows;
    // Headings on rows 10 and 11 give row 10 and rows 2, so the fills start on row 12.
    columns.first_trade_row = row + rows;
    return columns;
}

} // namespace

bool TradeColumns::opens(const CellValue& value) const {
    return from_header ? is_open_mark_or_word(value) : is_open_mark(value);
}

// Spaces are dropped inside the text as well as around it, so "开 ／ 平" becomes "开/平".
std::string normalize_heading(std::string_view text) {
    std::string heading;
    while (!text.empty()) {
        if (const size_t space = leading_space_length(text)) {
            text.remove_prefix(space);
        } else if (text.starts_with("\xEF\xBC\x8F")) {  // ／
            heading += '/';
            text.remove_prefix(3);
        } else if (text.starts_with("\xEF\xBC\x88")) {  // （
            heading += '(';
            text.remove_prefix(3);
        } else if (text.starts_with("\xEF\xBC\x89")) {  // ）
            heading += ')';
            text.remove_prefix(3);
        } else {
            // Copying single bytes is enough: the full-width signs begin with EF, which in UTF-8
            // never occurs inside a character, so no match can start halfway through one.
            heading += text.front();
            text.remove_prefix(1);
        }
    }
    return heading;
}

TradeColumns read_trade_columns(Sheet& sheet) {
    HeadingRows rows(sheet);
    for (uint32_t r = 1; r <= kLastHeadingRow; ++r) {
        if (rows.row(r).names_all_roles()) return columns_of(rows.row(r), r, 1);
        // A complete row below is left to its own turn. Joined with this row, a label such as 手续费
        // in A here would displace the real heading in K, being further left. The test for the
        // last row comes first so that the row after it is not read.
        if (r == kLastHeadingRow || rows.row(r + 1).names_all_roles()) continue;
        const HeadingRow pair = HeadingRow::combined(rows.row(r), rows.row(r + 1));
        if (pair.names_all_roles()) return columns_of(pair, r, 2);
    }

    TradeColumns columns;
    for (uint32_t r = 1; r <= kLastHeadingRow; ++r) {
        const HeadingRow& headings = rows.row(r);
        // One role alone is a label of the account summary above the fills ("手续费 45.55").
        if (headings.role_count() < 2) continue;
        for (size_t i = 0; i < kRoleCount; ++i) {
            const auto at = headings.role(i);
            // A heading that is absent is tolerated; one in another column than the preset is not,
            // since the merge would then add up the wrong cells.
            if (at && *at != columns.*kRoleMembers[i])
                throw Error(ErrorKind::Merge, "第 " + std::to_string(r) + " 行的表头“" + std::string(kRoleNames[i]) + "”在 " +
                                                  upper_letter(*at) + " 列，而不是 " +
                                                  upper_letter(columns.*kRoleMembers[i]) + " 列；表头缺少“" +
                                                  headings.missing_roles() + "”，无法按表头确定各列");
        }
    }
    // Adds nothing when that row has neither heading; from_header stays unset, so the scan keeps
    // to the rules for fixed letters.
    add_order_columns(columns, rows.row(kFixedHeadingRow), kOrderHeadingsWithoutRoles);
    return columns;
}

std::string describe_columns(const TradeColumns& columns) {
    std::string text = "固定列 ";
    if (columns.from_header) {
        text = "表头第 ";
        text += std::to_string(columns.heading_row);
        // Headings on two rows from row 10 read "表头第 10-11 行：".
        if (columns.heading_rows == 2) {
            text += '-';
            text += std::to_string(columns.heading_row + 1);
        }
        text += " 行：";
    }
    for (size_t i = 0; i < kRoleCount; ++i) {
        if (i > 0) text += "、";
        if (columns.from_header) text += std::string(kRoleNames[i]) + ' ';
        text += upper_letter(columns.*kRoleMembers[i]);
    }
    return text;
}

} // namespace merge
