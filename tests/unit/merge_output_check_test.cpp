// The merge never writes the chosen workbook, whatever path names it, and never puts a file where a
// device or a FIFO stands: refused before the workbook is read, the node left as it was.

#include "merge/error.h"
#include "merge/file_identity.h"
#include "merge/merge_excl.h"

#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no exception, so a vanished input shows
// up as a difference from input_bytes_.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Works in a folder of its own on a copy of the fixture workbook. input_bytes_ holds the copy's
// content from before the test, against which "the input was not touched" is measured.
class OutputCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep runs side by side in separate folders; remove_all
        // clears what an aborted run may have left under the same name.
        dir_ = fs::temp_directory_path() /
               (std::string("output_check_") + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        input_ = dir_ / "修改后.xls";
        fs::copy_file(test_support::source_dir() / "tests/fixtures/window/statement.xls", input_);
        input_bytes_ = bytes_of(input_);
    }
    // remove_all deletes a symbolic link itself and not what it points to, so the folder link
    // leading back to dir_ does not send it round in circles.
    void TearDown() override { fs::remove_all(dir_); }

    // The merge refuses `output` with a message holding `cause`, and the folder holds what it held.
    void expect_refused(const fs::path& output, const std::string& cause) {
        // Taken before the call, so a leftover temporary file or a link replaced by a file shows
        // as a difference afterwards.
        const auto before = listing();
        std::ostringstream trace;
        try {
            merge::merge_excl(input_, output, trace);
            ADD_FAILURE() << output << " was accepted";
        } catch (const merge::Error& e) {
            EXPECT_EQ(e.kind(), merge::ErrorKind::InvalidArgument) << e.what();
            EXPECT_NE(std::string(e.what()).find(cause), std::string::npos) << e.what();
        }
        EXPECT_EQ(bytes_of(input_), input_bytes_);
        EXPECT_EQ(listing(), before) << "something was written beside " << output;
    }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        // The iterator does not follow folder links by default, which matters because sub/back
        // leads to dir_ itself. The "@" mark makes a link and a regular file of the same name list
        // differently.
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            names.push_back(entry.path().string() + (entry.is_symlink() ? "@" : ""));
        // Directory order is unspecified, so two listings can be compared only once sorted.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_, input_;
    std::string input_bytes_;
};

TEST_F(OutputCheck, TheChosenWorkbookByAnyPathIsRefused) {
    // A hard link is the same file under a second name and has no target to resolve, so comparing
    // resolved paths would miss it.
    fs::create_hard_link(input_, dir_ / "hard.xls");
    fs::create_symlink(input_, dir_ / "link.xls");
    fs::create_directory_symlink(dir_, dir_ / "sub" / "back");
    const struct {
        const char* what;
        fs::path output;
    } cases[] = {
        {"the same path", input_},
        {"through . and ..", dir_ / "sub" / ".." / "." / "修改后.xls"},
        {"a hard link", dir_ / "hard.xls"},
        {"a symbolic link", dir_ / "link.xls"},
        {"a folder link", dir_ / "sub" / "back" / "修改后.xls"},
        {"relative", fs::relative(input_)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(merge::same_file(c.output, input_));
        // The message names the input and not the path that was given: for hard.xls it still
        // speaks of 修改后.xls.
        expect_refused(c.output, "会改写输入的工作簿“修改后.xls”");
    }
    // A copy is another file: merged over, the input untouched.
    fs::copy_file(input_, dir_ / "copy.xls");
    EXPECT_FALSE(merge::same_file(dir_ / "copy.xls", input_));
    // Equal spelling is not enough: a path with no file behind it is not the same file even as
    // itself.
    EXPECT_FALSE(merge::same_file(dir_ / "none.xls", dir_ / "none.xls"));
    std::ostringstream trace;
    // copy.xls exists already, so this also shows that an ordinary file may be written over.
    EXPECT_NO_THROW(merge::merge_excl(input_, dir_ / "copy.xls", trace));
    EXPECT_EQ(bytes_of(input_), input_bytes_);
}

TEST_F(OutputCheck, WhatIsNoFileIsNotReplaced) {
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // The link has a workbook's extension, so the refusal has to come from what it leads to and
    // not from its name.
    fs::create_symlink(dir_ / "fifo", dir_ / "fifo-link.xls");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir_ / "sock").string();
    // string::copy adds no terminator. The zeroed address supplies it, which needs the path to be
    // strictly shorter than sun_path.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    // bind is what creates the socket node in the folder.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    expect_refused(dir_ / "fifo", "这是命名管道（FIFO），不是文件");
    expect_refused(dir_ / "fifo-link.xls", "这是命名管道（FIFO），不是文件");
    expect_refused(dir_ / "sock", "这是套接字，不是文件");
    expect_refused(dir_ / "sub", "这是文件夹，不是文件");
    // Closing the descriptor leaves the node in place, so it can still be looked at below.
    close(sock);
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
    EXPECT_TRUE(fs::is_socket(dir_ / "sock"));
}

// A node of the test's own, never a system one: it needs root to be made.
TEST_F(OutputCheck, ADeviceNodeIsNotReplaced) {
    const fs::path node = dir_ / "null-device";
    // GTEST_SKIP returns from the test, so nothing below runs without the node; TearDown still
    // clears the folder.
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod needs root; the FIFO test covers the rest";
    fs::create_symlink(node, dir_ / "device-link.xls");
    expect_refused(node, "这是设备，不是文件");
    expect_refused(dir_ / "device-link.xls", "这是设备，不是文件");
    struct stat info;
    ASSERT_EQ(stat(node.c_str(), &info), 0);
    // A regular file put in the node's place would fail here, and a different device node on the
    // next check.
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(info.st_rdev, makedev(1, 3));
}

} // namespace

#endif
