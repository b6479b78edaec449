// The Workbook stream on its own (no container): shared strings split across CONTINUE records,
// faithful copies, sheets that move when the globals grow, refusals.

#include "xls/stream/workbook_stream.h"
#include "xls/stream/stream_check.h"
#include "xls/base/file_io.h"
#include "xls/cfb/compound_file.h"
#include "xls/sheet/sheet_model.h"

#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

using namespace xls;

namespace {

// Puts the four-byte BIFF header, type then data length, in front of the data. The length field is
// 16 bits wide and nothing is split here, so callers cut longer data into CONTINUE records
// themselves. The 4 that keeps turning up in the offsets below is this header.
Bytes rec(uint16_t type, const Bytes& data) {
    Bytes out;
    put_u16(out, type);
    put_u16(out, uint16_t(data.size()));
    put_bytes(out, data);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) put_bytes(out, p);
    return out;
}

// Always 20 bytes: a 4-byte header and 16 bytes of data, with the version first. The tests count
// on that size when they work out where the next record starts, and on the version standing at
// stream offset 4 when they overwrite it.
Bytes bof(uint16_t dt, uint16_t version = 0x0600) {
    Bytes d;
    put_u16(d, version);
    put_u16(d, dt);
    put_u16(d, 0x0DBB);
    put_u16(d, 0x07CC);
    put_u32(d, 0x000100C1);
    put_u32(d, 0x00000406);
    return rec(biff::rt::Bof, d);
}

Bytes eof() { return rec(biff::rt::Eof, {}); }

// The record takes 12 bytes plus one for each character: 13 for "A", 15 for "One". The position is
// the first data field, so it can be patched at record start + 4 once the sheet's place is known.
// The zero after the length says the name is stored one byte per character, which is why only
// ASCII names fit.
Bytes boundsheet(uint32_t pos, const std::string& ascii_name, uint8_t dt = 0, uint8_t hidden = 0) {
    Bytes d;
    put_u32(d, pos);
    put_u8(d, hidden);
    put_u8(d, dt);
    put_u8(d, uint8_t(ascii_name.size()));
    put_u8(d, 0);
    for (char c : ascii_name) put_u8(d, uint8_t(c));
    return rec(biff::rt::BoundSheet8, d);
}

// Values go out low byte first, so a pair can also stand for a 32-bit field: {6, 0} in the SST
// pieces is the 32-bit size 6.
Bytes u16s(std::initializer_list<uint16_t> v) {
    Bytes d;
    for (auto x : v) put_u16(d, x);
    return d;
}

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// SST pieces that split every way a string can be split: a rich string whose runs go on in a
// CONTINUE, a string that starts compressed and goes on in UTF-16, phonetic data cut in two.
std::vector<Bytes> split_sst_segments() {
    // The first segment holds 29 bytes: 8 of counts, 8 for "hello", and 13 for "abcd" up to its
    // first formatting run. Flag 0x08 announces the run count that follows the flags, here 2, so a
    // reader must still expect 4 bytes of run when the record ends.
    Bytes first;
    put_u32(first, 4);  // total: the LABELSST records of the two sheets
    put_u32(first, 4);  // unique
    put_bytes(first, cat({u16s({5}), {0x00}, ascii("hello")}));
    put_bytes(first, cat({u16s({4}), {0x08}, u16s({2}), ascii("abcd"), u16s({0, 1})}));  // first run
    // A run that goes on in a CONTINUE has no flags byte in front of it, so these 4 bytes start
    // the segment directly. The next string declares 4 characters but only two fit before the
    // segment ends.
    Bytes second = cat({u16s({2, 2}),                      // second run
                        u16s({4}), {0x00}, ascii("XY")});  // "XY" then the rest in UTF-16
    // Character data that goes on in a CONTINUE starts with a fresh flags byte; 0x01 switches the
    // last two characters to two bytes each. The next string has flag 0x04 and a 32-bit size of 6
    // for its phonetic data, of which 3 bytes stand here.
    Bytes third = cat({{0x01}, u16s({0x4E2D, 0x6587}),     // 中文
                       u16s({2}), {0x04}, u16s({6, 0}), ascii("ok"), {1, 2, 3}});
    // The other 3 of the 6 phonetic bytes. As with runs, no flags byte comes first; a reader that
    // expected one would lose the 4.
    Bytes fourth = {4, 5, 6};
    return {first, second, third, fourth};
}

