// Chinese folder and file names, the desktop folder and files held open by another program: what
// breaks first on Windows when a path takes a detour through the narrow, code-page interfaces.
// Runs everywhere; the Windows-only cases run in the cross build under Wine.

#include "support/write_atomically.h"
#include "merge/desktop.h"
#include "merge/error.h"
#include "xls/base/error.h"
#include "xls/base/file_io.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

using merge::path_from_utf8;
using merge::path_to_utf8;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

void write(const fs::path& target, const std::string& text) {
    test_support::write_file_atomically(target, [&](const auto& sink) {
        const std::vector<uint8_t> bytes = bytes_of(text);
        sink(std::span<const uint8_t>(bytes));
    });
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(path_to_utf8(entry.path().filename()));
    return names;
}

// A fresh folder named in Chinese in the temp folder, one per test (tests run in parallel processes).
class ChineseFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder_ = fs::temp_directory_path() / path_from_utf8("结算单 二〇二六年十二月 " + test);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    fs::path folder_;
};

TEST(WindowsPaths, Utf8TextAndPathsConvertBothWays) {
    const std::string names[] = {
        "修改后.xls",
        "成交明细 (副本).xls",
        "期货/结算单/客户交易结算日报.xls",
        "𠀋 outside the basic plane.xls",  // a surrogate pair in UTF-16
    };
    for (const std::string& name : names) EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name) << name;
#ifdef _WIN32
    // The wide name, not one decoded through the ANSI code page.
    EXPECT_EQ(path_from_utf8("修改后.xls").wstring(), L"修改后.xls");
    EXPECT_EQ(path_from_utf8("𠀋.xls").wstring(), L"\U0002000B.xls");
#endif
}

TEST(WindowsPaths, OutputIsNamedInChineseOnTheDesktop) {
    const fs::path output = merge::default_output_path();
    EXPECT_EQ(path_to_utf8(output.filename()), "修改后.xls");
    EXPECT_EQ(output.parent_path(), merge::desktop_folder());
}

#ifdef _WIN32

// Elsewhere a path is bytes and any bytes will do; a wide path needs valid UTF-8.
TEST(WindowsPaths, InvalidUtf8IsAnErrorNotACrash) {
    EXPECT_THROW(path_from_utf8("\xE4\xBF.xls"), merge::Error);
}

// A lone surrogate is a valid Windows name without a UTF-8 form: refused by the engine's one
// conversion, and by the merge's as its own error.
TEST(WindowsPaths, NameWithALoneSurrogateIsRefusedNotMangled) {
    const fs::path lone(std::wstring(L"\xD800.xls"));
    EXPECT_THROW(xls::path_to_utf8(lone), xls::Error);
    try {
        path_to_utf8(lone);
        ADD_FAILURE() << "converted a lone surrogate";
    } catch (const merge::Error& e) {
        EXPECT_EQ(e.kind(), merge::ErrorKind::InvalidArgument);
        EXPECT_STREQ(e.what(), "路径无法转换为 UTF-8 文本");
    }
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

TEST(WindowsPaths, DesktopIsTheProfilesKnownDesktopFolder) {
    const fs::path desktop = merge::desktop_folder();
    EXPECT_TRUE(desktop.is_absolute()) << path_to_utf8(desktop);
    EXPECT_TRUE(fs::is_directory(desktop)) << path_to_utf8(desktop);
    if (!running_under_wine()) return;  // a real profile may have its desktop moved elsewhere
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    ASSERT_TRUE(profile);
    EXPECT_EQ(desktop, fs::path(profile) / L"Desktop");
}

#endif

TEST_F(ChineseFolder, WrittenFileReadsBackUnderItsChineseName) {
    const fs::path target = folder_ / path_from_utf8("修改后.xls");
    write(target, "第一版");
    EXPECT_EQ(xls::read_file(target), bytes_of("第一版"));
    write(target, "第二版, longer than the first");
    EXPECT_EQ(xls::read_file(target), bytes_of("第二版, longer than the first"));
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"修改后.xls"});  // no temporary left
}

#ifdef _WIN32

// Another program's open handle, as a spreadsheet program holds the workbook it shows.
class OpenedElsewhere {
public:
    OpenedElsewhere(const fs::path& path, DWORD share)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OpenedElsewhere() {
        if (is_open()) CloseHandle(handle_);
    }
    OpenedElsewhere(const OpenedElsewhere&) = delete;
    OpenedElsewhere& operator=(const OpenedElsewhere&) = delete;
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

TEST_F(ChineseFolder, ReadsAStatementThatIsOpenInAnotherProgram) {
    const fs::path statement = folder_ / path_from_utf8("交易结算单.xls");
    write(statement, "结算单");
    OpenedElsewhere excel(statement, FILE_SHARE_READ);
    ASSERT_TRUE(excel.is_open());
    EXPECT_EQ(xls::read_file(statement), bytes_of("结算单"));
}

TEST_F(ChineseFolder, OutputOpenInAnotherProgramIsAClearErrorAndStaysAsItWas) {
    const fs::path target = folder_ / path_from_utf8("修改后.xls");
    write(target, "上次的结果");
    {
        OpenedElsewhere excel(target, FILE_SHARE_READ);
        ASSERT_TRUE(excel.is_open());
        try {
            write(target, "新的结果");
            FAIL() << "replaced a file that another program holds open";
        } catch (const xls::Error& e) {
            EXPECT_EQ(e.kind(), xls::ErrorKind::Io);
            EXPECT_NE(std::string(e.what()).find("修改后.xls"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(xls::read_file(target), bytes_of("上次的结果"));
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"修改后.xls"});
}

#endif

} // namespace
