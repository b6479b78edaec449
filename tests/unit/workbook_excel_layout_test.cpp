// The workbooks of the corpus that Excel wrote, with every worksheet's cell table laid out again (one
// number or text cell set to what it holds): the Workbook stream comes back as Excel wrote it, apart
// from the marks of a full recalculation (RECALCID's build, fAlwaysCalc on FORMULA and ARRAY). So
// the ROW blocks, DBCELL, INDEX and DIMENSIONS the engine derives are Excel's own. The files whose
// stream differs are listed in tests/corpus/excel_layout_differences.tsv with the records and why.
// (An unchanged save copies every stream byte for byte: workbook_open_save_test.cpp.)

#include "support/cell_table_check.h"
#include "support/test_paths.h"
#include "xls/biff/records.h"
#include "xls/cfb/compound_file.h"
#include "xls/base/error.h"
#include "xls/stream/workbook_stream.h"
#include "support/workbook_stream_of.h"
#include "xls/book/workbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

using namespace xls;
namespace fs = std::filesystem;

namespace {

namespace rt = xls::biff::rt;

fs::path corpus() { return test_support::corpus_dir(); }

// file -> the records that differ, as the table lists them ("DBCELL,INDEX").
std::map<std::string, std::string> expected_differences() {
    std::ifstream in(test_support::source_dir() / "tests" / "corpus" / "excel_layout_differences.tsv");
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("file\t", 0) == 0) continue;
        std::istringstream cols(line);
        std::string file, records;
        std::getline(cols, file, '\t');
        std::getline(cols, records, '\t');
        out[file] = records;
    }
    return out;
}

// Excel 2000 and later write 1997 as the BOF's year; Excel 97 and the Mac versions 1995 or 1996
// with their own build. Build 3515 with 1996 is Excel 97's, which LibreOffice, Gnumeric, xlwt and
// others copy, and 4307 is Apache POI's: those are not told apart from Excel and left out.
bool written_by_excel(std::span<const uint8_t> stream) {
    if (stream.size() < 20 || get_u16(stream.data()) != biff::rt::Bof || get_u16(stream.data() + 4) != biff::kBiff8Version)
        return false;
    uint16_t build = get_u16(stream.data() + 8), year = get_u16(stream.data() + 10);
    if (year == 1997) return true;
    return (year == 1995 || year == 1996) && build != 3515 && build != 4307;
}

// A cell to set to what it holds, so that its sheet's cell table is laid out again: the first
// NUMBER record at the top level of the worksheet substream, or else the first LABELSST.
struct SameValue {
    uint16_t row = 0, col = 0;
    std::optional<double> number;
    std::optional<uint32_t> string;
};

std::optional<SameValue> cell_to_rewrite(std::span<const uint8_t> substream) {
    Bytes s(substream.begin(), substream.end());
    int depth = 0;
    std::optional<SameValue> label;
    for (const auto& r : test_support::raw_records(s)) {
        if (r.type == biff::rt::Bof) ++depth;
        if (r.type == biff::rt::Eof) --depth;
        if (depth != 1) continue;
        if (r.type == rt::Number && r.length == 14) {
            double v;
            std::memcpy(&v, r.data + 6, 8);  // little-endian like every machine this builds for
            return SameValue{get_u16(r.data), get_u16(r.data + 2), v, std::nullopt};
        }
        if (r.type == rt::LabelSst && r.length == 10 && !label)
            label = SameValue{get_u16(r.data), get_u16(r.data + 2), std::nullopt, get_u32(r.data + 6)};
    }
    return label;
}

