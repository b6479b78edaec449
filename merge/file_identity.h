#pragma once
// Whether two paths name one file, and whether a path names something a save may replace: the
// system's answer about the file itself, never its name, so that every spelling of a path, a hard
// link and a link to it count as the file.

#include <filesystem>
#include <optional>
#include <string>

namespace merge {

// True only when both exist and are the same file (device and inode; on Windows volume serial
// number and file index of an open handle).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// What stands at `path` when it is something other than a regular file or nothing: "设备",
// "文件夹", "命名管道（FIFO）", "套接字"; on Windows also the device names (NUL, CON, COM1… with
// or without an extension). Found without opening what a name of a device names.
std::optional<std::string> not_a_file(const std::filesystem::path& path);

} // namespace merge
