/*
 * Exercises reading files into memory and saving them atomically, against real files in a
 * temporary folder. The read checks compare contents, or the kind and wording of the Error thrown,
 * including for a file that grows during the read and for pipes and devices. The write checks pass
 * a body that feeds bytes to a sink or FileWriter, then look at both the target's content and the
 * full folder listing, so a damaged old file or a leftover temporary shows up. Tests share the
 * FileIo fixture's folder and helpers, and those that change process limits restore them or run in
 * a forked child. Two further tests check message wording and path conversion without touching the
 * disk.
 */
#include "xls/base/file_io.h"

#include "support/write_atomically.h"

#include "xls/base/error.h"
#include "xls/cfb/compound_file.h"
#include "xls/cfb/compound_file_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using xls::Bytes;
using xls::Error;
using xls::ErrorKind;

namespace fs = std::filesystem;

namespace {

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes running at the same time out of each other's
        // folders, which matters because many tests compare the complete listing.
        dir_ = fs::temp_directory_path() / ("file_io_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // A test may have taken the owner's write permission off the folder, and then its entries
        // could not be deleted. Permissions therefore come back before remove_all. The error_code
        // overloads keep a cleanup problem from throwing out of TearDown.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the bytes are in the file when put returns. Opening also truncates, so a longer earlier
    // content leaves no tail.
    static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string get(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Directory iteration has no defined order, so the names are sorted before comparison. Names
    // starting with a dot are included, which is what makes hidden temporaries visible to the
    // tests.
    std::vector<std::string> names_in_dir() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The text is captured by value because the returned body runs after the argument may be gone.
    // A one-character text splits into 0 and 1 bytes, so the sink must also accept an empty piece.
    static test_support::WriteBody writing(const std::string& text) {
        return [text](const auto& sink) {
            // In two pieces, as the container writer does.
            const auto* p = reinterpret_cast<const uint8_t*>(text.data());
            sink({p, text.size() / 2});
            sink({p + text.size() / 2, text.size() - text.size() / 2});
        };
    }
    // Runs `f`, expecting Error(Io) whose message holds each of `parts`.
    template <class F>
    static void expect_io_error(F f, std::initializer_list<std::string> parts) {
        try {
            f();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io) << e.what();
            for (const auto& part : parts) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    }
    static bool privileged() {
#ifdef _WIN32
        return false;
#else
        return geteuid() == 0;  // permissions do not stop root
#endif
    }

    fs::path dir_;
};

TEST_F(FileIo, ReadsAWholeFile) {
    const fs::path p = dir_ / u8"成交明细.xls";
    std::string text(100'000, '\0');
    // Since 31 is odd, any 256 consecutive positions produce all 256 byte values, including zero,
    // carriage return and line feed. A read that stopped at a zero or translated line ends would
    // be noticed.
    for (size_t i = 0; i < text.size(); ++i) text[i] = char(i * 31);
    put(p, text);
    const Bytes b = xls::read_file(p);
    EXPECT_EQ(std::string(b.begin(), b.end()), text);
    // An empty file is a valid read with an empty result, not an error.
    put(dir_ / "empty.xls", "");
    EXPECT_TRUE(xls::read_file(dir_ / "empty.xls").empty());
}

// A file read as a workbook is: its compound-file header judges the rest.
xls::FileBuffer read_workbook_file(const fs::path& p) { return xls::read_file_buffer(p, xls::cfb::format::kHeaderSize, xls::cfb::file_head); }

// The array holds 8 signature bytes plus the literal's terminating zero, so users pass the length
// 8 explicitly.
constexpr char kCompoundFileSignature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Small files and files past the size where large pages are asked for read alike.
TEST_F(FileIo, FileBufferHoldsTheWholeFileAtEverySize) {
    // The sizes cover empty, a single byte, one below and exactly 2 MiB, and a larger size that is
    // not a multiple of any page.
    for (size_t size : {size_t(0), size_t(1), size_t(2 << 20) - 1, size_t(2 << 20), size_t(5 << 20) + 3}) {
        std::string text(size, '\0');
        // The i / 4096 term makes neighbouring 4096-byte blocks differ. Without it byte 4096 would
        // equal byte 0, because 131 * 4096 is a multiple of 256, and blocks swapped or read twice
        // would go unnoticed.
        for (size_t i = 0; i < size; ++i) text[i] = char(i * 131 + i / 4096);
        // Without the signature the header check would end the read after 512 bytes. The min keeps
        // sizes 0 and 1 from growing: they get none or one byte of it.
        text.replace(0, std::min<size_t>(size, 8), kCompoundFileSignature, std::min<size_t>(size, 8));
        const fs::path p = dir_ / ("size-" + std::to_string(size) + ".xls");
        put(p, text);
        const xls::FileBuffer buffer = read_workbook_file(p);
        // This has to be fatal: the three-iterator std::equal below walks text for as long as the
        // buffer lasts, so a buffer that is too long would run past its end.
        ASSERT_EQ(buffer.size(), size);
        EXPECT_TRUE(std::equal(buffer.bytes().begin(), buffer.bytes().end(), reinterpret_cast<const uint8_t*>(text.data())))
            << size << " bytes";
        EXPECT_TRUE(xls::read_file(p) == xls::Bytes(buffer.bytes().begin(), buffer.bytes().end())) << size << " bytes";
    }
}

TEST_F(FileIo, ReadNamesTheFileAndTheCause) {
    expect_io_error([&] { xls::read_file(dir_ / u8"不存在.xls"); }, {"不存在.xls", "文件不存在"});
    expect_io_error([&] { xls::read_file(dir_); }, {xls::path_to_utf8(dir_), "文件夹"});
#ifndef _WIN32
    // A single name of 300 bytes exceeds the 255 that common file systems allow.
    expect_io_error([&] { xls::read_file(dir_ / std::string(300, 'a')); }, {"太长"});
#endif
    // The skip returns from the test, so it stands after the checks that hold for every user.
    if (privileged()) GTEST_SKIP() << "running as root: a file without read permission is still readable";
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bit that makes a file unreadable";
#endif
    const fs::path locked = dir_ / "locked.xls";
    put(locked, "x");
    fs::permissions(locked, fs::perms::none);
    expect_io_error([&] { xls::read_file(locked); }, {"locked.xls", "权限"});
}

// A statement still being downloaded grows while it is read: what was read is no whole workbook,
// and the message says the file is incomplete rather than naming the structure it cuts.
TEST_F(FileIo, AFileThatGrowsWhileItIsReadIsIncomplete) {
    const fs::path growing = dir_ / u8"下载中.xls";
    // The file starts at 1 MiB with a real signature, so the read goes past the header and lasts
    // long enough to overlap with the appends.
    put(growing, std::string(kCompoundFileSignature, 8) + std::string((1 << 20) - 8, 'x'));
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        std::ofstream out(growing, std::ios::binary | std::ios::app);
        const std::string chunk(4096, 'y');
        // Flushing each chunk makes the growth visible to the reader at once. The 64 MiB cap
        // bounds the disk use if stop is set late.
        for (size_t written = 0; !stop && written < (size_t(64) << 20); written += chunk.size()) out << chunk << std::flush;
    });
    bool seen = false;
    // Whether an append lands during a read is a matter of timing. A read that comes out whole is
    // therefore no failure, and one incomplete report within 200 attempts is enough.
    for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
        try {
            read_workbook_file(growing);
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_NE(std::string(e.what()).find(std::string(xls::kIncompleteFile) + "：文件在读取时变"), std::string::npos)
                << e.what();
            seen = true;
        }
    }
    // The writer must be told to stop and be joined before the function ends, since destroying a
    // joinable std::thread terminates the program. That is why the checks inside the loop are the
    // non-fatal EXPECT kind.
    stop = true;
    writer.join();
    EXPECT_TRUE(seen) << "every read of the growing file passed as whole";
    EXPECT_NO_THROW(read_workbook_file(growing));  // once it stops growing, it reads
}

