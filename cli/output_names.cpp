#include "output_names.h"

#include "merge/file_identity.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#endif

namespace fs = std::filesystem;
using merge::same_file;

namespace {

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path absolute = fs::absolute(p, ec);
    if (ec) absolute = p;
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : canonical;
}

fs::path nearest_existing(fs::path folder) {
    folder = resolved(folder);
    std::error_code ec;
    while (!fs::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
    return folder;
}

} // namespace

bool folder_ignores_case(const fs::path& folder) {
    const fs::path existing = nearest_existing(folder);
#ifdef _WIN32
    // A folder can be made case-sensitive (for WSL); FileCaseSensitiveInfo says so, where the
    // system knows the query.
    struct CaseSensitiveInfo {
        ULONG flags;
    } info{};
    const HANDLE handle = CreateFileW(existing.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return true;
    const bool known = GetFileInformationByHandleEx(handle, FILE_INFO_BY_HANDLE_CLASS(23), &info, sizeof info) != 0;
    CloseHandle(handle);
    return !(known && (info.flags & 1) != 0);
#elif defined(_PC_CASE_SENSITIVE)
    return pathconf(existing.c_str(), _PC_CASE_SENSITIVE) == 0;
#elif defined(__linux__) && defined(FS_CASEFOLD_FL)
    // ext4 and f2fs folders with the casefold attribute.
    const int fd = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    long flags = 0;
    const bool casefold = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    ::close(fd);
    return casefold;
#else
    return false;
#endif
}

bool same_file_name(const fs::path& a, const fs::path& b, bool ignore_case) {
    if (!ignore_case) return a == b;
#ifdef _WIN32
    // The ordinal comparison ignoring case uses the upper-case table that NTFS names are kept by.
    const std::wstring& x = a.native();
    const std::wstring& y = b.native();
    return CompareStringOrdinal(x.data(), int(x.size()), y.data(), int(y.size()), TRUE) == CSTR_EQUAL;
#else
    // Letters beyond ASCII are left as they are; a result of the run is guarded by file identity too.
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    const std::u16string x = a.u16string(), y = b.u16string();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (lower(x[i]) != lower(y[i])) return false;
    return true;
#endif
}

bool same_output(const fs::path& a, const fs::path& b) {
    if (same_file(a, b)) return true;  // as given: resolving can spoil a spelling the system reads (\\?\)
    const fs::path x = resolved(a), y = resolved(b);
    if (x == y || same_file(x, y)) return true;
    const fs::path folder = x.parent_path();
    const bool ignore_case = folder_ignores_case(folder);
    const bool same_folder = same_file_name(folder, y.parent_path(), ignore_case) || same_file(folder, y.parent_path());
    return same_folder && same_file_name(x.filename(), y.filename(), ignore_case);
}