// The names of the records of `after` that differ from `before`, with the full-recalculation marks
// aside; "layout" when the records themselves do not line up.
std::string differing_records(const Bytes& before, const Bytes& after) {
    auto a = test_support::raw_records(before), b = test_support::raw_records(after);
    std::set<std::string> names;
    auto name = [](uint16_t type) {
        const char* n = biff::record_name(type);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", type);
        return std::string(n ? n : hex);
    };
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i].type != b[i].type || a[i].length != b[i].length) {
            names.insert("layout from " + name(a[i].type));
            break;
        }
        if (a[i].type == rt::RecalcId) continue;  // RECALCID
        Bytes x(a[i].data, a[i].data + a[i].length), y(b[i].data, b[i].data + b[i].length);
        if (a[i].type == biff::rt::Formula && x.size() > 14) x[14] |= 1, y[14] |= 1;
        if (a[i].type == rt::Array && x.size() > 6) x[6] |= 1, y[6] |= 1;  // ARRAY
        if (x != y) names.insert(name(a[i].type));
    }
    // A stream shorter than 4096 bytes comes back padded with zeros to that size (see
    // workbook_open_save_test.cpp); the padding reads as empty records of type 0.
    bool padding = std::all_of(b.begin() + std::ptrdiff_t(n), b.end(), [](const auto& r) { return r.type == 0 && r.length == 0; });
    if (names.empty() && (a.size() > b.size() || !padding)) names.insert("record count");
    std::string out;
    for (const auto& s : names) out += (out.empty() ? "" : ",") + s;
    return out;
}

TEST(WorkbookExcelLayout, CellTablesLaidOutAgainAreExcelsOwn) {
    REQUIRE_SHARED_DIR();
    const auto expected = expected_differences();
    std::map<std::string, std::string> found;
    size_t excel = 0, relaid = 0;
    for (const auto& file : test_support::corpus_files()) {
        std::optional<Workbook> wb;
        try {
            wb.emplace(Workbook::open(corpus() / file));
        } catch (const Error&) {
            continue;
        }
        const auto stream = test_support::workbook_stream_of(*wb);
        if (!written_by_excel(stream.bytes())) continue;
        ++excel;
        const Bytes original(stream.bytes().begin(), stream.bytes().end());
        bool any = false;
        std::string refused;
        for (size_t i = 0; i < wb->sheets().size(); ++i) {
            if (wb->sheets()[i].kind != SheetKind::Worksheet) continue;
            auto cell = cell_to_rewrite(stream.substream(i));
            if (!cell || (cell->string && *cell->string >= stream.strings().size())) continue;
            try {
                Worksheet* ws = wb->worksheet_at(i);
                ASSERT_NE(ws, nullptr) << file;
                if (cell->number) ws->set_number(cell->row, cell->col, *cell->number);
                else ws->set_text(cell->row, cell->col, stream.strings().text(*cell->string));
                any = true;
            } catch (const Error& e) {
                refused = std::string("refused: ") + kind_name(e.kind());
            }
        }
        if (!any && refused.empty()) continue;  // no number or text cell anywhere
        ++relaid;
        std::string diff = refused;
        if (diff.empty()) {
            try {
                Bytes saved = wb->to_bytes();
                auto cf = cfb::CompoundFile::parse(saved);
                std::optional<size_t> at = cf.root_stream_index(u"Workbook");
                if (!at) at = cf.root_stream_index(u"Book");
                const cfb::Entry* e = at ? &cf.entries[*at] : nullptr;
                ASSERT_NE(e, nullptr) << file;
                diff = differing_records(original, e->data);
            } catch (const Error& e) {
                diff = std::string("save refused: ") + kind_name(e.kind());
            }
        }
        if (!diff.empty()) found[file] = diff;
    }
    for (const auto& [file, records] : found) {
        auto it = expected.find(file);
        EXPECT_TRUE(it != expected.end() && it->second == records)
            << file << ": laid out again, differs from Excel's in " << records << "; the table says "
            << (it == expected.end() ? std::string("identical") : it->second);
    }
    for (const auto& [file, records] : expected)
        EXPECT_TRUE(found.count(file)) << file << ": the table says " << records << ", but it comes back as Excel wrote it";
    EXPECT_GT(relaid, 200u);
    std::printf("Excel-written: %zu files, %zu laid out again, %zu differ from Excel's bytes\n", excel, relaid, found.size());
}

}  // namespace
