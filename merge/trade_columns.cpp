#include "merge/trade_columns.h"

#include "merge/cell_address.h"
#include "merge/cell_rules.h"
#include "merge/error.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <string_view>

namespace merge {
namespace {

constexpr uint32_t kFixedHeadingRow = 10;
constexpr uint32_t kLastHeadingRow = 100;
constexpr uint32_t kHeaderColumns = 26;  // A to Z

enum Heading : uint8_t {
    Time, Price, Lots, OpenClose, Fee, Profit,  // the merge's own six, in the order messages list them
    Contract, Side, Hedge, TradeDate, ActualDate, Serial, Turnover, Premium,
    Volume,    // 成交量, 成交数量: the lots where no column is headed 手数
    FillDate,  // 成交日期: the actual date where no column is headed 实际成交日期
    kHeadingCount
};
constexpr size_t kRoleCount = 6;

// What each heading is to the merge, in the order of the enum.
struct HeadingRole {
    Heading heading;
    std::string_view name;        // as messages name it
    char TradeColumns::*member;   // the merge's six; nullptr for the others
    bool hidden;
    bool own;                     // belongs to each fill: never compared, summed or the later one's kept
};
constexpr std::array<HeadingRole, kHeadingCount> kRoles = {{
    {Time, "成交时间", &TradeColumns::time, false, false},
    {Price, "成交价", &TradeColumns::price, false, false},
    {Lots, "手数", &TradeColumns::lots, false, true},
    {OpenClose, "开/平", &TradeColumns::open_close, false, false},
    {Fee, "手续费", &TradeColumns::fee, false, true},
    {Profit, "平仓盈亏", &TradeColumns::profit, false, true},
    {Contract, "合约", nullptr, false, false},
    {Side, "买/卖", nullptr, false, false},
    {Hedge, "投机/套保", nullptr, true, false},
    {TradeDate, "交易日期", nullptr, false, false},
    {ActualDate, "实际成交日期", nullptr, true, false},
    {Serial, "成交序号", nullptr, true, true},
    {Turnover, "成交额", nullptr, true, true},
    {Premium, "权利金收支", nullptr, false, true},
    {Volume, "成交量", nullptr, false, false},
    {FillDate, "成交日期", nullptr, false, false},
}};
constexpr bool roles_in_order() {
    for (size_t i = 0; i < kRoles.size(); ++i)
        if (kRoles[i].heading != i) return false;
    return true;
}
static_assert(roles_in_order());
// Money columns: a second column of one of them would be left unsummed.
constexpr std::array<Heading, 5> kSummed = {Lots, Fee, Profit, Turnover, Premium};

// The text must be in the form normalize_heading returns, without spaces and with half-width slash
// and parentheses; anything else would never match.
struct Spelling {
    std::string_view text;  // normalised
    Heading heading;
};

// How the back offices and the statement parsers word each heading.
constexpr std::array<Spelling, 40> kSpellings = {{
    {"成交时间", Time}, {"成交时刻", Time},
    {"成交价", Price}, {"成交价格", Price},
    {"手数", Lots}, {"成交手数", Lots}, {"成交量", Volume}, {"成交数量", Volume},
    {"开/平", OpenClose}, {"开平", OpenClose}, {"开平标志", OpenClose},
    {"手续费", Fee},
    {"平仓盈亏", Profit}, {"平仓盈亏(逐日)", Profit}, {"平仓盈亏(逐笔)", Profit},
    {"合约", Contract}, {"合约代码", Contract}, {"品种合约", Contract}, {"合约号", Contract},
    {"买/卖", Side}, {"买卖", Side}, {"买卖方向", Side}, {"买卖标志", Side},
    {"投机/套保", Hedge}, {"投/保", Hedge}, {"投机(一般)/套保/套利", Hedge}, {"投保标志", Hedge}, {"投保", Hedge},
    {"投机套保套利", Hedge},
    {"交易日期", TradeDate},
    {"实际成交日期", ActualDate}, {"成交日期", FillDate},
    {"成交序号", Serial}, {"成交编号", Serial}, {"流水号", Serial}, {"成交流水号", Serial},
    {"成交额", Turnover}, {"成交金额", Turnover},
    {"权利金收支", Premium}, {"权利金", Premium},
}};

// Only the whole text matches: "成交额(元)" is not taken for "成交额".
std::optional<Heading> heading_of(std::string_view normalized) {
    for (const Spelling& spelling : kSpellings)
        if (spelling.text == normalized) return spelling.heading;
    return std::nullopt;
}

char letter_of(uint32_t column) { return char('a' + column); }
uint32_t mask_of(char letter) { return 1u << uint32_t(letter - 'a'); }

// What one row, or a pair of rows, says in A to Z: the columns each heading stands in, the columns
// holding a text, and whether a number stands among them (an account summary line: no headings).
struct HeadingRow {
    std::array<uint32_t, kHeadingCount> columns{};
    uint32_t texts = 0;
    bool holds_number = false;

