// All-or-nothing saving, with messages that name the file and the cause.
//
// A save writes a file that no one can see until it is complete and on disk (on Linux an unnamed
// file, elsewhere one named as ours), then renames it over the target and flushes the folder. A
// process killed midway leaves nothing on Linux; elsewhere it leaves a temporary whose name carries
// its process id, which the next save into that folder removes once that process is gone.

#include "xls/base/file_io.h"

#include "xls/base/error.h"
#include "xls/base/file_errors.h"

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
