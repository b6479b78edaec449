#pragma once
// The results of a workbook's formulas, computed together in the order of their inputs: a formula
// is computed once everything it reads is settled. Those in a circle, those reading a cell that
// cannot be known, and those past the work one computation may do, stay without a result.

#include "xls/calc/formula_eval.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace xls {

class FormulaResults final : public CellSource {
public:
    // The text of a shared string, read only when a formula reads its cell: many cells may share
    // one long string.
    using SharedText = std::function<std::u16string(uint32_t index)>;

    FormulaResults(size_t sheet_count, SharedText shared_text);

    // The cells of one sheet, in the order their records stand, then end_sheet. Where one cell
    // is given twice the last counts, as readers show it; a formula given over is not computed.
    void add_value(size_t sheet, uint32_t row, uint32_t col, CalcValue value);
    void add_shared_text(size_t sheet, uint32_t row, uint32_t col, uint32_t index);
    // The formula's number, counting from 0 in the order they are added; nullopt for a cell
    // outside the sheet.
    std::optional<size_t> add_formula(size_t sheet, uint32_t row, uint32_t col);
    void end_sheet(size_t sheet);

    size_t formula_count() const { return formulas_.size(); }
    // Whether the formula still counts for its cell and has no tokens yet.
    bool wants_tokens(size_t formula) const;
    // nullopt: the formula cannot be computed.
    void set_tokens(size_t formula, std::optional<CompiledFormula> compiled);

    void compute();
    // nullptr when the formula was not computed.
    const CalcValue* result(size_t formula) const;

    std::optional<CalcValue> value(size_t sheet, uint32_t row, uint32_t col) const override;
    bool for_each_value(const CellArea& area,
                        const std::function<void(uint32_t, uint32_t, const CalcValue&)>& fn) const override;
    bool spend(uint64_t work) const override;

private:
    struct Formula {
        std::optional<CompiledFormula> compiled;
        enum class State : uint8_t { Pending, Done, Unknown } state = State::Pending;
        CalcValue result;
    };
    // A cell in 24 bytes: a statement's million cells are nearly all numbers and shared strings.
    struct Cell {
        double number = 0;  // kNumber
        uint32_t key = 0;   // row << 8 | column
        int32_t ref = 0;    // a formula's number; kNumber; kOther; below kShared, a shared string
        uint32_t other = 0; // kOther: index into others_
    };
    static constexpr int32_t kNumber = -1, kOther = -2, kShared = -3;
    struct Sheet {
        std::vector<Cell> cells;  // as given, then after end_sheet by key, one per cell
        std::vector<uint32_t> formula_keys;  // sorted, the formula cells alone
        std::vector<uint32_t> formula_index;
    };

    std::optional<CalcValue> known(const Cell& c) const;
    size_t link_formulas(std::vector<std::vector<uint32_t>>& dependents, std::vector<uint32_t>& waiting) const;

    SharedText shared_text_;
    std::vector<Sheet> sheets_;
    std::vector<Formula> formulas_;
    std::vector<CalcValue> others_;  // texts of their own, truth values, errors
    mutable uint64_t budget_;
};

} // namespace xls
