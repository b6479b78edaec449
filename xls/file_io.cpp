// Whole-file reading and all-or-nothing writing, with messages that name the file and the cause.

#include "xls/file_io.h"

#include "xls/error.h"

#include <cerrno>
#include <fstream>
#include <new>
#include <random>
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

namespace {

std::string quoted(const fs::path& path) { return "\"" + display_path(path) + "\""; }

// The cause of the last failed stream operation, as far as the C library tells it.
std::string cause_of(int err, const char* fallback) {
    switch (err) {
    case ENOENT: return "文件或文件夹不存在";
    case EACCES:
    case EPERM: return "没有访问权限";
    case EROFS: return "所在位置只读";
    case ENOSPC: return "磁盘空间不足";
    case EFBIG: return "文件太大, 超出了磁盘或系统的限制";
    case EISDIR: return "这是一个文件夹";
    case EMFILE:
    case ENFILE: return "打开的文件太多";
    // An errno that stayed 0, because the library reported nothing, also ends here, so the
    // caller's fallback has to name the step that failed.
    default: return fallback;
    }
}

[[noreturn]] void read_failed(const fs::path& path, const std::string& cause) {
    throw Error(ErrorKind::Io, "无法读取文件 " + quoted(path) + ": " + cause);
}

[[noreturn]] void write_failed(const fs::path& path, const std::string& cause) {
    throw Error(ErrorKind::Io, "无法保存文件 " + quoted(path) + ": " + cause);
}

// A name beside `target` that no other file has at the moment.
fs::path temporary_beside(const fs::path& target) {
    static std::mt19937_64 random{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    const fs::path folder = target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        // Takes one hex digit per round from the low four bits: r ending in 2f gives f, then 2,
        // and the 12 rounds use 48 of the 64 bits.
        for (uint64_t r = random(), i = 0; i < 12; ++i, r >>= 4) suffix += digits[r & 15];
        // For a.xls the name looks like a.xls.0123456789ab.tmp, joined in the platform's native
        // encoding so that nothing is converted.
        fs::path candidate = folder / (target.filename().native() + fs::path("." + suffix + ".tmp").native());
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as a taken name.
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    write_failed(target, "无法在文件夹中创建临时文件");
}

void replace_file(const fs::path& from, const fs::path& to, const fs::path& target) {
#ifdef _WIN32
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
            write_failed(target, "目标文件被占用或没有写入权限 (是否已在其他程序中打开?)");
        write_failed(target, "无法替换目标文件 (错误码 " + std::to_string(err) + ")");
    }
#else
    std::error_code ec;
    // POSIX rename replaces an existing target in one step, but only within one file system, which
    // is why the temporary is made in the target's own folder.
    fs::rename(from, to, ec);
    if (ec) write_failed(target, cause_of(ec.value(), "无法替换目标文件"));
#endif
}

} // namespace

std::string display_path(const fs::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

Bytes read_file(const fs::path& path) {
    try {
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (status.type() == fs::file_type::not_found) read_failed(path, "文件不存在");
        if (status.type() == fs::file_type::directory) read_failed(path, "这是一个文件夹, 不是文件");

        // Cleared so that a code left by an earlier call is not taken for the cause of this
        // failure.
        errno = 0;
        std::ifstream in(path, std::ios::binary);
        if (!in) read_failed(path, cause_of(errno, "无法打开文件 (没有读取权限或被其他程序占用)"));
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0, std::ios::beg);
        if (size < 0 || !in) read_failed(path, "无法确定文件大小");

        Bytes bytes(static_cast<size_t>(size));
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        // A file that shrank since it was measured gives a short count and fails; an empty file
        // reads 0 of 0 bytes and returns empty Bytes.
        if (in.gcount() != std::streamsize(bytes.size())) read_failed(path, cause_of(errno, "读取时出错"));
        return bytes;
    } catch (const std::bad_alloc&) {
        read_failed(path, "内存不足");
    } catch (const fs::filesystem_error& e) {
        read_failed(path, e.code().message());
    }
}

void write_file_atomically(const fs::path& target, const WriteBody& body) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    const fs::file_status folder_status = fs::status(folder, ec);
    // Tested before ec, because status may set ec for a missing folder as well.
    if (folder_status.type() == fs::file_type::not_found) write_failed(target, "文件夹不存在");
    if (ec) write_failed(target, cause_of(ec.value(), "无法访问所在文件夹"));
    if (folder_status.type() != fs::file_type::directory) write_failed(target, "所在位置不是文件夹");
    if (fs::is_directory(fs::status(target, ec))) write_failed(target, "同名的文件夹已存在");

    // Declared outside the try so that the handler can delete the file; it stays empty when no
    // name was found.
    fs::path temporary;
    try {
        temporary = temporary_beside(target.parent_path().empty() ? fs::path(".") / target : target);
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) write_failed(target, cause_of(errno, "无法在文件夹中创建文件 (没有写入权限?)"));

        // Throws on the first failed piece, which cuts body short. The callback refers to locals,
        // so body must not keep it for later use.
        body([&](std::span<const uint8_t> piece) {
            if (piece.empty()) return;
            out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
            if (!out) write_failed(target, cause_of(errno, "写入时出错 (磁盘已满?)"));
        });
        // Buffered bytes may fail only when pushed out, so flush and close are both checked before
        // the old file is touched. Closing also has to come before the move, which Windows may
        // refuse for an open file.
        out.flush();
        if (!out) write_failed(target, cause_of(errno, "写入时出错 (磁盘已满?)"));
        out.close();
        if (!out) write_failed(target, cause_of(errno, "关闭文件时出错 (磁盘已满?)"));

        replace_file(temporary, target, target);
    } catch (...) {
        // Unwinding has already destroyed out and so closed the file. Passing ec keeps a failed
        // removal from hiding the first error.
        if (!temporary.empty()) fs::remove(temporary, ec);
        try {
            // Rethrows the exception in flight to sort it by type: an Error, from here or from
            // body, passes unchanged, while other standard exceptions become Io errors that name
            // the target.
            throw;
        } catch (const Error&) {
            throw;
        } catch (const std::bad_alloc&) {
            write_failed(target, "内存不足");
        } catch (const std::exception& e) {
            write_failed(target, e.what());
        }
    }
}

} // namespace xls
