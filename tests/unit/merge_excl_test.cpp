// merge_excl as the window calls it: a UTF-8 path in, "修改后.xls" on the desktop, trace lines on
// standard output.

#include "merge/merge_excl.h"

#include "support/test_paths.h"
#include "xls/book/workbook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#ifndef _WIN32

namespace {

namespace fs = std::filesystem;

// Gives a test its own home folder with an empty desktop and collects what is written to
// std::cout. The environment and the stream buffer belong to the whole process, so TearDown has to
// put them back for later tests.
class MergeExcl : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                (std::string("merge_excl_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was stopped may have left its folder behind, and an old output there would
        // make the checks on the desktop meaningless.
        fs::remove_all(home_);
        fs::create_directories(home_ / "Desktop");
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        if (const char* c = std::getenv("XDG_CONFIG_HOME")) old_config_ = c;
        setenv("HOME", home_.c_str(), 1);
        // With the variable unset the desktop settings are looked for under the new home, which
        // has none, so the desktop is the folder made above.
        unsetenv("XDG_CONFIG_HOME");
        old_cout_ = std::cout.rdbuf(captured_.rdbuf());
    }
    void TearDown() override {
        // The old buffer returns before the fixture and its captured_ are destroyed; otherwise
        // std::cout would keep writing through a dangling pointer.
        std::cout.rdbuf(old_cout_);
        if (old_home_) setenv("HOME", old_home_->c_str(), 1);
        if (old_config_) setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
        fs::remove_all(home_);
    }

    fs::path home_;
    std::ostringstream captured_;

private:
    std::optional<std::string> old_home_, old_config_;
    std::streambuf* old_cout_ = nullptr;
};

TEST_F(MergeExcl, WindowCallWritesTheDesktopOutput) {
    const fs::path input = test_support::source_dir() / "tests" / "fixtures" / "merge" / "statement.xls";
    // u8string gives char8_t, so the bytes are copied one by one into the plain string that
    // merge_excl takes as UTF-8.
    const std::u8string utf8 = input.u8string();
    merge::merge_excl(std::string(utf8.begin(), utf8.end()));
    // A merge that adds up profits writes one trace line, while merging into an opening fill
    // writes none. Two lines therefore mean two merges of closing fills.
    EXPECT_EQ(captured_.str(), "7777777777777777777777\n7777777777777777777777\n");
    const fs::path output = home_ / "Desktop" / u8"修改后.xls";
    ASSERT_TRUE(fs::exists(output));
    xls::Workbook merged = xls::Workbook::open(output);
    xls::Worksheet* trades = merged.find_worksheet("成交明细");
    ASSERT_NE(trades, nullptr);
    // The opening buys and the closing sells of rb2405 at 3650 are two orders (买/卖 differ).
    EXPECT_EQ(trades->cell(10, 7).number, 3);
    // Rows and columns count from 0, so these are H12 and L12: 5 lots with a profit of 500.
    EXPECT_EQ(trades->cell(11, 7).number, 5);
    EXPECT_EQ(trades->cell(11, 11).number, 500);
}

TEST_F(MergeExcl, FailuresLeaveTheDesktopEmpty) {
    const fs::path fixtures = test_support::source_dir() / "tests" / "fixtures" / "merge";
    struct Case { std::string path; merge::ErrorKind kind; std::string message; };
    const Case cases[] = {
        {"", merge::ErrorKind::InvalidArgument, "没有选择工作簿：路径为空"},
        {(fixtures / "no_trades.xls").string(), merge::ErrorKind::NotFound, "“no_trades.xls”中没有工作表“成交明细”"},
        {(fixtures / "failing.xls").string(), merge::ErrorKind::Merge,
         "在“failing.xls”的工作表“成交明细”中，H11 和 H12 无法相加：H12 是空单元格"},
    };
    // The last case fails in the middle of the merge, when H11 and H12 are added, so it shows that
    // no output is started before the merge has succeeded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            merge::merge_excl(c.path);
            // This records the failure without throwing, so the handler below does not swallow it.
            ADD_FAILURE() << "no failure";
        } catch (const merge::Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(fs::is_empty(home_ / "Desktop"));
    }
}

} // namespace

#endif
