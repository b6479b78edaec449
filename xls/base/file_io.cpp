// Whole-file reading and all-or-nothing writing, with messages that name the file and the cause.
//
// A save writes a file that no one can see until it is complete and on disk (on Linux an unnamed
// file, elsewhere one named as ours), then renames it over the target and flushes the folder. A
// process killed midway leaves nothing on Linux; elsewhere it leaves a temporary whose name carries
// its process id, which the next save into that folder removes once that process is gone.

#include "xls/base/file_io.h"

#include "xls/base/error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace xls {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return "“" + path_to_utf8(path) + "”"; }

// A cause this file does not name itself: the system's own words for it (in the user's language on
// Windows), since a bare number tells a user nothing.
std::string with_system_text(const char* fallback, const std::string& text, unsigned long code) {
    std::string said = text;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ' || said.back() == '.' ||
                             said.ends_with("。")))
        said.resize(said.ends_with("。") ? said.size() - std::strlen("。") : said.size() - 1);
    if (said.empty()) return std::string(fallback) + "（系统没有说明原因，代码 " + std::to_string(code) + "）";
    return std::string(fallback) + "（" + said + "）";
}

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
    case EAGAIN: return "暂时无法访问，请稍后再试";
    default: return err == 0 ? fallback : with_system_text(fallback, std::strerror(err), unsigned(err));
    }
}

#ifdef _WIN32
std::string system_text(DWORD err) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string utf8;
    if (length > 0 && text) {
        try {
            utf8 = path_to_utf8(fs::path(std::wstring(text, length)));
        } catch (const Error&) {
        }
    }
    LocalFree(text);
    return utf8;
}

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

// Our temporaries: ".settlement-merge-<process id>-<12 hex digits>.tmp". The name does not grow
// with the target's, so a target name at the file system's limit still has room for one.
constexpr std::string_view kTemporaryPrefix = ".settlement-merge-";
constexpr std::string_view kTemporarySuffix = ".tmp";

unsigned long current_process() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

bool process_exists(unsigned long id) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(id));
    if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#else
    if (id == 0 || id > static_cast<unsigned long>(INT32_MAX)) return false;
    return kill(pid_t(id), 0) == 0 || errno == EPERM;
#endif
}

fs::path temporary_name(const fs::path& folder) {
    static std::mt19937_64 random{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string name(kTemporaryPrefix);
    name += std::to_string(current_process()) + "-";
    for (uint64_t r = random(), i = 0; i < 12; ++i, r >>= 4) name += digits[r & 15];
    name += kTemporarySuffix;
    return folder / fs::path(name);
}

// The process id in a name of ours, or 0.
unsigned long owner_of_temporary(const std::string& name) {
    if (name.size() <= kTemporaryPrefix.size() + kTemporarySuffix.size() || !name.starts_with(kTemporaryPrefix) ||
        !name.ends_with(kTemporarySuffix))
        return 0;
    const char* first = name.data() + kTemporaryPrefix.size();
    const char* last = name.data() + name.size() - kTemporarySuffix.size();
    unsigned long id = 0;
    auto [end, ec] = std::from_chars(first, last, id);
    if (ec != std::errc() || end == last || *end != '-' || last - end != 13) return 0;
    for (const char* c = end + 1; c < last; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return 0;
    return id;
}

// What an earlier save killed midway left in `folder`. Best effort: a folder we cannot list or a
// file we cannot remove does not stop this save.
void remove_stale_temporaries(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const unsigned long owner = owner_of_temporary(path_to_utf8(it->path().filename()));
        if (owner != 0 && owner != current_process() && !process_exists(owner)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// Puts what was written so far on disk while the rest of the file is still being made, so that
// the flush before the rename waits only for the last part: on a disk that takes a millisecond a
// megabyte, a large file's flush took longer than making it.
class EarlyFlush {
public:
    // `flush` puts the file's data on disk and returns 0, or the system's error code.
    explicit EarlyFlush(std::function<int()> flush) : flush_(std::move(flush)) {}
    ~EarlyFlush() { finish(); }
    EarlyFlush(const EarlyFlush&) = delete;
    EarlyFlush& operator=(const EarlyFlush&) = delete;

    void written(size_t bytes) {
        std::unique_lock lock(mutex_);
        written_ += bytes;
        if (written_ - flushed_ < kEvery || failed_start_) return;
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                failed_start_ = true;  // no thread to spare: the last flush does it all
                return;
            }
        }
        lock.unlock();
        wake_.notify_one();
    }
    // Waits for a flush under way. Returns the error code of a flush that failed, else 0.
    int finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        return error_;
    }

private:
    static constexpr uint64_t kEvery = 1u << 20;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return done_ || written_ - flushed_ >= kEvery; });
            if (done_ || error_) return;
            const uint64_t upto = written_;
            lock.unlock();
            const int failed = flush_();
            lock.lock();
            flushed_ = upto;
            if (failed) error_ = failed;
        }
    }

    const std::function<int()> flush_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    uint64_t written_ = 0, flushed_ = 0;
    bool done_ = false, failed_start_ = false;
    int error_ = 0;
};

