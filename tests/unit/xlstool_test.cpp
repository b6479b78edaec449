// xlstool as its users run it: exit status, what goes to stdout and stderr.

#include "support/test_paths.h"
#include "xls/book/workbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace {

// Runs the xlstool executable through the platform's shell and checks what it leaves behind: exit
// status, both output streams and the files it writes. The fixture gives each test a temporary
// folder; run() redirects the two streams into files there, reads them back and hands them over in
// this struct. Two tests also open the same workbook through the library in this process and hold
// the tool to it, by saved bytes or by formula counts. The folder goes away after the test, so
// nothing written there reaches the next one.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// UTF-8, whatever the platform's narrow encoding.
std::string quoted(const fs::path& p) {
    // u8string() yields char8_t, which a std::string cannot be built from directly, so the bytes
    // are appended as a range. The surrounding quotes keep a path with spaces one argument;
    // nothing is escaped, so the path itself must hold no double quote.
    const std::u8string utf8 = p.u8string();
    std::string s = "\"";
    s.append(utf8.begin(), utf8.end());
    s += '"';
    return s;
}

class XlsTool : public testing::Test {
protected:
    void SetUp() override {
        // The test's name keeps the folders of this fixture's tests apart, also when they run as
        // separate processes at the same time.
        dir_ = fs::temp_directory_path() / ("xlstool_test_" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    ToolRun run(const std::string& args) {
        // Both files are truncated by the next run in the same test, which is why the result
        // carries the text and not the paths.
        fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
        // The arguments are pasted in as they are, so callers pass paths through quoted() and may
        // leave plain words bare.
        std::string cmd = quoted(SM_XLSTOOL) + " " + args + " > " + quoted(out) + " 2> " + quoted(err);
#ifdef _WIN32
        cmd = "\"" + cmd + "\"";  // cmd.exe strips one pair of quotes around the whole line
        // The wide call: the narrow one reads the command in the ANSI code page.
        int rc = _wsystem(fs::path(std::u8string(cmd.begin(), cmd.end())).c_str());
        // The tool's text output ends its lines the Windows way.
        const auto lines = [](std::string text) {
            std::erase(text, '\r');
            return text;
        };
        return {rc, lines(slurp(out)), lines(slurp(err))};
#else
        int rc = std::system(cmd.c_str());
        // On POSIX std::system gives a wait status, not the exit code: on Linux an exit with 2
        // arrives as 512, and WEXITSTATUS turns it back into 2. Anything but a normal exit keeps
        // its raw value.
        if (WIFEXITED(rc)) rc = WEXITSTATUS(rc);
        return {rc, slurp(out), slurp(err)};
#endif
    }

    static fs::path fixture(const std::string& rel) { return test_support::source_dir() / "tests" / "fixtures" / rel; }

    fs::path dir_;
};

// Counts line feeds, so text after the last one is not a line: "a\nb" gives 1.
size_t lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST_F(XlsTool, UsageErrorsExitTwoWithTheUsageText) {
    // In order: no command, a command without its file, an unknown command, a copy without a
    // destination, and one file too many.
    for (const char* args : {"", "records", "frobnicate x.xls", "copy only-one.xls", "check a.xls b.xls"}) {
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("usage: xlstool records FILE"), std::string::npos) << args;
    }
}

TEST_F(XlsTool, RecordsListsSubstreamsAndRecords) {
    ToolRun r = run("records " + quoted(fixture("statements/lo_statement.xls")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("== globals [0.."), std::string::npos);
    EXPECT_NE(r.out.find("BOUNDSHEET8"), std::string::npos);
    EXPECT_NE(r.out.find("\"成交明细\" (worksheet, visible)"), std::string::npos);
    EXPECT_NE(r.out.find(" 0809 BOF"), std::string::npos);
    EXPECT_NE(r.out.find("00FC SST"), std::string::npos);
    EXPECT_NE(r.out.find("000A EOF"), std::string::npos);
}

TEST_F(XlsTool, CopySavesTheWorkbookUnderAUnicodeNameAndCheckPassesOnIt) {
    fs::path in = fixture("statements/poi_statement.xls");
    fs::path out = dir_ / u8"修改后.xls";
    ToolRun r = run("copy " + quoted(in) + " " + quoted(out));
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected bytes come from opening and saving the same input here without an edit, so this
    // holds only while saving gives the same bytes in both processes.
    EXPECT_EQ(slurp(out), [&] {
        auto b = xls::Workbook::open(in).to_bytes();
        return std::string(b.begin(), b.end());
    }());
    ToolRun c = run("check " + quoted(out));
    EXPECT_EQ(c.status, 0) << c.out << c.err;
}

TEST_F(XlsTool, RefusedFilesAndFailedChecksExitOneWithOneLineOnStderr) {
    ToolRun enc = run("check " + quoted(fixture("other/encrypted.xls")));
    EXPECT_EQ(enc.status, 1);
    EXPECT_EQ(lines(enc.err), 1u) << enc.err;
    EXPECT_NE(enc.err.find("encrypted.xls"), std::string::npos);

    ToolRun old = run("records " + quoted(fixture("other/biff5.xls")));
    EXPECT_EQ(old.status, 1);
    EXPECT_NE(old.err.find("xlstool（旧格式）："), std::string::npos) << old.err;

    // xlwt writes no EXTSST after its SST: check reports it.
    ToolRun bad = run("check " + quoted(fixture("statements/xlwt_statement.xls")));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(lines(bad.err), 1u) << bad.err;
    // The finding itself goes to stdout; stderr keeps its single line.
    EXPECT_NE(bad.out.find("EXTSST"), std::string::npos);

    ToolRun missing = run("copy " + quoted(dir_ / "nope.xls") + " " + quoted(dir_ / "out.xls"));
    EXPECT_EQ(missing.status, 1);
    // A copy whose source cannot be read must not leave a destination file behind, not even an
    // empty one.
    EXPECT_FALSE(fs::exists(dir_ / "out.xls"));
}

TEST_F(XlsTool, CellsPrintsRowColumnAddressKindAndValue) {
    fs::path book = fixture("statements/worked_example.xls");
    ToolRun trades = run("cells " + quoted(book) + " 成交明细");
    ASSERT_EQ(trades.status, 0) << trades.err;
    // Row and column count from 0 while the address counts rows from 1: row 10, column 3 is D11.
    EXPECT_NE(trades.out.find("10\t3\tD11\ttext\tX\n"), std::string::npos) << trades.out;
    EXPECT_NE(trades.out.find("10\t6\tG11\tnumber\t10\n"), std::string::npos);
    EXPECT_NE(trades.out.find("11\t10\tK12\tnumber\t0.5\n"), std::string::npos);

    ToolRun first = run("cells " + quoted(book));  // the first worksheet
    ASSERT_EQ(first.status, 0) << first.err;
    // Different output shows that the sheet name was honoured above and that the default is
    // another sheet.
    EXPECT_NE(first.out, trades.out);

    ToolRun missing = run("cells " + quoted(book) + " NoSuchSheet");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("NoSuchSheet"), std::string::npos) << missing.err;
}

// No formula goes uncounted: check's line and a save after an edit count every FORMULA record once,
// as right already, renewed or kept with a reason; a circle (cycle_xlwt) and functions the
// evaluator lacks keep their old caches.
TEST_F(XlsTool, CheckAndTheSaveCountEveryFormulaCacheOnce) {
    struct Case {
        const char* file;
        // A lower bound on the caches that are kept, so a file may hold more such formulas without
        // breaking the test.
        size_t not_computed_at_least;
    };
    for (const Case c : {Case{"formulas/cycle_xlwt.xls", 3}, Case{"formulas/formulas_poi.xls", 1}, Case{"formulas/formulas_lo.xls", 1},
                         Case{"formulas/formulas_gnumeric.xls", 1}}) {
        const fs::path file = fixture(c.file);
        ToolRun records = run("records " + quoted(file));
        ASSERT_EQ(records.status, 0) << records.err;
        size_t formulas = 0;
        // Counts the records in the tool's own listing, by record number and name together. The
        // search resumes one character after the last hit, so no record is counted twice.
        for (size_t at = records.out.find(" 0006 FORMULA "); at != std::string::npos; at = records.out.find(" 0006 FORMULA ", at + 1)) ++formulas;
        ASSERT_GT(formulas, 0u) << c.file;

        ToolRun check = run("check " + quoted(file));
        const size_t line = check.out.find("公式缓存值：");
        ASSERT_NE(line, std::string::npos) << c.file << check.out;
        // not sscanf: the C library MinGW links knows no %zu
        static const std::regex counts("公式缓存值：([0-9]+) 个无误，([0-9]+) 个保存时换新值，([0-9]+) 个保留原缓存值");
        std::smatch m;
        // The match results point into the searched string, so it needs a name and must outlive
        // them; a temporary would not do.
        const std::string from_line = check.out.substr(line);
        ASSERT_TRUE(std::regex_search(from_line, m, counts)) << check.out;
        const size_t right = std::stoull(m[1]), renewed = std::stoull(m[2]), kept = std::stoull(m[3]);
        // The three groups must split the formulas without gap or overlap; a formula missed or
        // counted in two groups breaks the sum.
        EXPECT_EQ(right + renewed + kept, formulas) << c.file;
        EXPECT_GE(kept, c.not_computed_at_least) << c.file;
        EXPECT_NE(check.out.find("无法计算"), std::string::npos) << check.out;

        xls::Workbook book = xls::Workbook::open(file);
        xls::Worksheet* sheet = book.worksheet_at(0);
        ASSERT_TRUE(sheet) << c.file;
        sheet->set_number(200, 0, 1);  // may change what a formula over the column gives, not what it can compute
        (void)book.to_bytes();
        const xls::FormulaCacheReport& saved = book.last_save_caches();
        EXPECT_EQ(saved.right_already + saved.renewed + saved.kept_total(), formulas) << c.file;
        // The edit may move a formula between right and renewed, but the kept ones must be as many
        // as check announced before it.
        EXPECT_EQ(saved.kept_total(), kept) << c.file;
        // In these files the one reason for keeping a cache is that it could not be computed, so
        // this count equals the total.
        EXPECT_EQ(saved.kept_of(xls::FormulaCacheReport::Kept::NotComputed), kept) << c.file;
    }
}