    std::optional<char> at(Heading heading) const {
        if (!columns[heading]) return std::nullopt;
        return letter_of(uint32_t(std::countr_zero(columns[heading])));
    }

    Heading effective(Heading heading) const {
        if (heading == Lots && !columns[Lots]) return Volume;
        if (heading == ActualDate && !columns[ActualDate]) return FillDate;
        return heading;
    }

    std::optional<char> role(size_t i) const { return at(effective(Heading(i))); }

    // One column cannot play two parts.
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

    size_t heading_count() const {
        size_t count = 0;
        for (uint32_t mask : columns) count += mask ? 1 : 0;
        return count;
    }

    std::string missing_roles() const {
        std::string missing;
        for (size_t i = 0; i < kRoleCount; ++i)
            if (!role(i)) missing += (missing.empty() ? "" : "、") + std::string(kRoles[i].name);
        return missing;
    }

    // "合约 D、成交价 G": each heading where it stands, in column order.
    std::string listed() const {
        std::string list;
        for (uint32_t column = 0; column < kHeaderColumns; ++column)
            for (const HeadingRole& role : kRoles)
                if (columns[role.heading] >> column & 1u) {
                    list += (list.empty() ? "" : "、") + std::string(role.name) + ' ' + upper_letter(letter_of(column));
                }
        return list;
    }

    // The headings of the table alone: the run of headed columns from the first text to the first
    // blank column. Another table beside it, past a blank column, is no part of the fills.
    HeadingRow table() const {
        HeadingRow table = *this;
        if (!texts) return table;
        const uint32_t first = uint32_t(std::countr_zero(texts));
        const uint32_t run = uint32_t(std::countr_one(texts >> first));
        const uint32_t keep = (run + first >= 32 ? ~0u : (1u << (run + first)) - 1) & ~((1u << first) - 1);
        table.texts &= keep;
        for (uint32_t& mask : table.columns) mask &= keep;
        return table;
    }

    static HeadingRow combined(const HeadingRow& upper, const HeadingRow& lower) {
        HeadingRow both = upper;
        for (size_t i = 0; i < kHeadingCount; ++i) both.columns[i] |= lower.columns[i];
        both.texts |= lower.texts;
        both.holds_number = upper.holds_number || lower.holds_number;
        return both;
    }
};

// Reads each row of the search once, and only when the search gets to it.
class HeadingRows {
public:
    explicit HeadingRows(Sheet& sheet) : sheet_(sheet) {}

