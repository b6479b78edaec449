// A pivot cache's source under row deletion: the DCONREF that names the edited sheet moves and
// shrinks, others stay; the cache's records go with fSaveData; on LibreOffice's pivot workbooks,
// plain and encrypted under the default password.

#include "support/test_paths.h"
#include "support/workbook_stream_of.h"
#include "xls/base/file_io.h"
#include "xls/biff/records.h"
#include "xls/book/workbook.h"
#include "xls/cfb/compound_file.h"
#include "xls/crypt/stream_encryption.h"
#include "xls/shift/rewriters.h"

#include <gtest/gtest.h>

#include <string>

using namespace xls;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kSxDbb = 0x00C8;

RowMap deleted(uint32_t first, uint32_t last) {
    std::vector<bool> d(kMaxRows, false);
    for (uint32_t r = first; r <= last; ++r) d[r] = true;
    return RowMap(d);
}

// DCONREF over rows [r1, r2] of columns A:M; `file`: the DConFile's characters.
Bytes dconref(uint16_t r1, uint16_t r2, std::u16string file, bool high_byte) {
    Bytes b;
    put_u16(b, r1);
    put_u16(b, r2);
    b.push_back(0);
    b.push_back(12);
    put_u16(b, uint16_t(file.size()));
    b.push_back(high_byte ? 1 : 0);
    for (char16_t c : file) {
        b.push_back(uint8_t(c));
        if (high_byte) b.push_back(uint8_t(c >> 8));
    }
    b.push_back(0);  // unused, after a self reference
    return b;
}

std::pair<uint16_t, uint16_t> rows_of(const Bytes& dconref) { return {get_u16(&dconref[0]), get_u16(&dconref[2])}; }

fs::path pivot_fixture(const char* name) { return test_support::source_dir() / "tests" / "fixtures" / "pivot" / name; }

// The records of a stream of records, as (type, length).
std::vector<std::pair<uint16_t, uint16_t>> layout(std::span<const uint8_t> stream) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    biff::RecordCursor cur(stream, 0, "test");
    while (auto r = cur.try_next()) out.emplace_back(r->type, r->length);
    return out;
}

const cfb::Entry* cache_stream(const cfb::CompoundFile& cf) {
    for (size_t s : cf.entries[0].children)
        if (cf.entries[s].name == u"_SX_DB_CUR")
            for (size_t c : cf.entries[s].children)
                if (cf.entries[c].name == u"0001") return &cf.entries[c];
    return nullptr;
}

// The DCONREF of a saved workbook's globals, and its cache stream as it stands in the file.
struct Saved {
    Bytes source;
    Bytes cache;
};
Saved saved_pivot(const Bytes& file) {
    auto book = Workbook::from_bytes(file, "saved.xls");
    const auto stream = test_support::workbook_stream_of(book);
    Saved out;
    for (const auto& r : stream.globals())
        if (r.type == biff::rt::DConRef) out.source.assign(r.data.begin(), r.data.end());
    const auto cf = cfb::CompoundFile::parse(file);
    if (const cfb::Entry* cache = cache_stream(cf)) out.cache = cache->data;
    return out;
}

std::optional<crypt::StreamEncryption> encryption_of(const Bytes& file) {
    auto cf = cfb::CompoundFile::parse(file);
    return crypt::StreamEncryption::of(cf.entries.at(*cf.root_stream_index(u"Workbook")).data);
}

// The encrypted fixture with its pivot cache encrypted too, under the workbook's key, as Excel
// writes one (LibreOffice leaves it plain).
Bytes with_encrypted_cache(const Bytes& file) {
    auto cf = cfb::CompoundFile::parse(file);
    for (size_t s : cf.entries[0].children)
        if (cf.entries[s].name == u"_SX_DB_CUR")
            for (size_t c : cf.entries[s].children) encryption_of(file)->apply_to_other_stream(cf.entries[c].data);
    return cf.serialize();
}

}  // namespace

