#pragma once
// The workbook model: open an .xls (BIFF8) workbook, read and edit its worksheets, save it.
// Everything no edit touched is written back byte for byte; what depends on positions and counts
// (BOUNDSHEET8 offsets, INDEX/DBCELL, SST/EXTSST, DIMENSIONS) is derived again on save.

#include "xls/base/byte_writer.h"
#include "xls/base/cell_value.h"
#include "xls/base/sheet_info.h"
#include "xls/base/worksheet.h"
#include "xls/book/formula_cache_report.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xls {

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
    // structure that cannot be written consistently. Not const: the sheets formulas read are
    // parsed for their results, and the report of the save is kept.
    Bytes to_bytes();
    // Through a temporary file and a rename; the opened file is never written unless it is `path`.
    void save(const std::filesystem::path& path);
    // What the last save did with the formulas' cached results (nothing before the first save, or
    // after one that changed no sheet: the file's bytes go out as they were).
    const FormulaCacheReport& last_save_caches() const;
    // The same as a save after an edit would find it, computed without saving: for `xlstool check`.
    FormulaCacheReport check_formula_caches();

    // For tools and tests that look inside the file: the Workbook stream as read (records to list,
    // parse or compare), and what the structure check finds wrong in it.
    std::span<const uint8_t> stream_bytes() const;
    std::vector<std::string> structure_problems() const;

    struct Impl;  // the facade's own: nothing outside it reaches the layers below through a workbook

private:
    explicit Workbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace xls
