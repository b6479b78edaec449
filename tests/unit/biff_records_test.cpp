// Record ids and names, writing data longer than one record, and the record walker's two ways of
// meeting a record cut short.

#include "xls/biff/records.h"

#include <gtest/gtest.h>

#include <set>

using namespace xls;
using namespace xls::biff;

TEST(BiffRecords, EveryKnownIdHasOneNameAndNoIdIsGivenTwice) {
    std::set<uint16_t> seen;
    std::set<std::string> names;
    for (uint16_t type : known_record_types()) {
        EXPECT_TRUE(seen.insert(type).second) << std::hex << type << " given twice";
        const char* name = record_name(type);
        // ASSERT, not EXPECT: a null name must end the test before the next line builds a
        // std::string from it.
        ASSERT_NE(name, nullptr) << std::hex << type;
        EXPECT_TRUE(names.insert(name).second) << name << " names two ids";
    }
}

TEST(BiffRecords, LongDataGoesOnInContinueRecordsAndReadsBackWhole) {
    // No data, one full record, one byte over, and three full records plus 5 bytes: 1, 1, 2 and 4
    // records.
    for (size_t size : {size_t(0), kMaxRecordData, kMaxRecordData + 1, 3 * kMaxRecordData + 5}) {
        Bytes data(size);
        // The pattern repeats only after 256 bytes, so a dropped or doubled byte shows in the
        // comparison.
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7);
        Bytes out;
        put_continued_record(out, rt::Sst, data);

        RecordCursor cur(out, 0, "测试");
        // The spans point into `out`, which must stay unchanged until the reader has copied them.
        std::vector<std::span<const uint8_t>> segments;
        Record first = cur.next();
        EXPECT_EQ(first.type, rt::Sst);
        segments.push_back(first.data);
        while (!cur.at_end()) {
            Record r = cur.next();
            EXPECT_EQ(r.type, rt::Continue);
            EXPECT_LE(r.length, kMaxRecordData);
            segments.push_back(r.data);
        }
        // Rounds up. Empty data would give 0, yet its header is still written, hence the case of
        // its own.
        EXPECT_EQ(segments.size(), size == 0 ? 1 : (size + kMaxRecordData - 1) / kMaxRecordData) << size;
        ContinuedReader in(segments, "测试", first);
        Bytes back;
        in.copy(size, back);
        EXPECT_TRUE(in.at_end());
        EXPECT_EQ(back, data) << size;
    }
}

TEST(BiffRecords, ShortAndCutShortRecordsMetByEachWayOfWalking) {
    Bytes out;
    const uint8_t two[] = {1, 2};
    put_record(out, rt::CodePage, two);
    put_record(out, rt::Row, two);  // shorter than a ROW's fields: still a whole record
    // Stands at offset 12, after two records of 4 + 2 bytes, with one of its 16 bytes present.
    out.insert(out.end(), {0x06, 0x00, 0x10, 0x00, 0x01});  // FORMULA header promising 16 bytes

    RecordCursor lenient(out, 0, "测试");
    std::vector<uint16_t> types;
    std::vector<bool> long_enough_seen;
    // try_next ends quietly at the cut record and still hands out the short ROW; long_enough is
    // what tells it apart.
    while (auto r = lenient.try_next()) {
        types.push_back(r->type);
        long_enough_seen.push_back(long_enough(*r));
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{rt::CodePage, rt::Row}));
    EXPECT_EQ(long_enough_seen, (std::vector<bool>{true, false}));

    RecordCursor checked(out, 0, "测试");
    // Passes, since two bytes are enough for CODEPAGE; the ROW at offset 6 is the first to be
    // refused.
    checked.next_long_enough();
    try {
        checked.next_long_enough();
        FAIL() << "a short ROW accepted";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("ROW 记录过短（偏移 6）"), std::string::npos) << e.what();
    }

    RecordCursor strict(out, 0, "测试");
    // Plain next() accepts the short ROW, because its data is all there; it throws where the
    // promised bytes run past the end.
    strict.next();
    strict.next();
    try {
        strict.next();
        FAIL() << "accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Damaged);
        EXPECT_NE(std::string(e.what()).find("记录数据被截断（偏移 12）"), std::string::npos) << e.what();
    }
}
