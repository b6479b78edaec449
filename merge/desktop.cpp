/*
 * Turns UTF-8 text into paths and back, and works out where the merged workbook is saved by
 * default. Outside Windows the desktop is looked up in the user's user-dirs.dirs, found through
 * XDG_CONFIG_HOME or HOME, and the Desktop folder under HOME stands in when that gives nothing
 * usable. Text taken from the environment or from that file goes through path_from_utf8, so
 * invalid UTF-8 is refused before a path is made of it.
 */
#include "merge/desktop.h"

#include "merge/error.h"
#include "xls/base/file_io.h"
#include "xls/base/utf8.h"

#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <cstdlib>
#include <fstream>
#include <optional>
#endif

namespace merge {
namespace {

#ifndef _WIN32

// An unset variable and an empty one give the same empty string, so callers need one test only.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The value of XDG_DESKTOP_DIR in a user-dirs.dirs file: a shell-quoted string that is either
// absolute or starts with $HOME. nullopt when the file or the line is missing or unusable.
std::optional<std::filesystem::path> xdg_desktop_from(const std::filesystem::path& file, const std::string& home) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::optional<std::filesystem::path> found;
    std::string line;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] == '#') continue;
        const std::string_view key = "XDG_DESKTOP_DIR=";
        // The '=' belongs to the key, so a longer name with the same beginning does not match, nor
        // does a line with a blank before the '='.
        if (line.compare(i, key.size(), key) != 0) continue;
        i += key.size();
        if (i >= line.size() || line[i] != '"') continue;
        std::string value;
        bool closed = false;
        for (++i; i < line.size(); ++i) {
            if (line[i] == '"') { closed = true; break; }
            // A backslash makes the next character literal, so \" puts a quote into the value
            // instead of ending it.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        // A bad line is passed over alone; a valid one found earlier stays.
        if (!closed || !xls::is_valid_utf8(value)) continue;
        if (value.starts_with("$HOME")) value = home + value.substr(5);
        else if (value.starts_with("${HOME}")) value = home + value.substr(7);
        std::filesystem::path path = path_from_utf8(value);
        if (path.is_absolute()) found = path.lexically_normal();  // the last valid line counts
    }
    return found;
}

#endif

} // namespace

std::filesystem::path path_from_utf8(const std::string& utf8) {
    // Paths are shown in messages and made into names as UTF-8.
    if (!xls::is_valid_utf8(utf8)) throw Error(ErrorKind::InvalidArgument, "路径不是有效的 UTF-8 文本");
    try {
        // The char8_t string marks the bytes as UTF-8; a plain std::string would be read in the
        // platform's narrow encoding.
        return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
    } catch (const std::exception&) {
        throw Error(ErrorKind::InvalidArgument, "路径不是有效的 UTF-8 文本");
    }
}

std::string path_to_utf8(const std::filesystem::path& path) {
    try {
        return xls::path_to_utf8(path);
    } catch (const xls::Error& e) {
        // Built from kind and text, not from the engine's error, which would make it kind
        // Workbook.
        throw Error(ErrorKind::InvalidArgument, e.what());
    }
}

std::filesystem::path desktop_folder() {
#ifdef _WIN32
    PWSTR folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(result)) {
        // The buffer is the caller's to free even after a failure; freeing null does nothing.
        CoTaskMemFree(folder);
        throw Error(ErrorKind::Io, "无法确定当前用户的桌面文件夹");
    }
    std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    return path;
#else
    const std::string home = environment("HOME");
    if (home.empty()) throw Error(ErrorKind::Io, "无法确定当前用户的桌面文件夹：没有设置 HOME");
    std::string config = environment("XDG_CONFIG_HOME");
    std::filesystem::path config_dir = config.empty() ? std::filesystem::path() : path_from_utf8(config);
    // An empty path is not absolute, so this one test covers an unset, an empty and a relative
    // XDG_CONFIG_HOME.
    if (!config_dir.is_absolute()) config_dir = path_from_utf8(home) / ".config";
    if (auto desktop = xdg_desktop_from(config_dir / "user-dirs.dirs", home)) return *desktop;
    return path_from_utf8(home) / "Desktop";
#endif
}

std::filesystem::path default_output_path() { return desktop_folder() / path_from_utf8("修改后.xls"); }

} // namespace merge
