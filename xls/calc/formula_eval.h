#pragma once
// The result of a cell formula computed from its tokens, for formulas made only of what this
// engine can compute: constants, references and ranges on this or another sheet of the workbook,
// the arithmetic, text and comparison operators, and the functions of the table in
// calc_functions.cpp, with errors as Excel gives them.

#include "xls/base/cell_value.h"
#include "xls/calc/calc_value.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xls {

struct CellArea {
    size_t sheet = 0;
    uint32_t first_row = 0, last_row = 0, first_col = 0, last_col = 0;

    bool single_cell() const { return first_row == last_row && first_col == last_col; }
    // The same cells with each pair of coordinates in order.
    CellArea ordered() const {
        CellArea a = *this;
        if (a.first_row > a.last_row) std::swap(a.first_row, a.last_row);
        if (a.first_col > a.last_col) std::swap(a.first_col, a.last_col);
        return a;
    }
    bool operator==(const CellArea&) const = default;
};

// What SUM, AVERAGE, MIN, MAX and SUMIF take from their arguments: the numbers, and the first error.
struct NumbersTaken {
    double total = 0;  // left to right in plain doubles, as Excel sums: its cached totals come out bit for bit
    double low = std::numeric_limits<double>::infinity(), high = -std::numeric_limits<double>::infinity();
    size_t count = 0;
    std::optional<CalcValue> error;
    void take(double v) {
        total += v;
        low = std::min(low, v);
        high = std::max(high, v);
        ++count;
    }
    // A cell of a range: text and truth values there are left out.
    void take_cell(const CalcValue& v) {
        if (error) return;
        if (v.is(CalcValue::Kind::Error)) error = v;
        else if (v.is(CalcValue::Kind::Number)) take(v.number);
    }
};

// Where a formula reads its inputs.
class CellSource {
public:
    virtual ~CellSource() = default;
    // Empty for a cell without a value; nullopt when its value cannot be known.
    virtual std::optional<CalcValue> value(size_t sheet, uint32_t row, uint32_t col) const = 0;
    // The same into `out`, which a formula reading cell after cell keeps; false when it cannot be known.
    virtual bool value_into(size_t sheet, uint32_t row, uint32_t col, CalcValue& out) const {
        std::optional<CalcValue> v = value(sheet, row, col);
        if (!v) return false;
        out = std::move(*v);
        return true;
    }
    // The cell's number when it holds one (a formula's included); false for anything else, or
    // when it cannot be known, without taking from the work allowed: value_into reads it then.
    virtual bool number_at(size_t sheet, uint32_t row, uint32_t col, double& out) const {
        (void)sheet;
        (void)row;
        (void)col;
        (void)out;
        return false;
    }
    // fn(row, col, value) for every cell of `area` that holds a value, in row order; false when
    // one of them cannot be known or the work allowed for the whole computation is used up.
    virtual bool for_each_value(const CellArea& area,
                                const std::function<void(uint32_t row, uint32_t col, const CalcValue&)>& fn) const = 0;
    // take_cell for every cell for_each_value gives, with its result; a source may do it faster.
    virtual bool take_numbers(const CellArea& area, NumbersTaken& into) const {
        return for_each_value(area, [&into](uint32_t, uint32_t, const CalcValue& v) { into.take_cell(v); });
    }
    // Takes `work` (in cell reads) from what the whole computation may do; false when it is used up.
    virtual bool spend(uint64_t work) const {
        (void)work;
        return true;
    }
    // Whether a row from `first_row` to `last_row` may be hidden (filtered or by hand, which
    // SUBTOTAL tells apart): true where it cannot be said.
    virtual bool any_row_hidden(size_t sheet, uint32_t first_row, uint32_t last_row) const {
        (void)sheet;
        (void)first_row;
        (void)last_row;
        return true;
    }
    // Whether the sheet's hidden rows are all hidden by hand, none by a filter, and row_hidden
    // tells each: false where it cannot be said.
    virtual bool hides_rows_by_hand(size_t sheet) const {
        (void)sheet;
        return false;
    }
    // Whether the row is hidden; asked only where hides_rows_by_hand.
    virtual bool row_hidden(size_t sheet, uint32_t row) const { return any_row_hidden(sheet, row, row); }
    // Whether the cell holds a formula that is a call of SUBTOTAL, which SUBTOTAL leaves out:
    // nullopt where it cannot be said (SUBTOTAL inside a formula, a formula not read).
    virtual std::optional<bool> subtotal_at(size_t sheet, uint32_t row, uint32_t col) const {
        (void)sheet;
        (void)row;
        (void)col;
        return std::nullopt;
    }
};

// What the tokens leave to the workbook: the sheet that a 3D reference's EXTERNSHEET entry names
// alone in this workbook, and the text of defined and external names (for functions that BIFF8
// stores as calls of a name, such as _xlfn.IFERROR).
struct FormulaContext {
    std::function<std::optional<size_t>(uint16_t ixti)> sheet_of_xti;
    std::function<std::optional<std::u16string>(uint16_t index)> defined_name;
    std::function<std::optional<std::u16string>(uint16_t ixti, uint16_t index)> external_name;
    bool date_1904 = false;  // how dates written as text count
};

