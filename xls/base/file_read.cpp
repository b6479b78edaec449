// Whole-file reading, with messages that name the file and the cause.

#include "xls/base/file_io.h"

#include "xls/base/error.h"
#include "xls/base/file_errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace xls {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGigabyte = uint64_t(1) << 30;
constexpr size_t kMaxHeadSize = 512;

[[noreturn]] void too_large(const fs::path& path, uint64_t limit) {
    read_failed(path, "文件太大，超过了 .xls 工作簿的上限 " + std::to_string(limit / kGigabyte) + " GB");
}

// A file opened for reading without waiting for a writer: a regular file with its size, or a
// device, which is read until it ends whatever size it reports. Anything else is refused by kind.
class InputFile {
public:
#ifdef _WIN32
    explicit InputFile(const fs::path& path) : path_(path) {
        handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) read_failed(path, cause_of_windows(GetLastError(), "无法打开文件"));
        switch (GetFileType(handle_)) {
        case FILE_TYPE_DISK: {
            LARGE_INTEGER size;
            if (!GetFileSizeEx(handle_, &size)) fail(cause_of_windows(GetLastError(), "无法确定文件大小"));
            if (size.QuadPart > 0) size_ = uint64_t(size.QuadPart);
            break;
        }
        case FILE_TYPE_PIPE: fail("这是命名管道，不是文件");
        default: fail("这是设备，不是文件");  // a console would wait for typing
        }
    }
    ~InputFile() { CloseHandle(handle_); }

    size_t read(uint8_t* to, size_t n) {
        size_t done = 0;
        while (done < n) {
            DWORD got = 0;
            const DWORD want = DWORD(std::min<size_t>(n - done, size_t(1) << 30));
            if (!ReadFile(handle_, to + done, want, &got, nullptr)) fail(cause_of_windows(GetLastError(), "读取时出错"));
            if (got == 0) break;
            done += got;
        }
        return done;
    }
#else
    explicit InputFile(const fs::path& path) : path_(path) {
        // Without O_NONBLOCK opening a FIFO waits for a writer, possibly forever.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) read_failed(path, cause_of(errno, "无法打开文件"));
        struct stat st;
        if (::fstat(fd_, &st) != 0) fail(cause_of(errno, "无法确定文件大小"));
        switch (st.st_mode & S_IFMT) {
        case S_IFREG:
            if (st.st_size > 0) size_ = uint64_t(st.st_size);  // files of /proc say 0 and have bytes
            break;
        case S_IFCHR:
        case S_IFBLK: break;
        case S_IFDIR: fail("这是一个文件夹，不是文件");
        case S_IFIFO: fail("这是命名管道（FIFO），不是文件");
        case S_IFSOCK: fail("这是套接字，不是文件");
        default: fail("这不是普通文件");
        }
    }
    ~InputFile() { ::close(fd_); }

    size_t read(uint8_t* to, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::read(fd_, to + done, std::min<size_t>(n - done, size_t(1) << 30));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fail("设备没有可读的数据");
            if (got < 0) fail(cause_of(errno, "读取时出错"));
            if (got == 0) break;
            done += size_t(got);
        }
        return done;
    }
#endif
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Empty for a device, or a file that reports no size.
    std::optional<uint64_t> size() const { return size_; }

private:
    // Also from the constructor, where no destructor closes the file.
    [[noreturn]] void fail(const std::string& cause) {
#ifdef _WIN32
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
#else
        ::close(fd_);
        fd_ = -1;
#endif
        read_failed(path_, cause);
    }
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    const fs::path& path_;
    std::optional<uint64_t> size_;
};

// Opens `path`, makes room for its bytes with `room(size)` (a pointer to them) and reads them in.
// The first `head_size` bytes come first: `check` may say to read no further (those bytes say
// what the file is instead), or give a size limit, past which nothing more is read.
template <class Room>
void read_whole_file(const fs::path& path, Room&& room, size_t head_size_wanted, HeadCheck check) {
    try {
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (status.type() == fs::file_type::not_found) read_failed(path, "文件不存在");
        if (status.type() == fs::file_type::directory) read_failed(path, "这是一个文件夹，不是文件");
        if (ec) read_failed(path, cause_of(ec, "无法打开文件"));

        InputFile in(path);
        const size_t head_room = std::min<size_t>(head_size_wanted, kMaxHeadSize);
        uint8_t head[kMaxHeadSize];
        const size_t head_size = in.read(head, size_t(std::min<uint64_t>(in.size().value_or(head_room), head_room)));
        const auto fill = [&](const uint8_t* from, size_t n) {
            uint8_t* bytes = room(n);
            if (n > 0) std::memcpy(bytes, from, n);
            return bytes;
        };
        const FileHead verdict = check ? check(std::span<const uint8_t>(head, head_size)) : FileHead{};
        if (!verdict.read_rest) {
            fill(head, head_size);
            return;
        }
        const uint64_t limit = verdict.limit;
        if (const std::optional<uint64_t> size = in.size()) {
            if (*size > limit) too_large(path, limit);
            uint8_t* bytes = room(size_t(*size));
            if (head_size > 0) std::memcpy(bytes, head, head_size);
            const size_t rest = size_t(*size) - head_size;
            // A file still being written (a download, a copy) changes size while it is read: what was
            // read is then no whole workbook.
            if (in.read(bytes + head_size, rest) != rest) read_failed(path, std::string(kIncompleteFile) + "：文件在读取时变短了");
            uint8_t beyond;
            if (in.read(&beyond, 1) != 0) read_failed(path, std::string(kIncompleteFile) + "：文件在读取时变长了");
            return;
        }
        Bytes all(head, head + head_size);
        if (head_size == head_room) {
            for (size_t got = 1; got > 0;) {
                const size_t at = all.size();
                all.resize(at + (size_t(1) << 20));
                got = in.read(all.data() + at, all.size() - at);
                all.resize(at + got);
                if (all.size() > limit) too_large(path, limit);
            }
        }
        fill(all.data(), all.size());
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::OutOfMemory, "无法读取文件" + quoted(path) + "：内存不足");
    } catch (const fs::filesystem_error& e) {
        read_failed(path, e.code().message());
    }
}

} // namespace

Bytes read_file(const fs::path& path) {
    Bytes bytes;
    read_whole_file(path, [&](size_t size) {
        bytes.resize(size);
        return bytes.data();
    }, kMaxHeadSize, nullptr);
    return bytes;
}

FileBuffer read_file_buffer(const fs::path& path, size_t head_size, HeadCheck check) {
    FileBuffer buffer;
    read_whole_file(path, [&](size_t size) {
        buffer = FileBuffer(size);
        return buffer.data();
    }, head_size, check);
    return buffer;
}

} // namespace xls