    const HeadingRow& row(uint32_t number) {
        std::optional<HeadingRow>& row = rows_[number];
        if (!row) {
            row.emplace();
            for (uint32_t column = 0; column < kHeaderColumns; ++column) {
                const CellValue value = sheet_.read(cell_at(letter_of(column), number));
                if (value.kind == CellValue::Kind::Number) row->holds_number = true;
                if (value.kind != CellValue::Kind::Text || shows_nothing(value)) continue;
                row->texts |= 1u << column;
                if (const auto heading = heading_of(normalize_heading(value.text))) row->columns[*heading] |= 1u << column;
            }
        }
        return *row;
    }

private:
    Sheet& sheet_;
    std::array<std::optional<HeadingRow>, kLastHeadingRow + 2> rows_;
};

std::string rows_named(uint32_t row, uint32_t rows) {
    std::string text = "第 ";
    text += std::to_string(row);
    if (rows == 2) {
        text += '-';
        text += std::to_string(row + 1);
    }
    text += " 行";
    return text;
}

// The row below a heading must be a fill (a time, a price and lots) or the end of an empty table
// (the totals row, a blank row): else the "headings" are a summary line's labels, or half of a
// heading over two rows. Returns why it is not, or nothing.
std::optional<std::string> not_a_fill(Sheet& sheet, const HeadingRow& headings, uint32_t row) {
    const char time_at = *headings.role(Time), price_at = *headings.role(Price), lots_at = *headings.role(Lots);
    const CellValue time = sheet.read(cell_at(time_at, row));
    const CellValue price = sheet.read(cell_at(price_at, row));
    if (shows_nothing(time) && shows_nothing(price)) return std::nullopt;
    const CellValue lots = sheet.read(cell_at(lots_at, row));
    if (is_fill_time(time) && cell_number(price) && cell_number(lots)) return std::nullopt;
    return "成交时间 " + CellName(upper_letter(time_at), row).str() + " 是" + describe_value(time) + "，成交价 " +
           CellName(upper_letter(price_at), row).str() + " 是" + describe_value(price) + "，手数 " +
           CellName(upper_letter(lots_at), row).str() + " 是" + describe_value(lots);
}

void refuse_money_named_twice(const HeadingRow& headings, uint32_t row, uint32_t rows) {
    for (Heading heading : kSummed) {
        const uint32_t mask = headings.columns[headings.effective(heading)];
        if (std::popcount(mask) < 2) continue;
        std::string letters;
        for (uint32_t column = 0; column < kHeaderColumns; ++column)
            if (mask >> column & 1u) letters += (letters.empty() ? "" : "、") + std::string(1, upper_letter(letter_of(column)));
        throw Error(ErrorKind::Merge, rows_named(row, rows) + "的表头有多列“" + std::string(kRoles[heading].name) + "”（" +
                                          letters + " 列），无法确定要相加的是哪一列");
    }
}

TradeColumns columns_of(const HeadingRow& headings, uint32_t row, uint32_t rows) {
    refuse_money_named_twice(headings, row, rows);
    TradeColumns columns;
    for (size_t i = 0; i < kRoleCount; ++i) columns.*kRoles[i].member = *headings.role(i);
    auto is_role_column = [&](char column) {
        for (size_t i = 0; i < kRoleCount; ++i)
            if (columns.*kRoles[i].member == column) return true;
        return false;
    };
    columns.hidden.clear();
    for (const HeadingRole& role : kRoles) {
        const std::optional<char> at = headings.at(headings.effective(role.heading));
        if (role.hidden && at && !is_role_column(*at)) columns.hidden.push_back(*at);
    }
    std::sort(columns.hidden.begin(), columns.hidden.end());  // hidden from left to right
    // Every column of a serial number belongs to its fill; of the others the one the merge uses.
    for (const HeadingRole& role : kRoles) {
        if (!role.own) continue;
        const Heading used = headings.effective(role.heading);
        if (!headings.columns[used]) continue;
        columns.own_columns |= role.heading == Serial ? headings.columns[used] : mask_of(*headings.at(used));
    }
    if (const auto at = headings.at(Turnover)) columns.turnover = at;
    if (const auto at = headings.at(Premium)) columns.premium = at;
    columns.width = uint32_t(std::bit_width(headings.texts));
    columns.from_header = true;
    columns.heading_row = row;
    columns.heading_rows = rows;
    columns.first_trade_row = row + rows;
    return columns;
}

// Without headings only contract and direction of row 10 tell orders apart besides time and price,
// and an opening fill still merges with a closing one: the letters' rules.
void add_fixed_order_columns(TradeColumns& columns, const HeadingRow& headings) {
    for (Heading heading : {Contract, Side}) {
        const std::optional<char> at = headings.at(heading);
        if (!at || *at == columns.time || *at == columns.price) continue;
        bool listed = false;
        for (char column : columns.same_order) listed = listed || column == *at;
        if (!listed) columns.same_order.push_back(*at);
    }
}

TradeColumns fixed_columns(HeadingRows& rows) {
    TradeColumns columns;
    for (uint32_t r = 1; r <= kLastHeadingRow; ++r) {
        const HeadingRow& headings = rows.row(r);
        if (headings.holds_number) continue;  // an account summary line ("手续费 | 45.55")
        // Three headings make a heading row even where the letters would fit it (a broker's layout
        // without 成交时间 has 合约 in D): the letters serve only sheets without one.
        if (headings.heading_count() >= 3)
            throw Error(ErrorKind::Merge, "第 " + std::to_string(r) + " 行的表头（" + headings.listed() + "）缺少“" +
                                              headings.missing_roles() + "”，无法按表头确定各列");
        // One role alone is a label above the fills.
        if (headings.role_count() < 2) continue;
        for (size_t i = 0; i < kRoleCount; ++i) {
            const auto at = headings.role(i);
            if (at && *at != columns.*kRoles[i].member)
                throw Error(ErrorKind::Merge, "第 " + std::to_string(r) + " 行的表头“" + std::string(kRoles[i].name) + "”在 " +
                                                  upper_letter(*at) + " 列，而不是 " +
                                                  upper_letter(columns.*kRoles[i].member) + " 列；表头缺少“" +
                                                  headings.missing_roles() + "”，无法按表头确定各列");
        }
    }
    add_fixed_order_columns(columns, rows.row(kFixedHeadingRow));
    return columns;
}

bool is_ascii(char c) { return (unsigned char)c < 0x80; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

bool TradeColumns::opens(const CellValue& value) const {
    return from_header ? is_open_mark_or_word(value) : is_open_mark(value);
}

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
            heading += text.front();
            text.remove_prefix(1);
        }
    }
    // CTP statements print an English translation after the Chinese ("成交价 Price", "买/卖 B/S").
    // It starts at the first letter of the ASCII that ends the text: "平仓盈亏(逐笔)Realized P/L".
    size_t tail = heading.size();
    while (tail > 0 && is_ascii(heading[tail - 1])) --tail;
    while (tail > 0 && tail < heading.size() && !is_ascii_letter(heading[tail])) ++tail;
    if (tail > 0 && tail < heading.size()) heading.resize(tail);
    return heading;
}

