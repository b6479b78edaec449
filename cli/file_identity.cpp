/*
 * Compares files by the identity the system gives them, not by path text; a path that cannot be
 * queried makes same_file() false.
 */
#include "file_identity.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

#ifdef _WIN32
// A file index is unique only within its volume, so the volume serial number belongs to the
// identity.
struct FileId {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const FileId&) const = default;
};

bool file_id(const std::filesystem::path& path, FileId& id) {
    // Attributes only, shared with every other opener; a folder needs backup semantics to open.
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (ok) id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return ok;
}
#endif

} // namespace

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef _WIN32
    FileId first, second;
    return file_id(a, first) && file_id(b, second) && first == second;
#else
    // stat follows symbolic links, so a link compares as its target. The fields are read only
    // after both calls succeed.
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
#endif
}
