#pragma once
// The one error type of the engine.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace xls {

enum class ErrorKind {
    Io,             // the file could not be read or written
    NotWorkbook,    // not a compound file, or no Workbook stream in it
    OldFormat,      // BIFF5/BIFF7 or older
    Encrypted,      // FILEPASS: password protected
    Damaged,        // a structure that contradicts itself or the file's size
    Unsupported,    // valid, but an edit could not keep it consistent
    InvalidArgument,// a caller's address, row or column out of range
    OutOfMemory,    // an allocation failed while reading or writing
    Internal,       // the engine contradicted itself: a fault of ours, to be reported
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

// Short English name of a kind, for developer tools and test tables.
inline const char* kind_name(ErrorKind k) {
    switch (k) {
    case ErrorKind::Io: return "io";
    case ErrorKind::NotWorkbook: return "not-workbook";
    case ErrorKind::OldFormat: return "old-format";
    case ErrorKind::Encrypted: return "encrypted";
    case ErrorKind::Damaged: return "damaged";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::InvalidArgument: return "invalid-argument";
    case ErrorKind::OutOfMemory: return "out-of-memory";
    case ErrorKind::Internal: return "internal";
    }
    return "unknown";
}

// How a report of a file shorter than its own structures begins: the usual cause is a download or a
// copy not yet finished, and the trader can do something about that.
constexpr std::string_view kIncompleteFile = "文件不完整（可能尚未下载完，或已损坏）";

// The one form of a damage report: which structure, why, and where in it. A remark in brackets at
// the end of `why` takes the offset into its brackets: one bracket per remark.
[[noreturn]] inline void damaged(std::string_view where, size_t offset, std::string_view why) {
    std::string what(where);
    if (!what.empty() && static_cast<unsigned char>(what.back()) < 0x80) what += ' ';  // "0x0203 已损坏"
    constexpr std::string_view close = "）";
    std::string text(why);
    if (text.ends_with(close)) {
        text.resize(text.size() - close.size());
        text += "，偏移 ";
    } else {
        text += "（偏移 ";
    }
    throw Error(ErrorKind::Damaged, what + "已损坏：" + text + std::to_string(offset) + "）");
}

} // namespace xls