bool is_fill_time(const CellValue& value) {
    if (value.kind == CellValue::Kind::Number) return value.number >= 0 && value.number < 1;
    if (value.kind != CellValue::Kind::Text) return false;
    const std::string_view text = trim_spaces(value.text);
    // h:mm or h:mm:ss, the hour of one or two digits.
    const size_t colon = text.find(':');
    if (colon != 1 && colon != 2) return false;
    auto two_digits = [&](size_t at, int below) {
        if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') return false;
        return (text[at] - '0') * 10 + (text[at + 1] - '0') < below;
    };
    int hour = 0;
    for (size_t i = 0; i < colon; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        hour = hour * 10 + (text[i] - '0');
    }
    if (hour > 23 || !two_digits(colon + 1, 60)) return false;
    if (text.size() == colon + 3) return true;
    return text.size() == colon + 6 && text[colon + 3] == ':' && two_digits(colon + 4, 60);
}

TradeColumns read_trade_columns(Sheet& sheet) {
    HeadingRows rows(sheet);
    std::optional<std::string> first_failure;  // a heading found above no fill
    auto try_heading = [&](const HeadingRow& headings, uint32_t r, uint32_t count) -> std::optional<TradeColumns> {
        const HeadingRow table = headings.table();
        if (!table.names_all_roles()) return std::nullopt;
        if (const std::optional<std::string> why = not_a_fill(sheet, table, r + count)) {
            if (!first_failure)
                first_failure = rows_named(r, count) + "的表头下面，第 " + std::to_string(r + count) + " 行不是成交：" + *why;
            return std::nullopt;
        }
        return columns_of(table, r, count);
    };
    for (uint32_t r = 1; r <= kLastHeadingRow; ++r) {
        const HeadingRow& one = rows.row(r);
        if (one.holds_number) continue;
        if (auto found = try_heading(one, r, 1)) return *found;
        if (r == kLastHeadingRow) continue;
        const HeadingRow& below = rows.row(r + 1);
        // A full heading row under a label line is that row alone, found next.
        if (below.holds_number || below.table().names_all_roles()) continue;
        if (auto found = try_heading(HeadingRow::combined(one, below), r, 2)) return *found;
    }
    if (first_failure) throw Error(ErrorKind::Merge, *first_failure + "，无法确定表头");
    return fixed_columns(rows);
}

std::string describe_columns(const TradeColumns& columns) {
    std::string text = "固定列 ";
    if (columns.from_header) {
        text = "表头第 ";
        text += std::to_string(columns.heading_row);
        if (columns.heading_rows == 2) {
            text += '-';
            text += std::to_string(columns.heading_row + 1);
        }
        text += " 行：";
    }
    for (size_t i = 0; i < kRoleCount; ++i) {
        if (i > 0) text += "、";
        if (columns.from_header) text += std::string(kRoles[i].name) + ' ';
        text += upper_letter(columns.*kRoles[i].member);
    }
    return text;
}

} // namespace merge