// A workbook is read no further than its first 512 bytes when they are no compound file's, and
// not at all past the size its header allows.
TEST_F(FileIo, WorkbookFileIsJudgedByItsHeaderFirst) {
    const fs::path sparse = dir_ / u8"稀疏.xls";
    std::ofstream(sparse, std::ios::binary).put('x');
    // Extending the file adds zero bytes without writing them, so the 2 GiB size costs little
    // where the file system supports holes.
    fs::resize_file(sparse, uint64_t(2) << 30);
    EXPECT_EQ(read_workbook_file(sparse).size(), 512u);

    std::string header(512, '\0');
    header.replace(0, 8, kCompoundFileSignature, 8);
    header[0x1A] = 3;  // 512-byte sectors: at most 2 GB
    put(sparse, header);
    // One sector beyond 2 GiB, so the limit is exceeded by the smallest whole step. The signature
    // is valid here, and it is the size that gets the file refused.
    fs::resize_file(sparse, (uint64_t(2) << 30) + 512);
    expect_io_error([&] { read_workbook_file(sparse); }, {"稀疏.xls", "上限 2 GB"});

    put(sparse, "PK\x03\x04 not a workbook");
    // 4 bytes of prefix and 15 of text make 19. A file shorter than the header comes back whole
    // rather than as an error.
    EXPECT_EQ(read_workbook_file(sparse).size(), 19u);
}

