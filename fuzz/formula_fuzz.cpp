// Any bytes as a formula's tokens, compiled at a cell and computed over a few cells of every kind,
// on two sheets: a result or none, never a crash, a hang or an allocation past the work allowed.
// The first byte chooses the cell the formula stands in.

#include "xls/calc/formula_eval.h"

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

class Cells final : public xls::CellSource {
public:
    Cells() {
        using xls::CalcValue;
        const CalcValue kinds[] = {CalcValue::of_number(3),       CalcValue::of_text(u"rb2405"), CalcValue::of_text(u"开"),
                                   CalcValue::of_bool(true),      CalcValue::of_error(xls::calc_error::NA),
                                   CalcValue::of_text(u""),       CalcValue::of_number(-0.5),   CalcValue::of_text(u"2024-03-15")};
        // Rows 0, 2, 21 and 23 land on sheet 1 and eight others on sheet 0. Each sheet holds all
        // eight kinds, with blank rows between.
        for (uint32_t r = 0; r < 12; ++r)
            for (uint32_t c = 0; c < 4; ++c) cells[{r % 3 == 0 ? 1 : 0, r * 7 % 40, c}] = kinds[(r + c) % 8];
        // The last cell of the .xls grid, so that references reaching the far corner find a value.
        cells[{0, 65535, 255}] = CalcValue::of_number(1);
    }
    // No value means the budget ran out; a blank cell is an empty value instead.
    std::optional<xls::CalcValue> value(size_t sheet, uint32_t row, uint32_t col) const override {
        if (!spend(1)) return std::nullopt;
        auto it = cells.find({sheet, row, col});
        return it == cells.end() ? xls::CalcValue::empty() : it->second;
    }
    // Walks the stored cells, row by row within a sheet, so a whole-sheet area costs no more than
    // its filled cells. False means the budget stopped the walk early.
    bool for_each_value(const xls::CellArea& a,
                        const std::function<void(uint32_t, uint32_t, const xls::CalcValue&)>& fn) const override {
        for (const auto& [at, v] : cells) {
            auto [sheet, row, col] = at;
            if (sheet != a.sheet || row < a.first_row || row > a.last_row || col < a.first_col || col > a.last_col) continue;
            if (!spend(1)) return false;
            fn(row, col, v);
        }
        return true;
    }
    // A refusal empties the budget, so every later request fails too. Work equal to what is left
    // is also refused: with 1 left, `spend(1)` fails.
    bool spend(uint64_t work) const override {
        if (work >= budget) return budget = 0, false;
        budget -= work;
        return true;
    }

    std::map<std::tuple<size_t, uint32_t, uint32_t>, xls::CalcValue> cells;
    mutable uint64_t budget = 5'000'000;
};

const std::u16string kNames[] = {u"_xlfn.COUNTIFS", u"_xlfn.SUMIFS", u"_xlfn.AVERAGEIF", u"_xlfn.AVERAGEIFS",
                                 u"_xlfn.IFERROR", u"_xlfn.STDEV.S", u"EOMONTH"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Byte 0 gives the first cell, 1 gives row 257, column 1, and 255 gives row 65535, column 255,
    // the opposite corner.
    const xls::FormulaAddress site{0, uint32_t(data[0]) * 257 % 65536, uint32_t(data[0]) % 256};
    xls::FormulaContext context;
    context.sheet_of_xti = [](uint16_t ixti) -> std::optional<size_t> {
        if (ixti < 2) return ixti;
        return std::nullopt;
    };
    // Indices count from 1: 1 is the first name, 7 the last, and 0 or 8 finds none.
    context.external_name = [](uint16_t, uint16_t index) -> std::optional<std::u16string> {
        if (index == 0 || index > std::size(kNames)) return std::nullopt;
        return kNames[index - 1];
    };
    // The top bit also sets the row, so the 1904 dates go with rows from 32896 down.
    context.date_1904 = data[0] & 0x80;
    std::string refused;
    const std::span<const uint8_t> rgce(data + 1, size - 1);
    // The same bytes are tried as an ordinary and as a shared formula; a refused compilation is an
    // acceptable outcome.
    for (bool shared : {false, true}) {
        auto f = xls::CompiledFormula::compile(rgce, site, shared, context, &refused);
        if (!f) continue;
        // Built anew for each pass, so that the second starts with a full budget.
        Cells cells;
        std::string_view stopped;
        (void)f->evaluate(cells, site, &stopped);
        (void)f->references(site);
    }
    return 0;
}