#ifdef _WIN32

// A path past MAX_PATH reaches the Windows file functions only in the "\\?\" form, which must
// be absolute and use backslashes.
std::wstring win32_path(const fs::path& path) {
    const std::wstring& native = path.native();
    if (native.size() < MAX_PATH - 14 || native.starts_with(L"\\\\?\\")) return native;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return native;
    std::wstring full = absolute.lexically_normal().make_preferred().native();
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

class OutputFile {
public:
    OutputFile(const fs::path& folder, const fs::path& target) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = temporary_name(folder);
            handle_ = CreateFileW(win32_path(name_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle_ != INVALID_HANDLE_VALUE) {
                early_.emplace([handle = handle_] { return FlushFileBuffers(handle) ? 0 : int(GetLastError()); });
                return;
            }
            const DWORD err = GetLastError();
            if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
                write_failed(target, cause_of_windows(err, "无法在文件夹中创建文件"));
        }
        write_failed(target, "无法在文件夹中创建临时文件");
    }
    ~OutputFile() {
        early_.reset();
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (!name_.empty()) DeleteFileW(win32_path(name_).c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const uint8_t> piece, const fs::path& target) {
        write_at(size_, piece, target);
        size_ += piece.size();
        early_->written(piece.size());
    }
    // Every write names its place: one that sets bytes again would otherwise move the file pointer.
    void write_at(uint64_t at, std::span<const uint8_t> piece, const fs::path& target) {
        while (!piece.empty()) {
            const DWORD want = DWORD(std::min<size_t>(piece.size(), 1u << 30));
            OVERLAPPED place{};
            place.Offset = DWORD(at);
            place.OffsetHigh = DWORD(at >> 32);
            DWORD done = 0;
            if (!WriteFile(handle_, piece.data(), want, &done, &place) || done == 0)
                write_failed(target, cause_of_windows(GetLastError(), "写入时出错"));
            piece = piece.subspan(done);
            at += done;
        }
    }

    // Flushes, closes and renames over the target, with the rename written through to the disk.
    void publish(const fs::path& target) {
        if (const int failed = early_->finish()) write_failed(target, cause_of_windows(DWORD(failed), "写入磁盘时出错"));
        if (!FlushFileBuffers(handle_)) write_failed(target, cause_of_windows(GetLastError(), "写入磁盘时出错"));
        const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
        if (!CloseHandle(handle)) write_failed(target, cause_of_windows(GetLastError(), "关闭文件时出错"));
        if (!MoveFileExW(win32_path(name_).c_str(), win32_path(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            write_failed(target, cause_of_windows(GetLastError(), "无法替换目标文件"));
        name_.clear();
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::optional<EarlyFlush> early_;
    fs::path name_;
    uint64_t size_ = 0;
};

#else

// A file size limit (ulimit -f) would otherwise kill the process mid-write, leaving no message.
// A handler the program set stays; only the default action is turned off.
void let_writes_fail_past_the_size_limit() {
    struct sigaction current{};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, nullptr);
    }
}

class OutputFile {
public:
    OutputFile(const fs::path& folder, const fs::path& target) : folder_(folder) {
        open_file(target);
        early_.emplace([fd = fd_] { return ::fdatasync(fd) == 0 ? 0 : errno; });
    }
    ~OutputFile() {
        early_.reset();
        if (fd_ >= 0) ::close(fd_);
        if (!name_.empty()) ::unlink(name_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const uint8_t> piece, const fs::path& target) {
        const size_t size = piece.size();
        while (!piece.empty()) {
            const ssize_t done = ::write(fd_, piece.data(), piece.size());
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) write_failed(target, cause_of(done < 0 ? errno : ENOSPC, "写入时出错"));
            piece = piece.subspan(size_t(done));
        }
        early_->written(size);
    }
    void write_at(uint64_t at, std::span<const uint8_t> piece, const fs::path& target) {
        while (!piece.empty()) {
            const ssize_t done = ::pwrite(fd_, piece.data(), piece.size(), off_t(at));
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) write_failed(target, cause_of(done < 0 ? errno : ENOSPC, "写入时出错"));
            piece = piece.subspan(size_t(done));
            at += uint64_t(done);
        }
    }

    // Puts the complete file on disk, gives it a name if it has none, renames it over the target
    // and puts the folder's new entry on disk.
    void publish(const fs::path& target) {
        if (const int failed = early_->finish()) write_failed(target, cause_of(failed, "写入磁盘时出错"));
        if (::fsync(fd_) != 0) write_failed(target, cause_of(errno, "写入磁盘时出错"));
        if (name_.empty()) give_name(target);
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) write_failed(target, cause_of(errno, "关闭文件时出错"));
        if (::rename(name_.c_str(), target.c_str()) != 0) write_failed(target, cause_of(errno, "无法替换目标文件"));
        name_.clear();
        const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            // Some file systems cannot flush a folder; the file itself is complete either way.
            (void)::fsync(folder);
            ::close(folder);
        }
    }

private:
    void open_file(const fs::path& target) {
#ifdef O_TMPFILE
        // Refused by some file systems and old kernels: then a named temporary.
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
#endif
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = temporary_name(folder_);
            fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) return;
            name_.clear();
            if (errno != EEXIST) write_failed(target, cause_of(errno, "无法在文件夹中创建文件"));
        }
        write_failed(target, "无法在文件夹中创建临时文件");
    }

    void give_name(const fs::path& target) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path name = temporary_name(folder_);
            int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
            if (linked != 0 && errno == ENOENT)  // no /proc
                linked = ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