#ifndef _WIN32
TEST_F(FileIo, ThingsThatAreNoFilesAreToldApart) {
    const fs::path fifo = dir_ / "pipe.xls";
    // No process opens the writing end, so an ordinary blocking open for reading would hang here.
    // The reader has to recognise the pipe without waiting for a partner.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    expect_io_error([&] { read_workbook_file(fifo); }, {"pipe.xls", "命名管道"});
    expect_io_error([&] { xls::read_file(fifo); }, {"命名管道"});
    // A device by its bytes: /dev/zero says it is 0 bytes and never ends.
    const xls::FileBuffer zeros = read_workbook_file("/dev/zero");
    // Zeros are no compound-file signature, so the header check ends a read that would otherwise
    // have no end.
    ASSERT_EQ(zeros.size(), 512u);
    EXPECT_EQ(std::count(zeros.bytes().begin(), zeros.bytes().end(), 0), 512);
    EXPECT_TRUE(read_workbook_file("/dev/null").bytes().empty());
    EXPECT_FALSE(xls::read_file("/proc/self/status").empty());  // a regular file that says 0 bytes
}
#endif

TEST_F(FileIo, WritesAndReplacesLeavingNoTemporary) {
    const fs::path target = dir_ / u8"修改后.xls";
    test_support::write_file_atomically(target, writing("first version"));
    EXPECT_EQ(get(target), "first version");
    test_support::write_file_atomically(target, writing("second"));
    EXPECT_EQ(get(target), "second");
    // Comparing the whole listing catches a leftover temporary under any name. The expected name
    // goes through fs::path so that it gets the same conversion as in names_in_dir.
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{fs::path(u8"修改后.xls").string()});
}

// A save sets fields of bytes it wrote long before (positions known only at the end); appends go
// on at the end after each such write.
TEST_F(FileIo, BytesAlreadyWrittenAreSetAgainInPlace) {
    const fs::path target = dir_ / u8"修改后.xls";
    put(target, "old");
    // The span only views the string. A temporary made from a literal lives until the end of the
    // full statement, long enough for the append or overwrite it is passed to.
    auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    const std::string head = "header....", bulk(100'000, 'x');
    xls::write_file_atomically_with(target, [&](xls::FileWriter& file) {
        file.append(bytes(head));
        file.append(bytes(bulk));
        file.overwrite(0, bytes("HEAD"));
        file.append(bytes("tail"));
        // Offset 50,000 lies within the bulk, which occupies 10 to 100,009. The "!" after it must
        // land behind "tail" and not at 50,003, giving 100,015 bytes in total.
        file.overwrite(50'000, bytes("mid"));
        file.append(bytes("!"));
    });
    std::string want = head + bulk + "tail!";
    want.replace(0, 4, "HEAD");
    want.replace(50'000, 3, "mid");
    EXPECT_EQ(get(target), want);
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{fs::path(u8"修改后.xls").string()});
}

// Megabytes are put on disk while later ones are still coming: the file is whole all the same,
// and a body that fails after them leaves the old file and nothing else.
TEST_F(FileIo, LargeFileFlushedAsItIsWrittenIsWholeOrNotThere) {
    const fs::path target = dir_ / "out.xls";
    std::string piece(256 * 1024, '\0');
    std::string want;
    // Each piece shifts the alphabet by 7 letters, so piece 0 starts with 'a' and piece 1 with
    // 'h', and pieces in the wrong order are detected. Everything appended is also added to want.
    auto write_pieces = [&](xls::FileWriter& file, int count) {
        for (int i = 0; i < count; ++i) {
            for (size_t k = 0; k < piece.size(); ++k) piece[k] = char('a' + (i * 7 + k) % 26);
            file.append(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
            want += piece;
        }
    };
    xls::write_file_atomically_with(target, [&](xls::FileWriter& file) {
        write_pieces(file, 24);
        // The 24 pieces make 6 MiB, and this offset falls 5 bytes into piece 12, far behind the
        // current end. The piece that follows checks that appending resumes at the end.
        file.overwrite(3 * 1024 * 1024 + 5, std::span(reinterpret_cast<const uint8_t*>("late"), 4));
        write_pieces(file, 1);
    });
    want.replace(3 * 1024 * 1024 + 5, 4, "late");
    EXPECT_TRUE(get(target) == want) << "the file differs from what was written";

    // The failing body below also calls write_pieces, which extends want, so the expected content
    // is copied first.
    const std::string saved = want;
    EXPECT_THROW(xls::write_file_atomically_with(target,
                                                 [&](xls::FileWriter& file) {
                                                     write_pieces(file, 12);
                                                     throw xls::Error(xls::ErrorKind::Unsupported, "refused");
                                                 }),
                 xls::Error);
    EXPECT_TRUE(get(target) == saved) << "the old file changed";
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"out.xls"});
}

TEST_F(FileIo, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
    const fs::path target = dir_ / "out.xls";
    put(target, "old");
    // The body fails halfway: the engine refused to write the model.
    expect_io_error(
        [&] {
            test_support::write_file_atomically(target, [](const auto& sink) {
                sink({reinterpret_cast<const uint8_t*>("partial"), 7});
                throw Error(ErrorKind::Io, "body failed");
            });
        },
        {"body failed"});
    // A failure that is not an Error still comes out as one.
    expect_io_error([&] { test_support::write_file_atomically(target, [](const auto&) { throw std::runtime_error("odd"); }); },
                    {"out.xls", "odd"});
    EXPECT_EQ(get(target), "old");
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"out.xls"});
}

