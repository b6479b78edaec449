#pragma once
// Why a read or a save of a file failed, in the user's words, and the one form of those messages:
// for the reading and the saving of files in this layer.

#include <filesystem>
#include <string>
#include <system_error>

namespace xls {

// The path in quotes, as messages name a file.
std::string quoted(const std::filesystem::path& path);
// What an errno value means for the user; `fallback` with the system's words where it has none.
std::string cause_of(int err, const char* fallback);
// The same for a std::filesystem error: Windows codes from the MSVC library, errno values elsewhere.
std::string cause_of(const std::error_code& ec, const char* fallback);
#ifdef _WIN32
// The same for a Windows error code (a DWORD).
std::string cause_of_windows(unsigned long err, const char* fallback);
#endif
// Error(Io): "无法读取文件“…”：<cause>", "无法保存文件“…”：<cause>".
[[noreturn]] void read_failed(const std::filesystem::path& path, const std::string& cause);
[[noreturn]] void write_failed(const std::filesystem::path& path, const std::string& cause);

}  // namespace xls