#endif
            if (linked == 0) {
                name_ = std::move(name);
                return;
            }
            if (errno != EEXIST) write_failed(target, cause_of(errno, "无法在文件夹中创建文件"));
        }
        write_failed(target, "无法在文件夹中创建临时文件");
    }

    fs::path folder_;
    int fd_ = -1;
    std::optional<EarlyFlush> early_;
    fs::path name_;  // empty while the file has no name, and once it is the target
};

#endif

} // namespace

std::string io_error_cause(const std::error_code& error, const char* fallback) { return cause_of(error, fallback); }

std::string path_to_utf8(const fs::path& path) {
    try {
        const std::u8string utf8 = path.u8string();
        return std::string(utf8.begin(), utf8.end());
    } catch (const std::exception&) {
        throw Error(ErrorKind::InvalidArgument, "路径无法转换为 UTF-8 文本");
    }
}

namespace {

// The base layer knows this much of the container: a workbook is a compound file, whose first 512
// bytes say whether it is one and how large it may be.
constexpr uint8_t kCompoundFileSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t kHeadSize = 512;
constexpr uint64_t kGigabyte = uint64_t(1) << 30;
// Files of 512-byte sectors are at most 2 GB; a workbook's offsets are 32 bits.
constexpr uint64_t kMaxSmallSectorFile = 2 * kGigabyte;
constexpr uint64_t kMaxFile = 4 * kGigabyte;

bool is_compound_file(const uint8_t* head, size_t size) {
    return size >= sizeof kCompoundFileSignature && std::memcmp(head, kCompoundFileSignature, sizeof kCompoundFileSignature) == 0;
}

uint64_t size_limit(const uint8_t* head, size_t size) {
    const bool small_sectors = is_compound_file(head, size) && size > 0x1B && head[0x1A] == 3 && head[0x1B] == 0;
    return small_sectors ? kMaxSmallSectorFile : kMaxFile;
}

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
// For a workbook, the first 512 bytes come first: a file that does not begin as a compound file is
// read no further (those bytes say what it is instead), and one over its size limit not at all.
template <class Room>
void read_whole_file(const fs::path& path, Room&& room, bool workbook) {
    try {
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (status.type() == fs::file_type::not_found) read_failed(path, "文件不存在");
        if (status.type() == fs::file_type::directory) read_failed(path, "这是一个文件夹，不是文件");
        if (ec) read_failed(path, cause_of(ec, "无法打开文件"));

        InputFile in(path);
        uint8_t head[kHeadSize];
        const size_t head_size = in.read(head, size_t(std::min<uint64_t>(in.size().value_or(kHeadSize), kHeadSize)));
        const auto fill = [&](const uint8_t* from, size_t n) {
            uint8_t* bytes = room(n);
            if (n > 0) std::memcpy(bytes, from, n);
            return bytes;
        };
        if (workbook && !is_compound_file(head, head_size)) {
            fill(head, head_size);
            return;
        }
        const uint64_t limit = size_limit(head, head_size);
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
        if (head_size == kHeadSize) {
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
    }, false);
    return bytes;
}

FileBuffer read_file_buffer(const fs::path& path) {
    FileBuffer buffer;
    read_whole_file(path, [&](size_t size) {
        buffer = FileBuffer(size);
        return buffer.data();
    }, true);
    return buffer;
}

void write_file_atomically_with(const fs::path& target, const FileBody& body) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
#ifdef _WIN32
    // Windows reports a name over its limit of 255 units as a missing folder, or as an invalid name.
    for (const fs::path& part : target)
        if (part.native().size() > 255) write_failed(target, "文件名或路径太长");
#endif
    std::error_code ec;
    const fs::file_status folder_status = fs::status(folder, ec);
    if (folder_status.type() == fs::file_type::not_found) write_failed(target, "文件夹不存在");
    if (ec) write_failed(target, cause_of(ec, "无法访问所在文件夹"));
    if (folder_status.type() != fs::file_type::directory) write_failed(target, "所在位置不是文件夹");
    if (fs::is_directory(fs::status(target, ec))) write_failed(target, "同名的文件夹已存在");

    try {
#ifndef _WIN32
        let_writes_fail_past_the_size_limit();
#endif
        remove_stale_temporaries(folder);
        OutputFile out(folder, target);
        struct Writer final : FileWriter {
            Writer(OutputFile& o, const fs::path& t) : out(o), target(t) {}
            void append(std::span<const uint8_t> bytes) override { out.write(bytes, target); }
            void overwrite(uint64_t at, std::span<const uint8_t> bytes) override { out.write_at(at, bytes, target); }
            OutputFile& out;
            const fs::path& target;
        } writer(out, target);
        body(writer);
        out.publish(target);
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::OutOfMemory, "无法保存文件" + quoted(target) + "：内存不足");
    } catch (const std::exception& e) {
        write_failed(target, e.what());
    }
}

} // namespace xls