TEST_F(FileIo, WriteNamesTheTargetAndTheCause) {
    expect_io_error([&] { test_support::write_file_atomically(dir_ / "missing" / "out.xls", writing("x")); },
                    {"out.xls", "文件夹不存在"});
    fs::create_directory(dir_ / "taken.xls");
    expect_io_error([&] { test_support::write_file_atomically(dir_ / "taken.xls", writing("x")); }, {"taken.xls", "文件夹"});
    // The listing also proves that the missing parent folder was not created by the failed save.
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"taken.xls"});
}

TEST_F(FileIo, NamesUpToTheFileSystemLimitSaveAndLongerOnesSayWhy) {
    // With the target name already at 255 bytes, a temporary named by adding a suffix to it could
    // not be created, so saving must not depend on such a name.
    const std::string longest = std::string(251, 'a') + ".xls";  // 255 bytes, the usual limit
    test_support::write_file_atomically(dir_ / longest, writing("x"));
    EXPECT_EQ(get(dir_ / longest), "x");
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{longest});

    // Each step adds a separator and 200 characters until the path passes 5000, beyond the 4096
    // bytes Linux accepts. The folders are never created.
    fs::path deep = dir_;
    while (deep.native().size() < 5000) deep /= std::string(200, 'd');
    put(dir_ / "file", "");
    const struct {
        fs::path target;
        const char* cause;
    } cases[] = {
        {dir_ / ("b" + longest), "太长"},
#ifdef _WIN32
        {deep / "out.xls", "不存在"},  // a path may hold 32,767 units there
#else
        {deep / "out.xls", "太长"},
#endif
        {dir_ / "file" / "out.xls", "不是文件夹"},
    };
    for (const auto& c : cases) expect_io_error([&] { test_support::write_file_atomically(c.target, writing("x")); }, {c.cause});
    EXPECT_EQ(names_in_dir(), (std::vector<std::string>{longest, "file"}));
}

TEST_F(FileIo, TemporariesOfProcessesThatAreGoneAreRemovedOnTheNextSave) {
    // The number stands where the living case below puts a process id, and is far above the ids a
    // system normally hands out. The unrelated names each miss part of the pattern: the
    // hexadecimal ending or the prefix with the id.
    const std::string gone = ".settlement-merge-2147480001-0123456789ab.tmp";
    const std::string unrelated[] = {".settlement-merge-2147480001-notours.tmp", "notes.tmp", "out.xls.0123456789ab.tmp"};
    put(dir_ / gone, "partial");
    for (const auto& name : unrelated) put(dir_ / name, "keep");
    std::vector<std::string> expected(std::begin(unrelated), std::end(unrelated));
#ifndef _WIN32
    // A living process's temporary may be a save in progress.
    const std::string living = ".settlement-merge-" + std::to_string(getppid()) + "-0123456789ab.tmp";
    // The parent process is running during the test and is not the one saving, so its file must
    // survive the clean-up.
    put(dir_ / living, "in progress");
    expected.push_back(living);
#endif
    test_support::write_file_atomically(dir_ / "out.xls", writing("new"));
    expected.push_back("out.xls");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in_dir(), expected);
}