TEST(PivotSource, TheRangeOfTheEditedSheetMovesAndShrinksOthersStay) {
    const std::u16string self = u"\x02成交明细";
    const RowMap rows = deleted(11, 28);  // 18 fills of rows 12-29
    const RowShiftContext ctx(rows, {}, false);
    struct Case {
        const char* what;
        Bytes dconref;
        std::pair<uint16_t, uint16_t> rows;
    };
    const Case cases[] = {
        {"the source over the fills shrinks", dconref(9, 49, self, true), {9, 31}},
        {"a source below moves up", dconref(60, 70, self, true), {42, 52}},
        {"a source above stays", dconref(0, 5, self, true), {0, 5}},
        {"another sheet of this workbook stays", dconref(9, 49, u"\x02持仓明细", true), {9, 49}},
        {"a sheet of another workbook of that name stays", dconref(9, 49, u"\x01" u"a.xls\x03成交明细", true), {9, 49}},
        {"a name that only starts alike stays", dconref(9, 49, u"\x02成交明细2", true), {9, 49}},
        {"no file at all stays", dconref(9, 49, u"", false), {9, 49}},
    };
    for (const auto& c : cases) {
        const Bytes out = shift_source_range(c.dconref, "成交明细", ctx);
        EXPECT_EQ(rows_of(out), c.rows) << c.what;
        EXPECT_EQ(out.size(), c.dconref.size()) << c.what;
        EXPECT_TRUE(std::equal(out.begin() + 4, out.end(), c.dconref.begin() + 4)) << c.what;
    }
    // compressed characters name the sheet as well
    EXPECT_EQ(rows_of(shift_source_range(dconref(9, 49, u"\x02Trades", false), "Trades", ctx)), std::make_pair(uint16_t(9), uint16_t(31)));
}

TEST(PivotSource, ASourceThatLosesEveryRowOrIsCutShortIsRefused) {
    const RowMap rows = deleted(9, 49);
    const RowShiftContext ctx(rows, {}, false);
    try {
        shift_source_range(dconref(9, 49, u"\x02成交明细", true), "成交明细", ctx);
        ADD_FAILURE() << "a source without rows was kept";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
        EXPECT_NE(std::string(e.what()).find("数据透视表"), std::string::npos) << e.what();
    }
    Bytes cut = dconref(9, 49, u"\x02成交明细", true);
    cut.resize(12);
    EXPECT_THROW(shift_source_range(cut, "成交明细", ctx), Error);
    EXPECT_THROW(shift_source_range(Bytes{9, 0, 49}, "成交明细", ctx), Error);
}

TEST(PivotCache, RecordsGoFromAPlainCacheAndStayInAnyOther) {
    const auto file = read_file(pivot_fixture("pivot_lo.xls"));
    const auto cf = cfb::CompoundFile::parse(file);
    ASSERT_NE(cache_stream(cf), nullptr);
    const Bytes cache = cache_stream(cf)->data;
    const auto before = layout(cache);
    ASSERT_EQ(std::count(before.begin(), before.end(), std::make_pair(kSxDbb, before[before.size() - 2].second)), 40);

    const auto dropped = drop_pivot_cache_records(cache, 1);
    ASSERT_TRUE(dropped);
    const auto after = layout(*dropped);
    size_t kept = 0;
    while (before[kept].first != kSxDbb) ++kept;
    ASSERT_EQ(after.size(), kept + 1);
    EXPECT_TRUE(std::equal(after.begin(), after.end() - 1, before.begin()));
    EXPECT_EQ(after.back(), std::make_pair(uint16_t(0x000A), uint16_t(0)));
    EXPECT_EQ(get_u32(&(*dropped)[4]), 0u);                          // crdbdb
    EXPECT_EQ(get_u16(&(*dropped)[10]), get_u16(&cache[10]) & ~1u);  // fSaveData cleared, the rest kept
    EXPECT_TRUE(std::equal(dropped->begin() + 12, dropped->end() - 4, cache.begin() + 12));
    EXPECT_FALSE(drop_pivot_cache_records(*dropped, 1));  // nothing saved, nothing to drop
    EXPECT_FALSE(drop_pivot_cache_records(cache, 2));     // another cache's stream

    Bytes item_among_records = cache;  // a field's value stored with its record: an SXNUM after an SXDBB
    const size_t last = item_among_records.size() - 4 - before[before.size() - 2].second - 4;
    set_u16(&item_among_records[last], 0x00C9);
    EXPECT_FALSE(drop_pivot_cache_records(item_among_records, 1));
    Bytes not_all_atoms = cache;
    size_t at = 0;
    for (size_t k = 0; before[k].first != 0x00C7; ++k) at += 4 + before[k].second;
    set_u16(&not_all_atoms[at + 4], uint16_t(get_u16(&not_all_atoms[at + 4]) & ~1u));
    EXPECT_FALSE(drop_pivot_cache_records(not_all_atoms, 1));
    Bytes cut(cache.begin(), cache.end() - 4);  // no EOF
    EXPECT_FALSE(drop_pivot_cache_records(cut, 1));
    EXPECT_FALSE(drop_pivot_cache_records(Bytes{0xC6, 0, 2, 0, 1}, 1));
    EXPECT_FALSE(drop_pivot_cache_records(Bytes{}, 1));
}

