#pragma once
// Whether two planned results would be one file, compared as the file system that holds them
// compares names: Windows and macOS folders ignore letter case, most Linux ones do not.

#include <filesystem>

// Whether names in `folder` (or, while it does not exist, in the nearest folder above it that
// does) are told apart regardless of letter case.
bool folder_ignores_case(const std::filesystem::path& folder);

// The file names `a` and `b` as one folder that does or does not ignore case compares them.
bool same_file_name(const std::filesystem::path& a, const std::filesystem::path& b, bool ignore_case);

// Whether writing `a` and then `b` would write one file twice: by name, by another way to the
// same folder, or by a link.
bool same_output(const std::filesystem::path& a, const std::filesystem::path& b);
