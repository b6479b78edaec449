#pragma once
// The workbook model: open an .xls (BIFF8) workbook, read and edit its worksheets, save it.
// Everything no edit touched is written back byte for byte; what depends on positions and counts
// (BOUNDSHEET8 offsets, INDEX/DBCELL, SST/EXTSST, DIMENSIONS) is derived again on save.

#include "xls/byte_writer.h"
#include "xls/cell_value.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xls {

enum class SheetKind : uint8_t { Worksheet, Chart, Macro, Dialog, VisualBasic, Other };

struct SheetInfo {
    std::string name;     // UTF-8
    SheetKind kind = SheetKind::Worksheet;
    uint8_t visibility = 0;  // 0 visible, 1 hidden, 2 very hidden
};

class Worksheet;

class Workbook {
public:
    // Throws Error naming the file and the cause (kinds NotWorkbook, OldFormat, Encrypted, Damaged, Io).
    static Workbook open(const std::filesystem::path& path);
    // The same from bytes in memory; `name` stands for the file in messages.
    static Workbook from_bytes(std::span<const uint8_t> file_bytes, std::string_view name);

    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;
    ~Workbook();

    const std::vector<SheetInfo>& sheets() const;

    // A worksheet by exact name (UTF-8, no folding); nullptr when there is none.
    Worksheet* find_worksheet(std::string_view name);
    // By position among all sheets; nullptr when that sheet is not a worksheet.
    Worksheet* worksheet_at(size_t index);

    // The whole compound file, with every change. Throws Error(Unsupported) when an edit left a
    // structure that cannot be written consistently.
    Bytes to_bytes() const;
    // Through a temporary file and a rename; the opened file is never written unless it is `path`.
    void save(const std::filesystem::path& path) const;

    struct Impl;
    // For the engine's own parts (its tools and tests), which know Impl.
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    explicit Workbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One worksheet of a Workbook; lives as long as the workbook. Rows and columns count from 0.
// Arguments out of range (row >= kMaxRows, column >= kMaxColumns) throw Error(InvalidArgument).
class Worksheet {
public:
    virtual ~Worksheet() = default;

    virtual const std::string& name() const = 0;

    virtual CellValue cell(uint32_t row, uint32_t column) const = 0;
    // The last row holding any cell record (a formatted blank included); nullopt for no cells.
    virtual std::optional<uint32_t> last_used_row() const = 0;
    // Every cell record in row and column order, blanks included (as Empty).
    virtual void for_each_cell(const std::function<void(uint32_t row, uint32_t column, const CellValue&)>& fn) const = 0;

    // The cell keeps its format; a formula there becomes the constant.
    virtual void set_number(uint32_t row, uint32_t column, double value) = 0;
    virtual void set_text(uint32_t row, uint32_t column, std::string_view utf8) = 0;

    virtual void hide_column(uint32_t column) = 0;
    virtual bool column_hidden(uint32_t column) const = 0;

    // Removes the row; everything below moves up one row. Throws Error(Unsupported) when the sheet
    // holds a row-anchored structure that could not be kept consistent (the workbook is unchanged).
    virtual void delete_row(uint32_t row) = 0;
};

} // namespace xls
