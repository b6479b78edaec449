/*
 * Asks the operating system what a path leads to, so that a save is refused before it overwrites
 * its own input or lands on a folder, pipe or device. check_output calls same_file first, then
 * not_a_file, before the workbook is opened. On Windows both rule on device names by spelling
 * before they touch the path; elsewhere stat answers. A path that cannot be examined counts as
 * neither the same file nor an obstacle.
 */
#include "merge/file_identity.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <array>
#include <string_view>

namespace merge {
namespace {

#ifdef _WIN32
struct FileId {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const FileId&) const = default;
};

// Attributes only, shared with every other opener; a folder needs backup semantics to open.
HANDLE open_attributes(const std::filesystem::path& path) {
    // OPEN_EXISTING keeps the probe from creating a missing file.
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool file_id(const std::filesystem::path& path, FileId& id) {
    const HANDLE file = open_attributes(path);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    // `info` is filled only when both calls succeed, so `id` is taken from it only then.
    const bool ok = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (ok) id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return ok;
}

// Windows takes these names for its devices in every folder, whatever follows the first dot and
// with spaces before it: "nul", "CON.xls" and "com1 .txt" are devices.
bool is_device_name(const std::filesystem::path& path) {
    std::wstring stem = path.filename().native();
    // "com1 .txt" is cut to "com1 ", trimmed to "com1" and raised to "COM1"; with no dot, find
    // gives npos and the whole name stays.
    stem = stem.substr(0, stem.find(L'.'));
    while (!stem.empty() && stem.back() == L' ') stem.pop_back();
    for (wchar_t& c : stem)
        if (c >= L'a' && c <= L'z') c = wchar_t(c - L'a' + L'A');
    static constexpr std::array<std::wstring_view, 6> plain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (std::wstring_view name : plain)
        if (stem == name) return true;
    // Exactly one character may follow the prefix: "COM1" passes, "COM10" does not.
    if (stem.size() != 4 || (stem.compare(0, 3, L"COM") != 0 && stem.compare(0, 3, L"LPT") != 0)) return false;
    const wchar_t digit = stem[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' || digit == L'\u00b3';
}
#endif

} // namespace

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef _WIN32
    if (is_device_name(a) || is_device_name(b)) return false;
    FileId first, second;
    // An output that does not exist yet gives false, which lets a save to a new path through.
    return file_id(a, first) && file_id(b, second) && first == second;
#else
    struct stat first, second;
    // Inode numbers are unique only within one device, so both must match.
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
#endif
}

std::optional<std::string> not_a_file(const std::filesystem::path& path) {
#ifdef _WIN32
    if (is_device_name(path)) return "设备";
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // Nothing stands there, or its attributes cannot be read: no objection from here.
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "文件夹";
    const HANDLE file = open_attributes(path);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;  // the save tells why it cannot be replaced
    const DWORD type = GetFileType(file);
    CloseHandle(file);
    if (type == FILE_TYPE_PIPE) return "命名管道";
    if (type != FILE_TYPE_DISK) return "设备";
    return std::nullopt;
#else
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
    if (S_ISDIR(info.st_mode)) return "文件夹";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "设备";
    if (S_ISFIFO(info.st_mode)) return "命名管道（FIFO）";
    if (S_ISSOCK(info.st_mode)) return "套接字";
    return "特殊文件";
#endif
}

} // namespace merge
