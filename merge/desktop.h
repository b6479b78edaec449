#pragma once

#include <filesystem>

namespace merge {

// The running user's desktop folder: the known Desktop folder on Windows, the XDG desktop
// directory elsewhere. Throws Error(Io) when it cannot be determined.
std::filesystem::path desktop_folder();

// "修改后.xls" in the desktop folder.
std::filesystem::path default_output_path();

// A UTF-8 string as a path (and back) on every platform; text that is not strict UTF-8 is
// refused with Error(InvalidArgument).
std::filesystem::path path_from_utf8(const std::string& utf8);
std::string path_to_utf8(const std::filesystem::path& path);

} // namespace merge