// Only the first segment gets the SST type. Each segment becomes exactly one record, so the split
// points chosen by the caller survive; the four test segments make 33 + 13 + 21 + 7 = 74 bytes.
Bytes sst_records(const std::vector<Bytes>& segs) {
    Bytes out;
    for (size_t i = 0; i < segs.size(); ++i) put_bytes(out, rec(i == 0 ? biff::rt::Sst : biff::rt::Continue, segs[i]));
    return out;
}

// A worksheet with a two-row cell table (INDEX, DBCELL and DIMENSIONS right for `base`, where its
// BOF will stand) and an embedded chart substream, whose own BOF/EOF must not end the sheet.
Bytes worksheet(uint32_t base) {
    // Offsets taken from here on are relative to the sheet's BOF. They become stream positions
    // only when base is added at the end, so the sheet has to be built again if it is to stand
    // elsewhere.
    Bytes b = bof(biff::kBofWorksheet);
    size_t index_at = b.size();
    // 16 fixed bytes and one 4-byte DBCELL position, enough for a single block of rows. Offsets 4
    // and 8 hold the first row and the row after the last; 12 and 16 are filled in at the end,
    // when the records they point to have been placed.
    Bytes index_data(16 + 4, 0);
    set_u32(index_data.data() + 4, 0);
    set_u32(index_data.data() + 8, 2);
    put_bytes(b, rec(biff::rt::Index, index_data));
    size_t defcol_at = b.size();
    put_bytes(b, rec(biff::rt::DefColWidth, u16s({8})));
    Bytes dim;
    put_u32(dim, 0);
    put_u32(dim, 2);
    put_u16(dim, 0);
    put_u16(dim, 2);
    put_u16(dim, 0);
    put_bytes(b, rec(biff::rt::Dimensions, dim));
    size_t row0 = b.size();
    put_bytes(b, rec(biff::rt::Row, u16s({0, 0, 2, 0xFF, 0, 0, 0x100, 0x0F})));
    size_t row1 = b.size();
    put_bytes(b, rec(biff::rt::Row, u16s({1, 0, 2, 0xFF, 0, 0, 0x100, 0x0F})));
    size_t cell0 = b.size();
    Bytes num = u16s({0, 0, 15});
    put_f64(num, 1.5);
    put_bytes(b, rec(biff::rt::Number, num));
    // Row 0, column 1, then the index of string 0. With the one for string 2 in the next row, each
    // sheet has two LABELSST records, which gives the SST total of 4 for two sheets.
    Bytes lab = u16s({0, 1, 15});
    put_u32(lab, 0);
    put_bytes(b, rec(biff::rt::LabelSst, lab));
    size_t cell1 = b.size();
    Bytes lab2 = u16s({1, 0, 15});
    put_u32(lab2, 2);
    put_bytes(b, rec(biff::rt::LabelSst, lab2));
    // The data is 6 bytes of cell address and format, 8 of cached result, 2 of flags, 4 unused
    // here, the token length 3 and the tokens. The flags therefore begin at data offset 14, where
    // the recalculation test looks for the mark.
    Bytes formula = u16s({1, 1, 15});
    put_f64(formula, 3.0);
    put_bytes(formula, cat({u16s({0}), Bytes(4, 0), u16s({3}), {0x1E, 0x03, 0x00}}));  // =3
    put_bytes(b, rec(biff::rt::Formula, formula));
    size_t dbcell = b.size();
    Bytes db;
    // Distance back from DBCELL to the first ROW: 20 + 20 for the rows, 18 + 14 for the cells of
    // row 0, 14 + 29 for those of row 1, so 115.
    put_u32(db, uint32_t(dbcell - row0));
    // The first cell offset counts from the end of the first ROW record, not from its start: with
    // two 20-byte ROW records it is 20. The following one counts from the first cell of the row
    // before, here 18 + 14 = 32.
    put_u16(db, uint16_t(cell0 - (row0 + 20)));
    put_u16(db, uint16_t(cell1 - cell0));
    put_bytes(b, rec(biff::rt::DbCell, db));
    (void)row1;
    put_bytes(b, cat({bof(biff::kBofChart), rec(0x1002, Bytes(16, 0)), eof()}));
    put_bytes(b, rec(biff::rt::Window2, Bytes(18, 0)));
    put_bytes(b, eof());
    // Index data offsets 12 and 16 take absolute stream positions, unlike the distances in DBCELL.
    // This is what ties the sheet to base and has to be rewritten whenever the sheet moves.
    set_u32(b.data() + index_at + 4 + 12, uint32_t(base + defcol_at));
    set_u32(b.data() + index_at + 4 + 16, uint32_t(base + dbcell));
    return b;
}

