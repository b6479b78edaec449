#pragma once
// The results of a workbook's formulas, computed together in the order of their inputs: a formula
// is computed once everything it reads is settled. Those in a circle, those reading a cell that
// cannot be known, and those past the work one computation may do, stay without a result.

#include "xls/base/cell_value.h"
#include "xls/calc/formula_eval.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace xls {

// A sheet's cells run to a million, nearly all of them read by no formula: only the cells formulas
// read are held, so every formula comes first, then the values, each cell once.
class FormulaResults final : public CellSource {
public:
    // The text of a shared string, read only when a formula reads its cell: many cells may share
    // one long string.
    using SharedText = std::function<std::u16string(uint32_t index)>;

    FormulaResults(size_t sheet_count, SharedText shared_text);

    // The formula's number, counting from 0 in the order they are added; nullopt for a cell
    // outside the sheet, or once values have come.
    std::optional<size_t> add_formula(size_t sheet, uint32_t row, uint32_t col);
    // nullopt: the formula cannot be computed, for `why`. Tokens that come after the first value are
    // not taken: the cells they read may have been dropped already.
    void set_tokens(size_t formula, std::optional<CompiledFormula> compiled, std::string_view why = not_computed::kTokens);
    // The same from the formula's tokens, compiled at its cell with `context` (one for all the
    // formulas): tokens that read from their cell as recent ones read from theirs (a column of
    // H{r}*G{r}) take that copy without compiling again.
    void compile_tokens(size_t formula, std::span<const uint8_t> rgce, bool shared, const FormulaContext& context);
    size_t formula_count() const { return formulas_.size(); }
    FormulaAddress address(size_t formula) const {
        const Formula& f = formulas_[formula];
        return {f.sheet, f.key >> 8, f.key & 0xFF};
    }
    // Room for what is to come, told ahead: growing a large table by doubling touches every page
    // twice over. `cells`: the values of the sheet and its formulas.
    void reserve_formulas(size_t formulas) { formulas_.reserve(formulas); }
    void reserve_cells(size_t sheet, size_t cells) {
        if (sheet < sheets_.size()) sheets_[sheet].cells.reserve(cells);
    }
    // Formulas that compile to the same tree share one copy.
    size_t compiled_count() const { return compiled_.size(); }

    // Whether a formula reads the cell (or any cell of the column); the values of others are
    // dropped when given, so a caller need not build them. Fastest in row order within each sheet.
    bool reads_column(size_t sheet, uint32_t col) const {
        if (!indexed_) index_reads();
        return sheet < sheets_.size() && col < kMaxColumns && !sheets_[sheet].read_rows.empty() && !sheets_[sheet].read_rows[col].empty();
    }
    bool reads(size_t sheet, uint32_t row, uint32_t col) const {
        // Most columns: no formula reads them.
        return row < kMaxRows && reads_column(sheet, col) && reads_rows(sheet, row, col);
    }
    // A cell given twice is the caller's fault: the formula counts over a value, and of two values
    // or two formulas the one given last.
    void add_value(size_t sheet, uint32_t row, uint32_t col, CalcValue value);
    void add_number(size_t sheet, uint32_t row, uint32_t col, double number);
    void add_shared_text(size_t sheet, uint32_t row, uint32_t col, uint32_t index);

    // The rows of the sheet that are hidden, numbered as formulas read them; `all`: every row
    // may be (the sheet hides the rows it says nothing of).
    void set_hidden_rows(size_t sheet, std::vector<uint32_t> rows, bool all);
    // Whether the sheet filters its rows (FILTERMODE); until told, it may.
    void set_filters_rows(size_t sheet, bool filters);

    void compute();
    // nullopt when the formula was not computed.
    std::optional<CalcValue> result(size_t formula) const;
    // Why it was not (not_computed, or the name of the function that stopped it); empty when it was.
    std::string_view why_not(size_t formula) const;