#ifdef __linux__
TEST_F(FileIo, TheFileBeingWrittenHasNoName) {
    // A kill at any moment of the write then leaves nothing behind.
    const fs::path target = dir_ / "out.xls";
    put(target, "old");
    test_support::write_file_atomically(target, [&](const auto& sink) {
        sink({reinterpret_cast<const uint8_t*>("new"), 3});
        // The listing is taken between two pieces, when data has already been handed over, and
        // must show the old file alone.
        EXPECT_EQ(names_in_dir(), std::vector<std::string>{"out.xls"});
        sink({reinterpret_cast<const uint8_t*>(" file"), 5});
    });
    EXPECT_EQ(get(target), "new file");
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"out.xls"});
}
#endif

#ifndef _WIN32
TEST_F(FileIo, DiskFullLeavesNothingBehind) {
    // A file size limit makes writes fail the way a full disk does, without needing one.
    const fs::path target = dir_ / "out.xls";
    put(target, "old");
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // With the signal ignored, a write past the limit returns an error instead of ending the
    // process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays, because an unprivileged process could
    // not raise it again afterwards. The first half of the text, 500,000 bytes, already exceeds
    // these 65,536.
    small.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    const std::string big(1'000'000, 'x');
    expect_io_error([&] { test_support::write_file_atomically(target, writing(big)); }, {"out.xls", "太大"});
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(get(target), "old");
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"out.xls"});
}

TEST_F(FileIo, FileSizeLimitFailsTheWriteInsteadOfKillingTheProcess) {
    // In a child: with the signal's default action the limit would end the whole test program.
    const fs::path target = dir_ / "out.xls";
    put(target, "old");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Undoes any handling inherited from the parent, so the save itself has to keep the signal
        // from killing the child.
        std::signal(SIGXFSZ, SIG_DFL);
        struct rlimit small{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &small);
        try {
            test_support::write_file_atomically(target, writing(std::string(1'000'000, 'x')));
        } catch (const Error& e) {
            // _exit skips the fixture's TearDown and the flushing of buffers copied from the
            // parent, so the child cannot delete the folder or repeat output. Status 0 means the
            // expected message, 2 another message and 3 no error.
            _exit(std::string(e.what()).find("太大") != std::string::npos ? 0 : 2);
        }
        _exit(3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by the signal has no exit status, so this is checked first and the signal
    // number is reported.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(get(target), "old");
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"out.xls"});
}

TEST_F(FileIo, ReadOnlyFolderRefusesTheWrite) {
    if (privileged()) GTEST_SKIP() << "running as root: a read-only folder is still writable";
    // This replaces the permissions rather than adding to them, so the write bit is gone until
    // TearDown restores it.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    expect_io_error([&] { test_support::write_file_atomically(dir_ / "out.xls", writing("x")); }, {"out.xls", "权限"});
}
#endif

// A cause without words of our own is told in the system's words, never as a bare number.
TEST(IoErrorCause, NamesEveryCauseInWords) {
#ifdef _WIN32
    const std::error_code causes[] = {std::error_code(ERROR_BAD_DEV_TYPE, std::system_category()),
                                      std::error_code(ERROR_CRC, std::system_category()),
                                      std::error_code(ERROR_SHARING_VIOLATION, std::system_category())};
#else
    const std::error_code causes[] = {std::error_code(EOPNOTSUPP, std::generic_category()),
                                      std::error_code(ENXIO, std::generic_category()),
                                      std::error_code(EACCES, std::generic_category())};
#endif
    for (const std::error_code& cause : causes) {
        const std::string text = xls::io_error_cause(cause, "无法替换目标文件");
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find(std::to_string(cause.value())), std::string::npos);
        EXPECT_EQ(text.find("错误码"), std::string::npos);
        // The phrase passed in must not come back alone: the result has to say something about the
        // cause as well.
        EXPECT_NE(text, "无法替换目标文件");
    }
}

TEST(DisplayPath, IsUtf8) {
    const fs::path p = fs::path(u8"C:/Users/交易员/Desktop/修改后.xls");
    // The expected text is spelled as bytes, three per Chinese character, so it does not depend on
    // the compiler's character set. The forward slashes must stay as they are.
    EXPECT_EQ(xls::path_to_utf8(p), std::string("C:/Users/\xE4\xBA\xA4\xE6\x98\x93\xE5\x91\x98/Desktop/\xE4\xBF\xAE\xE6\x94\xB9\xE5\x90\x8E.xls"));
}

} // namespace