// The stream together with the offset of the SST record's header, so that tests can compare the
// string bytes in place without searching for them.
struct Built {
    Bytes stream;
    size_t sst_offset = 0;
};

// Globals with two worksheets, an SST split four ways and its EXTSST, RECALCID; padding after the
// last substream as Excel leaves it.
Built build_stream() {
    Bytes recalc;
    put_u16(recalc, 0x01C1);
    put_u16(recalc, 0);
    put_u32(recalc, 0x00016960);
    Bytes print_area = cat({u16s({0x0020, 0}), {0x01, 0}, u16s({0, 1}), {0, 0, 0, 0}, {0x06}});
    Bytes head = cat({bof(biff::kBofGlobals), rec(biff::rt::CodePage, u16s({1200})), boundsheet(0, "One"),
                      boundsheet(0, "Two", 0, 1), rec(biff::rt::RecalcId, recalc), rec(biff::rt::Name, print_area)});
    size_t sst_offset = head.size();
    Bytes sst = sst_records(split_sst_segments());
    // One bucket for every 8 strings, so the four strings need one entry. It holds the absolute
    // position of the first string, past the 4-byte header and 8 bytes of counts, and the same
    // place as an offset from the start of its record, 12.
    Bytes ext = u16s({8});
    put_u32(ext, uint32_t(sst_offset + 4 + 8));
    put_u16(ext, 12);
    put_u16(ext, 0);
    Bytes globals = cat({head, sst, rec(biff::rt::ExtSst, ext), eof()});
    // The globals already have their final size, because the BOUNDSHEET8 positions are fixed-width
    // fields. Sheet positions can be worked out first and patched in afterwards without moving
    // anything.
    uint32_t one = uint32_t(globals.size());
    Bytes s1 = worksheet(one);
    uint32_t two = uint32_t(one + s1.size());
    Bytes s2 = worksheet(two);
    // Patch BOUNDSHEET8 positions: the first follows BOF and CODEPAGE.
    size_t bs1 = bof(5).size() + 6, bs2 = bs1 + boundsheet(0, "One").size();
    // BOF takes 20 bytes and CODEPAGE 6, so the first BOUNDSHEET8 starts at 26 and the second, 15
    // bytes on, at 41. Adding 4 skips the record header to reach the position field.
    set_u32(globals.data() + bs1 + 4, one);
    set_u32(globals.data() + bs2 + 4, two);
    Bytes stream = cat({globals, s1, s2, Bytes(300, 0)});
    return {stream, sst_offset};
}

// No edits are passed, but strings added and references counted through ws.strings() still reach
// the output. The result equals the input only while the string table is untouched.
Bytes write_unchanged(const WorkbookStream& ws) { return ws.write({}); }

}  // namespace