    std::optional<CalcValue> value(size_t sheet, uint32_t row, uint32_t col) const override;
    bool value_into(size_t sheet, uint32_t row, uint32_t col, CalcValue& out) const override;
    bool number_at(size_t sheet, uint32_t row, uint32_t col, double& out) const override;
    bool for_each_value(const CellArea& area,
                        const std::function<void(uint32_t, uint32_t, const CalcValue&)>& fn) const override;
    bool take_numbers(const CellArea& area, NumbersTaken& into) const override;
    bool spend(uint64_t work) const override;
    bool any_row_hidden(size_t sheet, uint32_t first_row, uint32_t last_row) const override;
    bool hides_rows_by_hand(size_t sheet) const override;
    std::optional<bool> subtotal_at(size_t sheet, uint32_t row, uint32_t col) const override;

private:
    static constexpr uint32_t kNotCompiled = UINT32_MAX;
    // A formula in 24 bytes: its result is a number in place, or an index into texts_.
    struct Formula {
        double number = 0;  // a number; a truth value as 0 or 1; an error's code; a text's index
        uint32_t compiled = kNotCompiled;  // into compiled_
        uint32_t sheet = 0;
        uint32_t key = 0;  // row << 8 | column
        enum class State : uint8_t { Pending, Done, Unknown } state = State::Pending;
        CalcValue::Kind kind = CalcValue::Kind::Empty;
        uint16_t why = 0;  // Unknown: into reasons_
    };
    // A cell in 16 bytes: a statement's cells are nearly all numbers and shared strings.
    struct Cell {
        double number = 0;  // kNumber; kOther: the index into others_
        uint32_t key = 0;
        int32_t ref = 0;  // a formula's number; kNumber; kOther; below kShared, a shared string
    };
    static constexpr int32_t kNumber = -1, kOther = -2, kShared = -3;
    struct Rows {
        uint32_t first = 0, last = 0;
    };
    struct Sheet {
        std::vector<Cell> cells;  // the values read as given; after compute() with the formulas, by key
        std::vector<uint32_t> formula_keys;  // the formula cells alone, by column and row (column << 16 | row)
        std::vector<uint32_t> formula_index;
        std::vector<std::vector<Rows>> read_rows;  // by column: the rows formulas read, merged; empty when none
        std::vector<uint32_t> cursor;              // by column: where the last look-up stood in read_rows
        size_t value_cursor = 0;                   // in cells, where value() last looked
        std::vector<uint32_t> column_order;        // cells by column and row, for walks down one column
        std::vector<uint32_t> hidden_rows;         // in order
        bool hides_all_rows = false;
        bool filters_rows = true;
    };

    void index_reads() const;
    std::span<const uint32_t> column_cells(const CellArea& area) const;
    const Cell* find_cell(size_t sheet, uint32_t row, uint32_t col) const;  // nullptr: none there
    bool reads_rows(size_t sheet, uint32_t row, uint32_t col) const;
    void sort_cells(size_t sheet, std::vector<Cell> formula_cells);
    bool known_into(const Cell& c, CalcValue& v) const;
    CalcValue result_of(const Formula& f) const;
    size_t link_formulas(std::vector<uint32_t>& inputs, std::vector<uint32_t>& waiting) const;

    SharedText shared_text_;
    mutable std::unordered_map<uint32_t, std::u16string> shared_texts_;  // the shared strings read, by index
    mutable std::vector<Sheet> sheets_;  // the index of reads is built at the first look-up
    std::vector<Formula> formulas_;
    std::vector<CompiledFormula> compiled_;
    std::unordered_multimap<size_t, uint32_t> compiled_by_hash_;  // until the values come
    // The compiled copy of recent tokens by their site key, a few slots by the key's hash.
    struct RecentTokens {
        std::vector<uint8_t> key;
        uint32_t compiled = kNotCompiled;
        uint16_t why = 0;  // where they do not compile
        bool filled = false;
    };
    static constexpr size_t kRecentSlots = 64;
    std::vector<RecentTokens> recent_;
    RecentTokens last_;                // of the formula before
    std::vector<uint32_t> last_fields_;  // where its coordinates stand
    std::vector<uint8_t> key_;  // scratch
    std::vector<CalcValue> others_;       // values given: texts of their own, truth values, errors
    std::vector<std::u16string> texts_;   // text results
    // Why formulas are not computed, each text once; reason 0 is none.
    std::vector<std::string> reasons_ = {std::string()};
    std::unordered_map<std::string, uint16_t> reason_ids_;
    uint16_t reason(std::string_view why);
    void give_up(Formula& f, std::string_view why) {
        f.state = Formula::State::Unknown;
        f.why = reason(why);
    }
    mutable bool read_unknown_ = false;  // a formula's evaluation read a formula not computed
    mutable bool read_damage_ = false;   // or a number no writer stores
    mutable bool indexed_ = false;
    bool computed_ = false;
    mutable uint64_t budget_;
};

} // namespace xls
