#pragma once
// Whether two paths name one file: hard links, other spellings and links to it included.

#include <filesystem>

// True only when both exist and are the same file (device and inode; on Windows volume and file ID).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