TEST(WorkbookStream, ReadsEverySplitOfSharedStringsAndCopiesUntouchedStreamExactly) {
    Built built = build_stream();
    auto ws = WorkbookStream::parse(built.stream);
    ASSERT_EQ(ws.sheets().size(), 2u);
    EXPECT_EQ(ws.sheets()[0].info.name, "One");
    EXPECT_EQ(ws.sheets()[1].info.visibility, 1);
    EXPECT_EQ(ws.codepage(), 1200);
    const auto& sst = ws.strings();
    ASSERT_EQ(sst.size(), 4u);
    EXPECT_EQ(sst.text(0), "hello");
    EXPECT_EQ(sst.text(1), "abcd");
    EXPECT_EQ(sst.text(2), "XY中文");
    EXPECT_EQ(sst.text(3), "ok");
    EXPECT_TRUE(sst.rich(1));
    EXPECT_TRUE(sst.rich(3));
    EXPECT_FALSE(sst.rich(0));
    EXPECT_THROW(sst.text(4), Error);

    EXPECT_EQ(write_unchanged(ws), built.stream);
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(check_workbook_stream(ws).empty()) << check_workbook_stream(ws).front();

    // LABELSST records written count in the total, with no string added.
    ws.strings().count_reference(+3);
    // The total is a fixed-width count, so 4 + 3 = 7 is written over the old value and the stream
    // keeps its size.
    Bytes counted = write_unchanged(ws);
    EXPECT_EQ(counted.size(), built.stream.size());
    EXPECT_EQ(WorkbookStream::parse(counted).strings().total_count(), 7u);
}

// Adds strings of several kinds, writes the stream and reads it back, then checks old bytes,
// indexes and positions separately. Only the globals grow, so both sheets must move without
// changing length.
TEST(WorkbookStream, AddedStringsGoAfterTheOriginalBytesAndSheetsMoveWithTheirIndex) {
    Built built = build_stream();
    auto ws = WorkbookStream::parse(built.stream);
    auto& sst = ws.strings();
    EXPECT_EQ(sst.add("hello"), 0u);   // plain entry found again
    EXPECT_EQ(sst.add("abcd"), 4u);    // the rich one is not plain text
    EXPECT_EQ(sst.add("abcd"), 4u);
    // Long UTF-16 strings that cannot share one record.
    std::string long_cjk;
    for (int i = 0; i < 3000; ++i) long_cjk += "汉";
    // At one byte each, 9000 characters exceed the 8224 bytes of data a BIFF8 record may hold, so
    // this string must be split however it is placed. The 3000 characters before it take 6000
    // bytes in UTF-16.
    std::string long_ascii(9000, 'x');
    EXPECT_EQ(sst.add(long_cjk), 5u);
    EXPECT_EQ(sst.add(long_ascii), 6u);
    for (int i = 0; i < 40; ++i) {
        std::string text = "s";
        text += std::to_string(i);
        sst.add(text);
    }

    Bytes out = write_unchanged(ws);
    // The original SST data stands unchanged in front of the new strings (counts apart).
    auto segs = split_sst_segments();
    Bytes orig = sst_records(segs);
    ASSERT_GT(out.size(), built.sst_offset + orig.size());
    // The first 12 bytes are left out because they hold the SST header and the two counts. The
    // last 7 are the final CONTINUE, a 4-byte header and 3 bytes of data, whose length field may
    // change when strings follow it.
    EXPECT_TRUE(std::equal(orig.begin() + 12, orig.end() - 7, out.begin() + long(built.sst_offset) + 12));

    auto back = WorkbookStream::parse(out);
    // Four original strings, then "abcd", the two long ones and 40 short ones: 4 + 1 + 2 + 40 =
    // 47, so "s39" has index 46. The repeated "hello" and "abcd" add nothing.
    ASSERT_EQ(back.strings().size(), 47u);
    EXPECT_EQ(back.strings().text(2), "XY中文");
    EXPECT_EQ(back.strings().text(3), "ok");
    EXPECT_EQ(back.strings().text(5), long_cjk);
    EXPECT_EQ(back.strings().text(6), long_ascii);
    EXPECT_EQ(back.strings().text(46), "s39");
    // Adding a string does not count as a reference to it. The total stays at 4 until
    // count_reference is called for the cells that use it.
    EXPECT_EQ(back.strings().total_count(), 4u);
    for (const auto& r : back.globals()) EXPECT_LE(r.length, biff::kMaxRecordData);
    // EXTSST, BOUNDSHEET8 and the moved sheets' INDEX all point where they must.
    auto problems = check_workbook_stream(back);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(back.sheets().size(), 2u);
    EXPECT_GT(back.sheets()[0].bof, ws.sheets()[0].bof);
    EXPECT_EQ(back.sheets()[1].end - back.sheets()[1].bof, ws.sheets()[1].end - ws.sheets()[1].bof);
    // The padding after the last substream is kept.
    EXPECT_EQ(out.size() - back.sheets()[1].end, 300u);
}

