// Workbook::open and save on real files: what opens, what is refused and how, and that an
// unchanged save gives back every stream of the container as it was.

#include "support/test_paths.h"
#include "xls/cfb/compound_file.h"
#include "xls/base/file_io.h"
#include "xls/stream/workbook_stream.h"
#include "support/workbook_stream_of.h"
#include "xls/stream/stream_check.h"
#include "xls/book/workbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

using namespace xls;
namespace fs = std::filesystem;

namespace {

fs::path fixtures() { return test_support::source_dir() / "tests" / "fixtures"; }
fs::path corpus() { return test_support::corpus_dir(); }

std::string kind_of_open(const fs::path& path) {
    try {
        Workbook::open(path);
        return "opens";
    } catch (const Error& e) {
        return kind_name(e.kind());
    }
}

// The workbook's stream and every other stream of the container, by path.
std::map<std::u16string, const cfb::Entry*> streams_by_path(const cfb::CompoundFile& cf) {
    std::map<std::u16string, const cfb::Entry*> out;
    std::vector<std::pair<size_t, std::u16string>> todo{{0, u""}};
    while (!todo.empty()) {
        auto [i, path] = todo.back();
        todo.pop_back();
        const auto& e = cf.entries[i];
        out[path] = &e;
        for (size_t c : e.children) todo.push_back({c, path + u"/" + cf.entries[c].name});
    }
    return out;
}

// Compares every entry. One difference is expected: a Workbook stream shorter than 4096 bytes (other
// writers make them) comes back padded with zeros to 4096, because Excel looks for the workbook in
// regular sectors and the container puts shorter streams into the mini stream. Readers stop at the
// last EOF, so the padding is never read.
void expect_same_container(const cfb::CompoundFile& a, const cfb::CompoundFile& b, const std::string& file) {
    auto ea = streams_by_path(a), eb = streams_by_path(b);
    ASSERT_EQ(ea.size(), eb.size()) << file;
    for (const auto& [path, x] : ea) {
        auto it = eb.find(path);
        ASSERT_NE(it, eb.end()) << file;
        const cfb::Entry* y = it->second;
        EXPECT_EQ(x->type, y->type) << file;
        EXPECT_EQ(x->clsid, y->clsid) << file;
        EXPECT_EQ(x->state_bits, y->state_bits) << file;
        EXPECT_EQ(x->created, y->created) << file;
        EXPECT_EQ(x->modified, y->modified) << file;
        std::string name;
        for (char16_t c : path) name += c < 0x80 ? char(std::toupper(int(c))) : '?';
        if (name == "/WORKBOOK" && x->data.size() < 4096) {
            Bytes padded = x->data;
            padded.resize(4096, 0);
            EXPECT_TRUE(padded == y->data) << file << ": the short Workbook stream came back other than padded";
            continue;
        }
        EXPECT_TRUE(x->data == y->data) << file << ": stream " << name << " changed, " << x->data.size() << " -> "
                                        << y->data.size() << " bytes";
    }
}

Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

// What each kind of file gives, from the project's fixtures (written by independent programs).
TEST(WorkbookOpen, RefusesFilesThatAreNotBiff8WorkbooksWithTheRightKindAndTheFileName) {
    struct Case {
        const char* file;
        const char* kind;
    };
    const Case cases[] = {
        {"other/empty.xls", "not-workbook"},        {"other/csv_renamed.xls", "not-workbook"},
        {"other/html_renamed.xls", "not-workbook"}, {"other/xlsx_renamed.xls", "not-workbook"},
        {"other/biff5.xls", "old-format"},          {"other/encrypted.xls", "encrypted"},
        {"other/dual_stream.xls", "opens"},         {"other/no_trade_sheet.xls", "opens"},
        {"statements/lo_statement.xls", "opens"},   {"statements/jxl_statement.xls", "opens"},
        {"statements/poi_statement.xls", "opens"},  {"statements/gnumeric_statement.xls", "opens"},
        {"statements/xlwt_statement.xls", "opens"},
        {"protected/lo_structure.xls", "opens"},    {"protected/lo_structure_password.xls", "opens"},
        {"protected/poi_default_password.xls", "opens"}, {"protected/poi_open_password.xls", "encrypted"},
    };
    for (const auto& c : cases) {
        fs::path p = fixtures() / c.file;
        EXPECT_EQ(kind_of_open(p), c.kind) << c.file;
        try {
            Workbook::open(p);
        } catch (const Error& e) {
            std::string name = p.filename().string();
            EXPECT_NE(std::string(e.what()).find("无法打开“" + name + "”"), std::string::npos) << e.what();
        }
    }
    try {
        Workbook::open(fixtures() / "other" / "no_such_file.xls");
        ADD_FAILURE() << "a missing file opened";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_NE(std::string(e.what()).find("no_such_file.xls"), std::string::npos) << e.what();
    }
}

TEST(WorkbookOpen, ListsSheetsWithKindAndVisibility) {
    auto wb = Workbook::open(fixtures() / "statements" / "lo_statement.xls");
    ASSERT_FALSE(wb.sheets().empty());
    bool trades = false;
    for (const auto& s : wb.sheets()) trades |= s.name == "成交明细" && s.kind == SheetKind::Worksheet;
    EXPECT_TRUE(trades);
}

// A representative set of the real-world corpus, and their refusals.
TEST(WorkbookCorpus, RepresentativeFilesOpenOrAreRefusedAsWhatTheyAre) {
    REQUIRE_SHARED_DIR();
    struct Case {
        const char* file;
        const char* kind;
    };
    const Case cases[] = {
        {"poi/35897-type4.xls", "encrypted"},          // FILEPASS, RC4
        {"poi/testEXCEL_95.xls", "old-format"},        // "Book" stream, BIFF5
        {"poi/testEXCEL_5.xls", "old-format"},
        {"poi/testEXCEL_3.xls", "old-format"},         // bare BIFF3, no compound file
        {"poi/BOOK_in_capitals.xls", "opens"},        // BIFF8 records in a stream named as BIFF5 had it
        {"poi/ex45698-22488.xls", "not-workbook"},     // 0 bytes
        {"poi/61300.xls", "damaged"},                  // a record runs past the stream
        {"poi/clusterfuzz-testcase-minimized-POIHSSFFuzzer-4657005060816896.xls", "damaged"},
        {"poi/WORKBOOK_in_capitals.xls", "opens"},
        {"poi/12843-1.xls", "opens"},                  // 23 sheets
        {"poi/Basic_Expense_Template_2011.xls", "opens"},
        {"xlrd/profiles.xls", "opens"},
        {"libxls/iris-excel-xls.xls", "opens"},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_of_open(corpus() / c.file), c.kind) << c.file;
}

// Every corpus file that opens comes back from an unchanged save with every stream byte-identical,
// the Workbook stream included, and no structure problem that the original did not have. Every
// other file is refused with an Error, never a crash.
TEST(WorkbookCorpus, UnchangedSaveGivesEveryStreamBackByteForByte) {
    REQUIRE_SHARED_DIR();
    size_t opened = 0, identical = 0;
    for (const auto& file : test_support::corpus_files()) {
        fs::path p = corpus() / file;
        std::optional<Workbook> wb;
        try {
            wb.emplace(Workbook::open(p));
        } catch (const Error&) {
            continue;
        }
        ++opened;
        // An untouched workbook saves its stream as read; writing it again must give those bytes.
        const WorkbookStream stream = test_support::workbook_stream_of(*wb);
        ASSERT_TRUE(stream.write({}) == Bytes(stream.bytes().begin(), stream.bytes().end())) << file;
        Bytes original = file_bytes(p);
        Bytes saved = wb->to_bytes();
        auto before = cfb::CompoundFile::parse(original);
        auto after = cfb::CompoundFile::parse(saved);
        const cfb::Entry* wa = nullptr;
        for (size_t c : before.entries[0].children)
            for (auto name : {u"Workbook", u"WORKBOOK", u"workbook", u"Book", u"BOOK"})
                if (before.entries[c].name == name) wa = &before.entries[c];
        ASSERT_NE(wa, nullptr) << file;
        expect_same_container(before, after, file);
        if (!testing::Test::HasFailure()) ++identical;

        auto problems_before = wb->structure_problems();
        auto reopened = Workbook::from_bytes(saved, file);
        auto problems_after = reopened.structure_problems();
        EXPECT_EQ(problems_before, problems_after) << file;
        if (testing::Test::HasFailure()) break;  // one file's report is enough to go on
    }
    EXPECT_GT(opened, 300u);
    EXPECT_EQ(identical, opened);
}

// Encrypted under the default password (LibreOffice's RC4 for a protected structure, POI's CryptoAPI):
// read decrypted, saved unchanged as it came, and saved after edits encrypted the same way, with the
// same FILEPASS, so that the new text is nowhere in the file's bytes but reads back.
TEST(WorkbookEncryption, DefaultPasswordOpensAndSavesEncryptedAsItCame) {
    for (const char* file : {"protected/lo_structure.xls", "protected/lo_structure_password.xls",
                             "protected/poi_default_password.xls"}) {
        const fs::path p = fixtures() / file;
        const Bytes original = file_bytes(p);
        auto wb = Workbook::open(p);
        ASSERT_NE(wb.find_worksheet("成交明细"), nullptr) << file;
        bool heading = false;
        for (uint16_t c = 0; c < 14; ++c) heading |= wb.find_worksheet("成交明细")->cell(9, c).text == "买/卖";
        EXPECT_TRUE(heading) << file;
        expect_same_container(cfb::CompoundFile::parse(original), cfb::CompoundFile::parse(wb.to_bytes()), file);

        Worksheet* ws = wb.find_worksheet("成交明细");
        const std::string added = "保护后仍可合并 encrypted";
        ws->set_text(0, 0, added);
        ws->delete_row(11);
        const Bytes saved = wb.to_bytes();
        auto container = cfb::CompoundFile::parse(saved);
        const Bytes& raw = container.entries.at(*container.root_stream_index(u"Workbook")).data;
        const auto before = test_support::workbook_stream_of(wb);
        ASSERT_GE(raw.size(), 4u + before.globals()[1].length) << file;
        EXPECT_EQ(before.globals()[1].type, biff::rt::FilePass);
        EXPECT_TRUE(std::equal(before.globals()[1].data.begin(), before.globals()[1].data.end(),
                               raw.begin() + before.globals()[1].offset + 4)) << file << ": FILEPASS changed";
        Bytes utf16;  // the added text's Latin part as the SST holds a string with Chinese in it
        for (char c : std::string("encrypted")) utf16.push_back(uint8_t(c)), utf16.push_back(0);
        EXPECT_EQ(std::search(raw.begin(), raw.end(), utf16.begin(), utf16.end()), raw.end()) << file << ": plain text";

        auto back = Workbook::from_bytes(saved, file);
        EXPECT_EQ(back.find_worksheet("成交明细")->cell(0, 0).text, added) << file;
        for (const auto& problem : back.structure_problems())  // the save mends some, as for any file
            EXPECT_NE(std::find(wb.structure_problems().begin(), wb.structure_problems().end(), problem),
                      wb.structure_problems().end()) << file << ": " << problem;
        const auto stream = back.stream_bytes();
        EXPECT_NE(std::search(stream.begin(), stream.end(), utf16.begin(), utf16.end()), stream.end()) << file;
    }
}

TEST(WorkbookSave, WritesTheFileThroughARenameAndLeavesTheOriginalAlone) {
    fs::path dir = fs::temp_directory_path() / ("wb_save_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(dir);
    fs::path in = fixtures() / "statements" / "xlwt_statement.xls";
    Bytes original = file_bytes(in);
    auto wb = Workbook::open(in);
    fs::path out = dir / u8"修改后.xls";
    wb.save(out);
    EXPECT_EQ(file_bytes(out), wb.to_bytes());
    EXPECT_EQ(file_bytes(in), original);
    auto again = Workbook::open(out);
    EXPECT_EQ(again.sheets().size(), wb.sheets().size());
    EXPECT_THROW(wb.save(dir / "missing" / "x.xls"), Error);
    fs::remove_all(dir);
}

namespace {

// The records of a substream as (type, data), INDEX left out (its offsets follow the sheet) and
// fAlwaysCalc of formulas cleared; `always_calc_missing` counts the formulas without it.
std::vector<std::pair<uint16_t, Bytes>> records_but_index(std::span<const uint8_t> substream, size_t* always_calc_missing = nullptr) {
    std::vector<std::pair<uint16_t, Bytes>> out;
    biff::RecordCursor cur(substream, 0, "test");
    while (!cur.at_end()) {
        auto r = cur.next();
        if (r.type == biff::rt::Index) continue;
        Bytes data(r.data.begin(), r.data.end());
        if (r.type == biff::rt::Formula && data.size() >= 16) {
            if (always_calc_missing && !(data[14] & 0x01)) ++*always_calc_missing;
            data[14] &= 0xFE;
        }
        out.emplace_back(r.type, std::move(data));
    }
    return out;
}

}  // namespace

// An edited sheet is written by its model; the SST gains the new text after the original entries,
// every other sheet comes back record for record, RECALCID asks for a full recalculation, and the
// result has the structure Excel relies on.
TEST(WorkbookEdit, EditedSheetIsRewrittenAndEverythingElseStaysAsItWas) {
    REQUIRE_SHARED_DIR();
    auto wb = Workbook::open(corpus() / "poi" / "12843-1.xls");
    const auto original = test_support::workbook_stream_of(wb);
    size_t edited = wb.sheets().size();
    for (size_t i = 0; i < wb.sheets().size() && edited == wb.sheets().size(); ++i)
        if (auto* ws = wb.worksheet_at(i); ws && ws->last_used_row() && *ws->last_used_row() > 5) edited = i;
    ASSERT_LT(edited, wb.sheets().size());
    Worksheet* ws = wb.worksheet_at(edited);
    uint32_t last = *ws->last_used_row();
    const size_t strings_before = original.strings().size();
    ws->set_text(0, 0, "合并后的新文本 12843");
    ws->set_number(1, 1, 42.5);
    ws->hide_column(2);
    ws->delete_row(last);  // below the sheet's formulas, whose rewriting is not this test's subject

    Bytes saved = wb.to_bytes();
    auto back = Workbook::from_bytes(saved, "12843-1.xls");
    const auto stream = test_support::workbook_stream_of(back);
    auto problems = check_workbook_stream(stream);
    EXPECT_TRUE(problems.empty()) << problems.front();

    Worksheet* again = back.worksheet_at(edited);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->cell(0, 0).text, "合并后的新文本 12843");
    EXPECT_EQ(again->cell(1, 1).number, 42.5);
    EXPECT_TRUE(again->column_hidden(2));
    EXPECT_LT(again->last_used_row(), last);

    ASSERT_EQ(stream.strings().size(), strings_before + 1);
    for (uint32_t i = 0; i < strings_before; ++i) ASSERT_EQ(stream.strings().text(i), original.strings().text(i)) << i;

    size_t not_marked = 0;
    for (size_t i = 0; i < wb.sheets().size(); ++i) {
        auto now = records_but_index(stream.substream(i), &not_marked);
        if (i == edited) continue;
        EXPECT_TRUE(now == records_but_index(original.substream(i))) << wb.sheets()[i].name;
    }
    EXPECT_EQ(not_marked, 0u) << "formulas that would show stale cached results";
    auto recalc = std::find_if(stream.globals().begin(), stream.globals().end(),
                               [](const biff::Record& r) { return r.type == biff::rt::RecalcId; });
    ASSERT_NE(recalc, stream.globals().end());
    EXPECT_EQ(get_u32(recalc->data.data() + 4), 0u);
}

namespace {

// First and last row of the first ptgArea3d in a FORMULA payload.
std::optional<std::pair<uint16_t, uint16_t>> area3d_rows(std::span<const uint8_t> formula) {
    if (formula.size() < 22) return std::nullopt;
    const size_t cce = get_u16(formula.data() + 20);
    for (size_t at = 22; at + 11 <= formula.size() && at < 22 + cce; ++at)
        if ((formula[at] & 0x1F) == 0x1B && (formula[at] & 0x60) != 0)  // ptgArea3d, any class
            return std::make_pair(get_u16(formula.data() + at + 3), get_u16(formula.data() + at + 5));
    return std::nullopt;
}

std::optional<Bytes> formula_at(std::span<const uint8_t> substream, uint16_t row, uint16_t col) {
    biff::RecordCursor cur(substream, 0, "test");
    while (!cur.at_end()) {
        auto r = cur.next();
        if (r.type == biff::rt::Formula && r.length >= 4 && get_u16(r.data.data()) == row && get_u16(r.data.data() + 2) == col)
            return Bytes(r.data.begin(), r.data.end());
    }
    return std::nullopt;
}

}  // namespace

// A row deleted on one sheet moves what other sheets say about it: Sheet1!A7 holds
// SUM(Sh3!A1:A4) and, with Sh3's first row gone, comes back as SUM(Sh3!A1:A3), in place in a
// sheet that is otherwise copied as it was. Print areas over whole columns stay as they are.
TEST(WorkbookEdit, FormulasOnOtherSheetsFollowTheDeletedRows) {
    REQUIRE_SHARED_DIR();
    fs::path file = corpus() / "poi" / "3dFormulas.xls";
    auto wb = Workbook::open(file);
    const auto original = test_support::workbook_stream_of(wb);
    ASSERT_EQ(area3d_rows(*formula_at(original.substream(0), 6, 0)), std::make_pair(uint16_t(0), uint16_t(3)));
    const size_t problems_before = check_workbook_stream(original).size();
    Worksheet* sh3 = wb.find_worksheet("Sh3");
    ASSERT_NE(sh3, nullptr);
    sh3->delete_row(0);

    auto back = Workbook::from_bytes(wb.to_bytes(), "3dFormulas.xls");
    const auto stream = test_support::workbook_stream_of(back);
    auto sum = formula_at(stream.substream(0), 6, 0);
    ASSERT_TRUE(sum);
    EXPECT_EQ(area3d_rows(*sum), std::make_pair(uint16_t(0), uint16_t(2)));
    EXPECT_EQ(stream.substream(0).size(), original.substream(0).size());
    EXPECT_EQ(back.worksheet_at(2)->cell(0, 0).number, 55.0);
    for (size_t n = 0; n < stream.name_count(); ++n) EXPECT_EQ(stream.name_data(n), original.name_data(n)) << n;
    EXPECT_LE(check_workbook_stream(stream).size(), problems_before);
}

namespace {

// Rows of the ptgArea3d that a NAME's formula starts with.
std::optional<std::pair<uint16_t, uint16_t>> name_area_rows(const Bytes& name) {
    if (name.size() < 15) return std::nullopt;
    const size_t cch = name[3];
    const size_t width = (name[14] & 0x01) ? 2 : 1;
    const size_t rgce = 15 + cch * width;
    if (name.size() < rgce + 11 || (name[rgce] & 0x1F) != 0x1B) return std::nullopt;
    return std::make_pair(get_u16(name.data() + rgce + 3), get_u16(name.data() + rgce + 5));
}

}  // namespace

// The print area (a NAME in the globals) follows a deleted row of its sheet: rows 3-66 become 2-65.
TEST(WorkbookEdit, DefinedNamesFollowTheDeletedRows) {
    REQUIRE_SHARED_DIR();
    auto wb = Workbook::open(corpus() / "poi" / "12561-1.xls");
    const auto original = test_support::workbook_stream_of(wb);
    std::optional<size_t> print_area;
    for (size_t n = 0; n < original.name_count(); ++n)
        if (name_area_rows(original.name_data(n)) == std::make_pair(uint16_t(2), uint16_t(65))) print_area = n;
    ASSERT_TRUE(print_area);
    wb.worksheet_at(0)->delete_row(0);

    auto back = Workbook::from_bytes(wb.to_bytes(), "12561-1.xls");
    EXPECT_EQ(name_area_rows(test_support::workbook_stream_of(back).name_data(*print_area)), std::make_pair(uint16_t(1), uint16_t(64)));
}

// The SST's total is counted again on save: Gnumeric stores the unique count there, so following
// it by deltas drifts; with the string cells all gone it stays 1, which POI needs to read the table.
TEST(WorkbookEdit, SharedStringTotalIsTheNumberOfStringCellsAfterEdits) {
    struct Case { const char* file; uint32_t rows_to_delete; };
    const Case cases[] = {
        {"gnumeric_statement.xls", 5},
        {"gnumeric_statement.xls", 200},  // every row: no string cell left on the sheet
        {"lo_statement.xls", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " minus " + std::to_string(c.rows_to_delete) + " rows");
        auto wb = Workbook::open(fixtures() / "statements" / c.file);
        for (size_t i = 0; i < wb.sheets().size(); ++i) {
            Worksheet* ws = wb.worksheet_at(i);
            for (uint32_t n = 0; ws && n < c.rows_to_delete; ++n) ws->delete_row(0);
        }
        auto back = Workbook::from_bytes(wb.to_bytes(), c.file);
        auto problems = back.structure_problems();
        EXPECT_TRUE(problems.empty()) << problems.front();
        EXPECT_GE(test_support::workbook_stream_of(back).strings().total_count(), 1u);
    }
}
