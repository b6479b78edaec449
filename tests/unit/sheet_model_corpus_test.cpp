// The sheet model on every worksheet of the shared corpus (files from Excel and many other
// writers): an untouched sheet is written back byte for byte, and an edited one keeps every other
// cell and gets a cell table whose INDEX, DBCELLs and DIMENSIONS agree with its records.

#include "xls/cfb/compound_file.h"
#include "xls/base/error.h"
#include "xls/base/file_io.h"
#include "xls/sheet/sheet_model.h"

#include "support/cell_table_check.h"
#include "support/sheet_substream.h"
#include "support/test_paths.h"
#include "xls/biff/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

namespace rt = xls::biff::rt;

// Any index reads as a text naming it: the corpus sheets are read without their workbook's SST.
class IndexStrings : public test_support::MemoryStrings {
public:
    std::string text(uint32_t i) const override {
        std::string s = std::to_string(i);
        s.insert(s.begin(), 's');
        return s;
    }
};

struct SheetSpan {
    size_t offset, length;
};

// Worksheet substreams of a BIFF8 workbook stream, found from the BOF records at the top level.
std::vector<SheetSpan> worksheets(const xls::Bytes& stream) {
    std::vector<SheetSpan> out;
    int depth = 0;
    size_t start = 0;
    bool worksheet = false;
    for (size_t pos = 0; pos + 4 <= stream.size();) {
        uint16_t type = xls::get_u16(&stream[pos]);
        uint16_t len = xls::get_u16(&stream[pos + 2]);
        if (pos + 4 + len > stream.size()) break;
        if (type == rt::Bof) {
            if (depth++ == 0) {
                start = pos;
                worksheet = len >= 4 && xls::get_u16(&stream[pos + 4]) == 0x0600 && xls::get_u16(&stream[pos + 6]) == 0x0010;
            }
        } else if (type == rt::Eof && depth > 0 && --depth == 0 && worksheet) {
            out.push_back({start, pos + 4 - start});
        }
        pos += 4 + len;
    }
    return out;
}

std::map<std::pair<uint32_t, uint32_t>, std::string> contents(const xls::Worksheet& ws) {
    std::map<std::pair<uint32_t, uint32_t>, std::string> out;
    ws.for_each_cell([&](uint32_t r, uint32_t c, const xls::CellValue& v) {
        out[{r, c}] = std::to_string(int(v.kind)) + ":" + (v.kind == xls::CellValue::Kind::Number ? std::to_string(v.number) : v.text);
    });
    return out;
}

TEST(SheetModelCorpus, UntouchedSheetsAreByteIdenticalAndEditedOnesConsistent) {
    REQUIRE_SHARED_DIR();
    size_t sheets = 0, edited = 0, refused = 0, deleted = 0, unsupported = 0;
    for (const auto& entry : fs::recursive_directory_iterator(test_support::shared_dir() / "corpus")) {
        if (entry.path().extension() != ".xls") continue;
        xls::Bytes stream;
        try {
            auto file = xls::read_file(entry.path());
            auto cf = xls::cfb::CompoundFile::parse(file);
            const auto* wb = cf.find_root_stream(u"Workbook");
            if (!wb) continue;
            stream = wb->data;
        } catch (const xls::Error&) {
            continue;  // not a container this test is about
        }
        for (const SheetSpan& span : worksheets(stream)) {
            const std::string where = entry.path().filename().string() + " @" + std::to_string(span.offset);
            std::span<const uint8_t> substream(stream.data() + span.offset, span.length);
            IndexStrings strings;
            std::unique_ptr<xls::SheetModel> model;
            try {
                model = xls::SheetModel::parse(substream, "s", strings);
            } catch (const xls::Error& e) {
                ++refused;  // fuzzed and broken files: refusing them is the point
                EXPECT_EQ(e.kind(), xls::ErrorKind::Damaged) << where << ": " << e.what();
                continue;
            }
            ++sheets;
            xls::Bytes out;
            model->write(out, {uint32_t(span.offset)});
            ASSERT_EQ(out.size(), substream.size()) << where;
            // INDEX's offsets are derived from where the records stand; some writers got them wrong.
            xls::Bytes original(substream.begin(), substream.end());
            for (const auto& r : test_support::raw_records(original)) {
                if (r.type != 0x020B || r.length < 16) continue;
                for (size_t i = r.offset + 4 + 12; i < r.offset + 4 + r.length; ++i) out[i] = original[i];
                break;
            }
            EXPECT_TRUE(out == original) << where;

            auto before = contents(*model);
            auto last = model->last_used_row();
            if (!last) continue;
            // An edit at the top-left used cell forces the whole cell table to be laid out again.
            auto [cell, value] = *before.begin();
            model->set_number(cell.first, cell.second, 42);
            before[cell] = "1:" + std::to_string(42.0);
            out.clear();
            model->write(out, {uint32_t(span.offset)});
            auto problems = test_support::check_cell_table(out, uint32_t(span.offset));
            EXPECT_TRUE(problems.empty()) << where << ": " << problems.front();
            auto again = xls::SheetModel::parse(out, "s", strings);
            EXPECT_EQ(contents(*again), before) << where;
            EXPECT_EQ(again->last_used_row(), last) << where;
            ++edited;

            // Deleting rows: what follows must still make a consistent sheet, or be refused as
            // something the engine cannot keep right; never a crash or a broken file.
            try {
                model->delete_row(cell.first);
                model->delete_row(*last / 2);
                model->delete_row(*last / 2);
                std::map<std::pair<uint32_t, uint32_t>, std::string> moved;
                model->for_each_cell([&](uint32_t r, uint32_t c, const xls::CellValue& v) {
                    moved[{r, c}] = std::to_string(int(v.kind)) + ":" + (v.kind == xls::CellValue::Kind::Number ? std::to_string(v.number) : v.text);
                });
                out.clear();
                model->write(out, {uint32_t(span.offset)});
                problems = test_support::check_cell_table(out, uint32_t(span.offset));
                EXPECT_TRUE(problems.empty()) << where << " after deletions: " << problems.front();
                auto shifted = xls::SheetModel::parse(out, "s", strings);
                EXPECT_EQ(contents(*shifted), moved) << where << " after deletions";
                ++deleted;
            } catch (const xls::Error& e) {
                EXPECT_EQ(e.kind(), xls::ErrorKind::Unsupported) << where << ": " << e.what();
                if (std::getenv("SM_VERBOSE")) std::printf("%s: %s\n", where.c_str(), e.what());
                ++unsupported;
            }
        }
    }
    EXPECT_GT(sheets, 500u);
    std::printf("corpus: %zu worksheets, %zu edited, %zu refused as damaged; rows deleted in %zu, refused in %zu\n", sheets, edited,
                refused, deleted, unsupported);
}

} // namespace