TEST(WorkbookStream, ReplacedNameMovesTheSharedStringsAndExtSstFollows) {
    Built built = build_stream();
    auto ws = WorkbookStream::parse(built.stream);
    ASSERT_EQ(ws.name_count(), 1u);
    Bytes longer = ws.name_data(0);
    // The data grows from 15 to 55 bytes and still fits one record, so no CONTINUE header is added
    // and the stream grows by exactly 40. The name stands before the SST, so the absolute position
    // in EXTSST has to grow by 40 too.
    longer.resize(longer.size() + 40, 0);
    WorkbookStream::Edits edits;
    edits.names[0] = longer;
    Bytes out = ws.write(edits);
    ASSERT_EQ(out.size(), built.stream.size() + 40);
    auto back = WorkbookStream::parse(out);
    EXPECT_EQ(back.name_data(0), longer);
    EXPECT_EQ(back.strings().text(2), "XY中文");
    auto problems = check_workbook_stream(back);
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(WorkbookStream, FullRecalculationLowersRecalcIdAndMarksEveryFormula) {
    Built built = build_stream();
    auto ws = WorkbookStream::parse(built.stream);
    WorkbookStream::Edits edits;
    edits.full_recalc = true;
    Bytes out = ws.write(edits);
    ASSERT_EQ(out.size(), built.stream.size());
    auto back = WorkbookStream::parse(out);
    auto it = std::find_if(back.globals().begin(), back.globals().end(), [](const auto& r) { return r.type == biff::rt::RecalcId; });
    ASSERT_NE(it, back.globals().end());
    // RECALCID data is two 16-bit fields and then the 32-bit engine number, so the number starts
    // at offset 4.
    EXPECT_EQ(get_u32(it->data.data() + 4), 0u);
    // Counting differing bytes shows that nothing else was touched. The engine number has three
    // nonzero bytes that become 0, and each of the two formulas changes one flags byte, 5 in all.
    size_t differing = 0;
    for (size_t i = 0; i < out.size(); ++i) differing += out[i] != built.stream[i];
    EXPECT_EQ(differing, 3u + 2u);  // 60 69 01 00 -> 0, and fAlwaysCalc of each sheet's formula
    for (size_t sheet = 0; sheet < 2; ++sheet) {
        auto sub = back.substream(sheet);
        biff::RecordCursor cur(sub, 0, "test");
        // A marked formula adds 1 and an unmarked one 100, so a sum of 1 proves both that the
        // sheet has exactly one formula and that it is marked.
        size_t formulas = 0;
        while (!cur.at_end())
            if (auto r = cur.next(); r.type == biff::rt::Formula) formulas += (r.data[14] & 0x01) ? 1 : 100;
        EXPECT_EQ(formulas, 1u);
    }
}

TEST(WorkbookStream, SheetWrittenByItsModelMovesTheSheetsAfterIt) {
    Built built = build_stream();
    auto ws = WorkbookStream::parse(built.stream);
    // A model that writes sheet 0 again with one more record before its EOF.
    struct Longer final : SubstreamWriter {
        void write(StreamOut& o, uint32_t bof_at) const override {
            // Building the sheet for bof_at keeps its INDEX positions right wherever the writer
            // places it.
            Bytes again = worksheet(bof_at);
            Bytes extra = rec(biff::rt::Window2, Bytes(18, 0));
            // The last 4 bytes are the sheet's EOF record. The new record goes in behind DBCELL
            // and the column width record, so the positions in INDEX stay valid.
            again.insert(again.end() - 4, extra.begin(), extra.end());
            o.append(again);
        }
    } longer;
    WorkbookStream::Edits edits;
    // The position in this list is the sheet index. The list ends after sheet 0, so sheet 1 has no
    // writer and must only move, by the 4 + 18 = 22 bytes of the added record.
    edits.written = {&longer};
    edits.full_recalc = true;
    Bytes out = ws.write(edits);
    auto back = WorkbookStream::parse(out);
    EXPECT_EQ(back.sheets()[1].bof, ws.sheets()[1].bof + 22);
    auto problems = check_workbook_stream(back);
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(WorkbookStream, RefusesWhatItCannotRead) {
    Built good = build_stream();
    // Damages a copy, so each case differs from the good stream in one place and the cases do not
    // affect each other.
    auto with = [&](auto edit) {
        Bytes s = good.stream;
        edit(s);
        return s;
    };
    struct Case {
        const char* what;
        Bytes stream;
        ErrorKind kind;
    };
    const size_t bs1 = bof(5).size() + 6;
    // Streams built by hand use fixed offsets: BOF 20, each one-letter BOUNDSHEET8 13 and EOF 4
    // put the sheet at 37 with one sheet and at 50 with two. The cut at 40 bytes falls one byte
    // short of the end of the first BOUNDSHEET8, which runs from 26 to 41.
    std::vector<Case> cases = {
        {"BIFF5 BOF", with([](Bytes& s) { set_u16(s.data() + 4, 0x0500); }), ErrorKind::OldFormat},
        {"BIFF4 BOF", cat({rec(0x0409, u16s({0, 0x10, 0})), eof()}), ErrorKind::OldFormat},
        {"FILEPASS", cat({bof(5), rec(biff::rt::FilePass, u16s({1, 1})), eof()}), ErrorKind::Encrypted},
        {"empty", {}, ErrorKind::Damaged},
        {"no BOF", cat({rec(biff::rt::CodePage, u16s({1200})), eof()}), ErrorKind::Damaged},
        {"record past the end", with([](Bytes& s) { s.resize(40); }), ErrorKind::Damaged},
        {"globals without EOF", cat({bof(5), rec(biff::rt::CodePage, u16s({1200}))}), ErrorKind::Damaged},
        {"sheet position not at a BOF", with([&](Bytes& s) { set_u32(s.data() + bs1 + 4, get_u32(s.data() + bs1 + 4) + 4); }),
         ErrorKind::Damaged},
        {"sheet position past the end", with([&](Bytes& s) { set_u32(s.data() + bs1 + 4, 0xFFFFFFF0u); }), ErrorKind::Damaged},
        {"sheet without EOF", cat({bof(5), boundsheet(37, "A"), eof(), bof(0x10), rec(biff::rt::Window2, Bytes(18, 0))}),
         ErrorKind::Damaged},
        {"string past the SST", cat({bof(5), rec(biff::rt::Sst, cat({u16s({1, 0, 1, 0}), u16s({50}), {0}, ascii("ab")})), eof()}),
         ErrorKind::Damaged},
        {"two sheets at one position", cat({bof(5), boundsheet(50, "A"), boundsheet(50, "B"), eof(), bof(0x10), eof()}),
         ErrorKind::Damaged},
    };
    for (const auto& c : cases) {
        try {
            WorkbookStream::parse(c.stream);
            // Reached only if parse did not throw. The kind is compared as well as the refusal, so
            // an old or encrypted workbook must not be reported as a damaged one.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
        }
    }
}

TEST(WorkbookStream, ExposesDefinedNamesAndExternSheetForReferenceRewriting) {
    // Two sheets and the marker 0x0401, which stands for the workbook itself, so references
    // through this record are to its own sheets.
    Bytes supbook = u16s({2, 0x0401});
    // A count of 2, then two entries of three numbers: supporting book, first sheet, last sheet.
    // Entry 0 covers only sheet 0 and entry 1 only sheet 1, which the xti_names_sheet checks below
    // rely on.
    Bytes xti = u16s({2, 0, 0, 0, 0, 1, 1});
    Bytes name_data = cat({u16s({0x0020, 0}), {0x01, 0}, u16s({0, 1}), {0, 0, 0, 0}, {0x06}});
    Bytes globals_head = cat({bof(5), boundsheet(0, "A"), boundsheet(0, "B"), rec(biff::rt::SupBook, supbook),
                              rec(biff::rt::ExternSheet, xti), rec(biff::rt::Name, name_data)});
    Bytes stream = cat({globals_head, eof()});
    uint32_t a = uint32_t(stream.size());
    put_bytes(stream, cat({bof(0x10), eof()}));
    uint32_t b = uint32_t(stream.size());
    put_bytes(stream, cat({bof(0x10), eof()}));
    // BOF ends at 20 and the 13-byte record for "A" at 33, so these are the starts of the two
    // BOUNDSHEET8 records, plus 4 for the header.
    set_u32(stream.data() + 20 + 4, a);
    set_u32(stream.data() + 33 + 4, b);
    auto ws = WorkbookStream::parse(stream);
    ASSERT_EQ(ws.externsheet().size(), 2u);
    EXPECT_TRUE(ws.xti_names_sheet(0, 0));
    EXPECT_FALSE(ws.xti_names_sheet(0, 1));
    EXPECT_TRUE(ws.xti_names_sheet(1, 1));
    ASSERT_EQ(ws.name_count(), 1u);
    EXPECT_EQ(ws.name_data(0), name_data);

    WorkbookStream::Edits edits;
    Bytes longer(9000, 0x11);  // longer than a record: goes on in a CONTINUE
    edits.names[0] = longer;
    auto back = WorkbookStream::parse(ws.write(edits));
    ASSERT_EQ(back.name_count(), 1u);
    EXPECT_EQ(back.name_data(0), longer);
    // The name data grows from 15 to 9000 bytes and needs one CONTINUE, whose header adds 4 more,
    // so the second sheet moves by 8989.
    EXPECT_EQ(back.sheets()[1].bof, b + longer.size() + 4 - name_data.size());
}

TEST(WorkbookStream, FirstStringOfAWorkbookWithoutSstGetsAnSstAndExtSstBeforeTheEnd) {
    Bytes theme = rec(biff::rt::Theme, Bytes(12, 0));  // Excel keeps THEME after SST/EXTSST
    Bytes globals = cat({bof(5), boundsheet(0, "A"), theme, eof()});
    Bytes stream = cat({globals, bof(0x10), eof()});
    set_u32(stream.data() + 20 + 4, uint32_t(globals.size()));
    auto ws = WorkbookStream::parse(stream);
    EXPECT_FALSE(ws.strings().present());
    // With no strings in the table, no empty SST may appear: the output must still equal the
    // input.
    EXPECT_EQ(write_unchanged(ws), stream);

    EXPECT_EQ(ws.strings().add("成交明细"), 0u);
    ws.strings().count_reference(+1);
    auto back = WorkbookStream::parse(write_unchanged(ws));
    ASSERT_EQ(back.strings().size(), 1u);
    EXPECT_EQ(back.strings().text(0), "成交明细");
    EXPECT_EQ(back.strings().total_count(), 1u);
    std::vector<uint16_t> types;
    for (const auto& r : back.globals()) types.push_back(r.type);
    // The new pair must go in front of THEME rather than just before EOF. The order also fixes
    // what the position check below reads: index 2 is the SST and index 3 the EXTSST.
    EXPECT_EQ(types, (std::vector<uint16_t>{biff::rt::Bof, biff::rt::BoundSheet8, biff::rt::Sst, biff::rt::ExtSst, biff::rt::Theme,
                                            biff::rt::Eof}));
    // The sheet moves by both new records, each counted as its data length plus a 4-byte header.
    EXPECT_EQ(back.sheets()[0].bof, globals.size() + back.globals()[2].length + 4 + back.globals()[3].length + 4);
}

namespace {

// Every corpus workbook with an edited first worksheet: written in pieces of one byte, with each
// piece leaving memory as soon as it may, it must come out as a write in memory does (the marks
// on formulas and the count of string cells are made on the bytes before they leave).
TEST(WorkbookStreamCorpus, WritingInPiecesGivesTheBytesOfAWriteInMemory) {
    REQUIRE_SHARED_DIR();
    size_t written = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(test_support::shared_dir() / "corpus")) {
        if (!e.is_regular_file() || e.path().extension() != ".xls") continue;
        std::optional<WorkbookStream> ws;
        try {
            const cfb::CompoundFile cf = cfb::CompoundFile::parse(read_file(e.path()));
            const std::optional<size_t> at = cf.root_stream_index(u"Workbook");
            const cfb::Entry* entry = at ? &cf.entries[*at] : nullptr;
            if (!entry) continue;
            ws.emplace(WorkbookStream::parse(entry->data));
        } catch (const Error&) {
            continue;
        }
        std::unique_ptr<SheetModel> model;
        size_t edited = 0;
        // Stops at the first worksheet for which a model could be parsed. If parsing throws, the
        // model stays null and the next sheet is tried; if one of the edits throws, the model is
        // kept with whatever was done to it.
        for (size_t i = 0; i < ws->sheets().size() && !model; ++i) {
            const SheetSubstream& sh = ws->sheets()[i];
            if (sh.info.kind != SheetKind::Worksheet || !sh.has_substream) continue;
            try {
                model = SheetModel::parse(ws->substream(i), sh.info.name, ws->strings());
                edited = i;
                model->set_text(2, 1, "文本");
                model->delete_row(1);
            } catch (const Error&) {
            }
        }
        WorkbookStream::Edits edits;
        edits.full_recalc = true;
        // Declared outside the if because edits.written keeps only a plain pointer to it, and it
        // must stay alive through both writes below.
        std::optional<SheetSave> save;
        if (model) {
            save.emplace(*model, nullptr, nullptr, nullptr);
            // Slots are matched to sheets by index, so those before the edited sheet are filled
            // with null and only the edited one gets a writer.
            edits.written.resize(edited + 1, nullptr);
            edits.written[edited] = &*save;
        }
        // Stays empty when the write in memory throws. The write in pieces must then throw as
        // well: the two ways have to agree on refusals, not only on bytes.
        std::optional<Bytes> in_memory;
        try {
            in_memory = ws->write(edits);
        } catch (const Error&) {
        }
        Bytes file;
        BytesTarget target(file);
        StreamOut out(target, 1);
        try {
            ws->write(edits, out);
            // Comes before the comparison, so that bytes still held by the stream are in the file
            // when it is compared.
            out.finish();
            ASSERT_TRUE(in_memory) << e.path() << ": written in pieces only";
            ASSERT_TRUE(file == *in_memory) << e.path();
            ++written;
        } catch (const Error& err) {
            ASSERT_FALSE(in_memory) << e.path() << ": " << err.what();
        }
    }
    // Without a lower limit the test would also pass if every file had been skipped or refused by
    // both ways of writing.
    EXPECT_GT(written, 250u);
}

}  // namespace
