#include "merge/trade_columns.h"

#include "merge/cell_rules.h"

#include "merge/error.h"

#include <array>
#include <optional>
#include <string_view>

namespace merge {
namespace {

constexpr uint32_t kHeaderRow = 10;
constexpr char kLastHeaderColumn = 'z';

struct Role {
    std::string_view heading;
    char TradeColumns::*column;
};

// The six columns the merge works with, in the order a misplaced one is reported.
constexpr std::array<Role, 6> kRoles = {{
    {"成交时间", &TradeColumns::time},
    {"成交价", &TradeColumns::price},
    {"手数", &TradeColumns::lots},
    {"开/平", &TradeColumns::open_close},
    {"手续费", &TradeColumns::fee},
    {"平仓盈亏", &TradeColumns::profit},
}};

constexpr std::array<std::string_view, 4> kHiddenHeadings = {"成交序号", "投机/套保", "成交额", "实际成交日期"};
constexpr std::array<std::string_view, 2> kSameOrderHeadings = {"合约", "买/卖"};

struct Headings {
    std::array<std::string, kLastHeaderColumn - 'a' + 1> text;

    std::optional<char> find(std::string_view heading) const {
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == heading) return char('a' + i);
        return std::nullopt;
    }
};

Headings read_headings(Sheet& sheet) {
    Headings headings;
    for (char column = 'a'; column <= kLastHeaderColumn; ++column) {
        const CellValue value = sheet.read(CellAddress{kHeaderRow - 1, uint32_t(column - 'a')});
        if (value.kind != CellValue::Kind::Text) continue;
        std::string heading(trim_spaces(value.text));
        if (heading == "投/保") heading = "投机/套保";
        headings.text[size_t(column - 'a')] = std::move(heading);
    }
    return headings;
}

} // namespace

TradeColumns read_trade_columns(Sheet& sheet) {
    const Headings headings = read_headings(sheet);
    TradeColumns columns;
    std::string missing;
    for (const Role& role : kRoles)
        if (!headings.find(role.heading)) missing += (missing.empty() ? "" : "、") + std::string(role.heading);

    if (missing.empty()) {
        for (const Role& role : kRoles) columns.*role.column = *headings.find(role.heading);
        columns.hidden.clear();
        for (std::string_view heading : kHiddenHeadings)
            if (const auto at = headings.find(heading)) columns.hidden.push_back(*at);
        columns.from_header = true;
    } else {
        for (const Role& role : kRoles) {
            const auto at = headings.find(role.heading);
            if (at && *at != columns.*role.column)
                throw Error(ErrorKind::Merge, "第 10 行的表头“" + std::string(role.heading) + "”在 " +
                                                  upper_letter(*at) + " 列，而不是 " + upper_letter(columns.*role.column) +
                                                  " 列；表头缺少“" + missing + "”，无法按表头确定各列");
        }
    }
    for (std::string_view heading : kSameOrderHeadings)
        if (const auto at = headings.find(heading); at && *at != columns.time && *at != columns.price)
            columns.same_order.push_back(*at);
    return columns;
}

std::string describe_columns(const TradeColumns& columns) {
    std::string text = columns.from_header ? "表头列：" : "固定列 ";
    for (size_t i = 0; i < kRoles.size(); ++i) {
        if (i > 0) text += "、";
        if (columns.from_header) text += std::string(kRoles[i].heading) + ' ';
        text += upper_letter(columns.*kRoles[i].column);
    }
    return text;
}

} // namespace merge
