/*
 * Puts the counts of a FormulaCacheReport into one line of Chinese text: formulas right already,
 * renewed and kept, then in brackets the reasons for keeping, with a count each.
 */
#include "xls/book/formula_cache_report.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace xls {

std::string describe_formula_caches(const FormulaCacheReport& r) {
    if (r.right_already + r.renewed + r.kept_total() == 0) return {};
    using Kept = FormulaCacheReport::Kept;
    // The order here is the order in the text; a Kept value left out would count in the total
    // without being explained.
    static constexpr std::pair<Kept, const char*> kWhy[] = {
        {Kept::NotComputed, "无法计算"},
        {Kept::TextTooLong, "文本结果过长"},
        {Kept::SheetUnreadable, "所在工作表无法读取"},
        {Kept::ComputationFailed, "计算中止"},
        {Kept::PositionsCannotFollow, "行块位置无法跟随"},
    };
    // The commonest first, each by its count.
    std::vector<std::pair<std::string, size_t>> by(r.not_computed_by.begin(), r.not_computed_by.end());
    // The map hands the names over sorted, and the stable sort leaves ties that way: INDIRECT 2,
    // NOW 2, TODAY 5 becomes TODAY, INDIRECT, NOW.
    std::stable_sort(by.begin(), by.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string why;
    for (const auto& [kept, text] : kWhy) {
        if (r.kept_of(kept) == 0) continue;
        why += (why.empty() ? "" : "，") + std::string(text) + " " + std::to_string(r.kept_of(kept)) + " 个";
        if (kept == Kept::ComputationFailed && !r.failure.empty()) why += "：" + r.failure;
        if (kept == Kept::NotComputed && !by.empty()) {
            why += "：";
            for (size_t i = 0; i < by.size(); ++i) why += (i ? "、" : "") + by[i].first + " " + std::to_string(by[i].second);
        }
    }
    return "公式缓存值：" + std::to_string(r.right_already) + " 个无误，" + std::to_string(r.renewed) + " 个保存时换新值，" +
           std::to_string(r.kept_total()) + " 个保留原缓存值" + (why.empty() ? "" : "（" + why + "）");
}

}  // namespace xls