// Deleting 18 fills through the workbook: the saved source is A10:M32 and the cache lost its
// records, in an encrypted workbook too, where the cache is encrypted with the workbook's key and
// comes back so, reading as the plain one's (LibreOffice wrote both from one statement). A cache
// left plain in an encrypted workbook, as LibreOffice writes it, is no cache to its readers: it
// stays as it was.
TEST(PivotCache, TheWorkbookSavesTheMovedSourceAndTheCacheWithoutRecords) {
    const Bytes plain_file = read_file(pivot_fixture("pivot_lo.xls"));
    const Bytes protected_file = read_file(pivot_fixture("pivot_protected_lo.xls"));
    const Bytes encrypted_cache = with_encrypted_cache(protected_file);
    ASSERT_FALSE(saved_pivot(encrypted_cache).cache == saved_pivot(protected_file).cache);
    std::optional<Saved> plain;
    for (const auto& [name, file] : {std::pair{"plain", plain_file}, std::pair{"protected", protected_file},
                                     std::pair{"protected, cache encrypted", encrypted_cache}}) {
        auto book = Workbook::from_bytes(file, name);
        Worksheet* ws = book.find_worksheet("成交明细");
        ASSERT_NE(ws, nullptr);
        for (int k = 0; k < 18; ++k) ws->delete_row(11);
        const Bytes out = book.to_bytes();
        Saved saved = saved_pivot(out);
        if (file == encrypted_cache) encryption_of(out)->apply_to_other_stream(saved.cache);
        ASSERT_EQ(saved.source.size(), 20u) << name;
        EXPECT_EQ(rows_of(saved.source), std::make_pair(uint16_t(9), uint16_t(31))) << name;
        const auto records = layout(saved.cache);
        EXPECT_EQ(std::count_if(records.begin(), records.end(), [](auto r) { return r.first == kSxDbb; }),
                  file == protected_file ? 40 : 0) << name;
        ASSERT_FALSE(records.empty()) << name;
        EXPECT_EQ(records.front().first, 0x00C6) << name;
        EXPECT_EQ(records.back().first, 0x000A) << name;
        if (!plain) plain = saved;
        else if (file == protected_file) EXPECT_TRUE(saved.cache == saved_pivot(protected_file).cache) << name;
        else EXPECT_TRUE(saved.cache == plain->cache) << name;
    }
    auto book = Workbook::open(pivot_fixture("pivot_lo.xls"));
    for (int k = 0; k < 41; ++k) book.find_worksheet("成交明细")->delete_row(9);
    try {
        book.to_bytes();
        ADD_FAILURE() << "a pivot source without rows was saved";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
        EXPECT_NE(std::string(e.what()).find("数据透视表"), std::string::npos) << e.what();
    }
}