// Why a formula is not computed, for the count of those that keep their cache. Besides these, the
// name of the function that stops it: one not computed (TODAY, INDIRECT), or one whose answer here
// would hang on the locale or on how Excel searches.
namespace not_computed {
constexpr std::string_view kName = "名称";                // a defined or external name's value
constexpr std::string_view kFunction = "未知函数";        // a number no function of Excel's has
constexpr std::string_view kTokens = "数组或其他记号";    // array constants, tables, tokens cut short
constexpr std::string_view kDepth = "嵌套过深";
constexpr std::string_view kKeptInput = "读取保留原缓存值的公式";  // reads a formula that keeps its own
constexpr std::string_view kCircle = "循环引用";
constexpr std::string_view kWork = "超出计算量上限";
constexpr std::string_view kCellTwice = "单元格重复";    // a formula stored over by another record of its cell
constexpr std::string_view kDamage = "读取损坏的数字";      // NaN or an infinity in a cell record
constexpr std::string_view kLocale = "随区域设置而定";    // text read as a number or compared as the locale has it
}

// The cell a formula stands in. Not FormulaSite: the row shift has its own, and one name for two
// types breaks the one-definition rule across the layers.
struct FormulaAddress {
    size_t sheet = 0;
    uint32_t row = 0, col = 0;
};

// A formula's tree with its references counted from the cell it stands in (rows modulo 65,536,
// columns modulo 256), so one copy serves every cell whose formula compiles to the same thing, as
// a column of H{r}*G{r} does. Placed at the cell it was compiled for, every reference is exactly
// what the tokens say, absolute or relative.
class CompiledFormula {
public:
    // nullopt when the tokens hold anything outside what can be computed, are malformed, or nest
    // deeper than Excel allows. `shared`: the tokens of a SHRFMLA, whose relative references count
    // from `site`.
    // `refused`: why not, where it is given.
    static std::optional<CompiledFormula> compile(std::span<const uint8_t> rgce, const FormulaAddress& site, bool shared,
                                                  const FormulaContext& context, std::string* refused = nullptr);
    // Bytes that two token streams share exactly when they compile, each at its own site, to the
    // same tree: the references' coordinates counted from the site as compile() counts them. False,
    // `key` unspecified, for tokens whose tree the site shapes otherwise (SUMIF sizes its sum range
    // from its range as ordered before placing) or that do not read as tokens.
    // `fields`: where the coordinates stand, row and column by turns, for site_key_like().
    static bool site_key(std::span<const uint8_t> rgce, const FormulaAddress& site, bool shared, std::vector<uint8_t>& key,
                         std::vector<uint32_t>& fields);
    // The key of tokens counted at the fields another stream's site_key() gave, without reading the
    // tokens: it is their key where it comes out the same as that stream's (then all their other
    // bytes are that stream's, so are their tokens).
    static void site_key_like(std::span<const uint8_t> rgce, const FormulaAddress& site, bool shared,
                              const std::vector<uint32_t>& fields, std::vector<uint8_t>& key);

    // Every cell range the formula reads at `site`, whichever branch it takes.
    std::vector<CellArea> references(const FormulaAddress& site) const;
    // The same counted from the formula's cell, for place().
    const std::vector<CellArea>& relative_references() const { return references_; }
    static CellArea place(const CellArea& relative, const FormulaAddress& site) {
        CellArea a = relative;
        a.first_row = (site.row + a.first_row) & (kMaxRows - 1);
        a.last_row = (site.row + a.last_row) & (kMaxRows - 1);
        a.first_col = (site.col + a.first_col) & (kMaxColumns - 1);
        a.last_col = (site.col + a.last_col) & (kMaxColumns - 1);
        return a.ordered();
    }

    // nullopt when an input cannot be known; `stopped_in` then names the function that stopped
    // (the innermost), where it is given and one did.
    std::optional<CalcValue> evaluate(const CellSource& cells, const FormulaAddress& site,
                                      std::string_view* stopped_in = nullptr) const;

    // Whether the formula calls SUBTOTAL: not at all, as the whole formula, or inside it.
    enum class SubtotalCall : uint8_t { None, Whole, Inside };
    SubtotalCall subtotal_call() const;

    // Equal formulas compute the same at the same cell.
    bool operator==(const CompiledFormula& other) const;
    size_t hash() const;

    enum class NodeKind : uint8_t { Constant, Area, Missing, Name, Unary, Binary, Function };
    struct Node {
        NodeKind kind = NodeKind::Constant;
        uint8_t op = 0;          // Unary, Binary: the operator token
        uint16_t function = 0;   // Function: its number in the table of functions
        uint32_t first_arg = 0;  // into args_
        uint32_t arg_count = 0;
        uint32_t value = 0;  // Constant: into constants_; Name: into the compilation's names
        CellArea area;       // Area: counted from the formula's cell

        bool operator==(const Node&) const = default;
    };

    struct Evaluator;  // formula_call.h: for the evaluations of the functions

private:
    bool date_1904_ = false;
    std::vector<Node> nodes_;  // small: one for each operand and operator of every formula
    std::vector<CalcValue> constants_;
    std::vector<uint32_t> args_;
    std::vector<CellArea> references_;  // counted from the formula's cell
    uint32_t root_ = 0;
};

} // namespace xls
