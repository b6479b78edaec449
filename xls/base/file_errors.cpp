// The causes of failed reads and saves in the user's words, and the one form of their messages.

#include "xls/base/file_errors.h"

#include "xls/base/error.h"
#include "xls/base/file_io.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace xls {

namespace fs = std::filesystem;

// Throws Error(InvalidArgument) when the path has no UTF-8 form, so read_failed and write_failed
// then raise that kind instead of Io.
std::string quoted(const fs::path& path) { return "“" + path_to_utf8(path) + "”"; }

namespace {

// A cause this file does not name itself: the system's own words for it (in the user's language on
// Windows), since a bare number tells a user nothing.
std::string with_system_text(const char* fallback, const std::string& text, unsigned long code) {
    std::string said = text;
    // The text goes inside brackets, so line ends, spaces and full stops at its end come off:
    // "Access is denied.\r\n" becomes "Access is denied". The Chinese full stop takes several
    // bytes in UTF-8 and is removed whole, since cutting one byte would leave a broken character.
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' || said.back() == '.' ||
                             said.ends_with("。")))
        said.resize(said.ends_with("。") ? said.size() - std::strlen("。") : said.size() - 1);
    // Reached when the system had no text or nothing but the characters trimmed above; the number
    // is then the only clue left.
    if (said.empty()) return std::string(fallback) + "（系统没有说明原因，代码 " + std::to_string(code) + "）";
    return std::string(fallback) + "（" + said + "）";
}

}  // namespace

std::string cause_of(int err, const char* fallback) {
    switch (err) {
    case ENOENT: return "文件或文件夹不存在";
    case EACCES:
    case EPERM: return "没有访问权限";
    case EROFS: return "所在位置只读";
    case ENOSPC: return "磁盘空间不足";
#ifdef EDQUOT
    case EDQUOT: return "磁盘配额已用完";
#endif
    case EFBIG: return "文件太大，超出了磁盘或系统的限制";
    case ENAMETOOLONG: return "文件名或路径太长";
    case ENOTDIR: return "路径中的一项不是文件夹";
    case EISDIR: return "这是一个文件夹";
    case EBUSY:
    case ETXTBSY: return "文件被其他程序占用";
    case EMFILE:
    case ENFILE: return "打开的文件太多";
    case EIO: return "磁盘读写出错";
    case ENXIO:
    case ENODEV: return "设备不存在或没有就绪";
    case EXDEV: return "不能跨磁盘或分区替换文件";
    case ELOOP: return "符号链接太多层，或指向自身";
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a separate case for it would not
    // compile there.
    case EAGAIN: return "暂时无法访问，请稍后再试";
    // Zero means no error was recorded, and strerror would describe it as success; the fallback
    // stands alone instead.
    default: return err == 0 ? fallback : with_system_text(fallback, std::strerror(err), unsigned(err));
    }
}

#ifdef _WIN32
namespace {

std::string system_text(DWORD err) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in `text`, hence the
    // cast of its address. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
    // are passed for them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string utf8;
    if (length > 0 && text) {
        // fs::path serves here only to turn UTF-16 into UTF-8. A failed conversion leaves the
        // result empty, so the buffer is still freed and with_system_text reports the number.
        try {
            utf8 = path_to_utf8(fs::path(std::wstring(text, length)));
        } catch (const Error&) {
        }
    }
    LocalFree(text);
    return utf8;
}

}  // namespace

std::string cause_of_windows(DWORD err, const char* fallback) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "文件或文件夹不存在";
    case ERROR_ACCESS_DENIED: return "没有访问权限，或目标文件已在其他程序中打开";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "文件被其他程序占用（是否已在其他程序中打开？）";
    case ERROR_WRITE_PROTECT: return "所在位置只读";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "磁盘空间不足";
    case ERROR_FILE_TOO_LARGE: return "文件太大，超出了磁盘或系统的限制";
    case ERROR_FILENAME_EXCED_RANGE: return "文件名或路径太长";
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return "文件名或路径无效";
    case ERROR_DIRECTORY: return "路径中的一项不是文件夹";
    case ERROR_TOO_MANY_OPEN_FILES: return "打开的文件太多";
    case ERROR_BAD_DEV_TYPE:
    case ERROR_INVALID_FUNCTION: return "目标是设备或不支持此操作的位置，不是普通文件";
    case ERROR_NOT_SAME_DEVICE: return "不能跨磁盘替换文件";
    case ERROR_NOT_READY: return "设备没有就绪（是否已插入？）";
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return "找不到网络路径";
    default: return with_system_text(fallback, system_text(err), err);
    }
}
#endif

// A std::filesystem error: Windows codes from the MSVC library, errno values elsewhere.
std::string cause_of(const std::error_code& ec, const char* fallback) {
#ifdef _WIN32
    // The same number differs by category: 5 is ERROR_ACCESS_DENIED as a Windows code but EIO as
    // an errno value.
    if (ec.category() == std::system_category()) return cause_of_windows(DWORD(ec.value()), fallback);
#endif
    return cause_of(ec.value(), fallback);
}

[[noreturn]] void read_failed(const fs::path& path, const std::string& cause) {
    throw Error(ErrorKind::Io, "无法读取文件" + quoted(path) + "：" + cause);
}

[[noreturn]] void write_failed(const fs::path& path, const std::string& cause) {
    throw Error(ErrorKind::Io, "无法保存文件" + quoted(path) + "：" + cause);
}

std::string io_error_cause(const std::error_code& error, const char* fallback) { return cause_of(error, fallback); }

std::string path_to_utf8(const fs::path& path) {
    try {
        // u8string gives char8_t elements, which std::string does not accept directly, so they are
        // copied one by one.
        const std::u8string utf8 = path.u8string();
        return std::string(utf8.begin(), utf8.end());
    } catch (const std::exception&) {
        // The message leaves the path out: quoted() would call this function again and fail the
        // same way.
        throw Error(ErrorKind::InvalidArgument, "路径无法转换为 UTF-8 文本");
    }
}

} // namespace xls
