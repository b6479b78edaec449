// When two results of one command line would land in one file: on Windows by letter case too.

#include "merge/desktop.h"
#include "output_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using merge::path_from_utf8;

TEST(CliOutputNames, NamesComparedWithAndWithoutCase) {
    struct Case {
        const char* a;
        const char* b;
        // Expected answer when the third argument is true, that is, when letter case is ignored;
        // the next field is the answer for false.
        bool ignoring_case;
        bool respecting_case;
    };
    // The last two rows guard against matching too much: a trailing space, or one differing
    // Chinese character, still makes another name.
    const Case cases[] = {
        {"X-修改后.xls", "x-修改后.xls", true, false},
        {"结算单A.xls", "结算单a.XLS", true, false},
        {"结算单.xls", "结算单.xls", true, true},
        {"a.xls", "b.xls", false, false},
        {"a.xls", "a.xls ", false, false},
        {"十二月.xls", "十一月.xls", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(same_file_name(path_from_utf8(c.a), path_from_utf8(c.b), true), c.ignoring_case);
        EXPECT_EQ(same_file_name(path_from_utf8(c.a), path_from_utf8(c.b), false), c.respecting_case);
    }
#ifdef _WIN32
    // Beyond ASCII as NTFS compares: Ä and ä are one name, ß and SS are not.
    EXPECT_TRUE(same_file_name(path_from_utf8("Äpfel.xls"), path_from_utf8("äPFEL.xls"), true));
    EXPECT_FALSE(same_file_name(path_from_utf8("straße.xls"), path_from_utf8("STRASSE.xls"), true));
#endif
}

TEST(CliOutputNames, PlannedOutputsAsTheFolderComparesThem) {
    // Runs with the same seed share this name, so remove_all first clears what a run that stopped
    // early may have left behind.
    const fs::path dir = fs::temp_directory_path() / path_from_utf8("输出名 " + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    const fs::path upper = dir / path_from_utf8("X-修改后.xls");
    const fs::path lower = dir / path_from_utf8("x-修改后.xls");
#if defined(_WIN32) || defined(__APPLE__)
    EXPECT_TRUE(folder_ignores_case(dir));
    EXPECT_TRUE(same_output(upper, lower));
    EXPECT_TRUE(folder_ignores_case(dir / "新文件夹" / "下一级"));  // not made yet: as its parent
#else
    EXPECT_FALSE(folder_ignores_case(dir));
    EXPECT_FALSE(same_output(upper, lower));
#endif
    // Neither path has a file yet, so the answer must come from the paths: sub/.. leads back to
    // dir, while the same name inside sub is another output.
    EXPECT_TRUE(same_output(upper, dir / "sub" / ".." / path_from_utf8("X-修改后.xls")));
    EXPECT_FALSE(same_output(upper, dir / "sub" / path_from_utf8("X-修改后.xls")));
    // The hard link needs an existing file to point at. Once it is made, two names in two folders
    // reach one file, which comparing the paths alone could not tell.
    std::ofstream(upper).put('x');
    fs::create_hard_link(upper, dir / "sub" / "link.xls");
    EXPECT_TRUE(same_output(upper, dir / "sub" / "link.xls"));
    fs::remove_all(dir);
}

} // namespace
