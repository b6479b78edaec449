#pragma once
// The one error type of the merge and of the window and command line above it. A failure of the
// engine arrives as kind Workbook with the engine's own kind kept beside it.

#include "xls/base/error.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace merge {

enum class ErrorKind {
    Workbook,        // the engine refused: the file, its structure or an edit (engine_kind says which)
    NotFound,        // a sheet that does not exist
    Merge,           // the merge cannot go on (misplaced headings, a sum that cannot be formed)
    InvalidArgument, // a caller's path, address or value
    Io,              // the desktop folder cannot be found, or an unforeseen failure of the system
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    explicit Error(const xls::Error& engine)
        : std::runtime_error(engine.what()), kind_(ErrorKind::Workbook), engine_kind_(engine.kind()) {}
    // The same failure told with more of where it happened.
    Error(const Error& cause, const std::string& message)
        : std::runtime_error(message), kind_(cause.kind_), engine_kind_(cause.engine_kind_) {}

    ErrorKind kind() const noexcept { return kind_; }
    // Set exactly when kind() is Workbook.
    std::optional<xls::ErrorKind> engine_kind() const noexcept { return engine_kind_; }

private:
    ErrorKind kind_;
    std::optional<xls::ErrorKind> engine_kind_;
};

// A refused deletion of row `row_number` (as the input numbers it), naming the row once: the
// engine's refusal names its sheet and the row itself, which the merge's message names already.
inline Error deletion_refused(const Error& cause, uint32_t row_number) {
    const std::string row = "第 " + std::to_string(row_number) + " 行";
    std::string_view why = cause.what();
    if (const size_t named = why.find("”不能删除" + row + "："); why.starts_with("工作表“") && named != why.npos)
        why.remove_prefix(named + std::string_view("”不能删除").size() + row.size() + std::string_view("：").size());
    return Error(cause, "无法删除" + row + "：" + std::string(why));
}

// Runs `f`, giving any engine failure as the merge's own.
template <typename F>
decltype(auto) in_engine(F&& f) {
    try {
        return f();
    } catch (const xls::Error& e) {
        throw Error(e);
    }
}

} // namespace merge
