#pragma once
// What became of the cached results of a workbook's formulas in a save: how many were right
// already, how many got new values, and how many kept their old cache, by why. A reader that does
// not calculate (xlrd, preview panes) shows those old values, so none is left without a count.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace xls {

struct FormulaCacheReport {
    enum class Kept : uint8_t {
        NotComputed,         // a function not supported, a circle, a cell that cannot be known, the work bound
        TextTooLong,         // a text result longer than a cell holds
        SheetUnreadable,     // its sheet could not be read
        ComputationFailed,   // the computation stopped: damage found on the way, or memory
        PositionsCannotFollow,  // a copied sheet whose new STRING records the row blocks could not take
    };
    static constexpr size_t kKeptReasons = 5;

    size_t right_already = 0;
    size_t renewed = 0;
    std::array<size_t, kKeptReasons> kept{};
    std::string failure;  // why the computation stopped, when it did
    // Those NotComputed by the function that stops them (TODAY, INDIRECT, ...) or by what else does
    // (循环引用, 读取保留原缓存值的公式, ...).
    std::map<std::string, size_t> not_computed_by;

    void keep(Kept why, size_t formulas = 1) { kept[size_t(why)] += formulas; }
    size_t kept_of(Kept why) const { return kept[size_t(why)]; }
    size_t kept_total() const {
        size_t n = 0;
        for (size_t k : kept) n += k;
        return n;
    }
};

// One line for people: "公式缓存值：3 个无误，120 个保存时换新值，12 个保留原缓存值（无法计算 12 个：
// TODAY 6、INDIRECT 6）"; empty for a workbook without formulas.
std::string describe_formula_caches(const FormulaCacheReport& report);

}  // namespace xls
