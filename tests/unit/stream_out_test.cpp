/*
 * Exercises a byte stream that passes its output to a target in pieces, or appends to a vector in
 * memory. Bytes are appended through bytes(), and let_go() offers them for release once a watcher
 * has walked them. The watcher may alter held bytes and returns the offset it has reached; what
 * lies beyond must stay held. Overwrites may come late, but before finish().
 */
#include "xls/base/stream_out.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using xls::Bytes;
using xls::StreamOut;

// Records of 4-byte headers: type 7 gets its first data byte set to 0xAA by the watcher.
struct MarkingWatcher final : StreamOut::Watcher {
    // Stream offset of the first record not walked yet. It persists between calls, so no record is
    // marked twice.
    uint64_t next = 0;
    uint64_t watch(std::span<uint8_t> held, uint64_t held_from) override {
        EXPECT_GE(next, held_from) << "bytes left memory before they were seen";
        for (;;) {
            const size_t at = size_t(next - held_from);
            // A cut header or body ends the walk with next still at the record's start, so the
            // whole record is examined once the rest arrives.
            if (held.size() - at < 4) break;
            const uint16_t length = xls::get_u16(&held[at + 2]);
            if (held.size() - at - 4 < length) break;
            // An empty record has no data byte; at + 4 would then hit the next record or the end
            // of the span.
            if (xls::get_u16(&held[at]) == 7 && length > 0) held[at + 4] = 0xAA;
            next += 4 + length;
        }
        return next;
    }
};

Bytes records(size_t count) {
    Bytes b;
    for (size_t i = 0; i < count; ++i) {
        // Lengths run from 0 to 22: record 0 is an empty type 7, record 3 a type 7 with 19 bytes.
        const uint16_t length = uint16_t(i * 37 % 23);
        xls::put_u16(b, uint16_t(i % 3 == 0 ? 7 : 9));
        xls::put_u16(b, length);
        for (uint16_t k = 0; k < length; ++k) b.push_back(uint8_t(i + k));
    }
    return b;
}

TEST(StreamOut, WatcherSeesEveryRecordBeforeItLeavesAndFieldsSetLateLandWhereTheyBelong) {
    const Bytes input = records(400);
    Bytes want = input;
    {
        MarkingWatcher w;
        w.watch(want, 0);
    }
    want[0] = 0x55;  // set after everything was written
    want[want.size() / 2] = 0x66;
    // From one byte up to more than the whole input, which is at most 400 * 26 = 10400 bytes.
    for (size_t piece : {1, 5, 64, 100000}) {
        for (size_t split : {1, 3, 50}) {
            SCOPED_TRACE(testing::Message() << "piece " << piece << ", appends of " << split);
            Bytes file;
            xls::BytesTarget target(file);
            MarkingWatcher watcher;
            StreamOut out(target, piece);
            out.set_watcher(&watcher);
            for (size_t at = 0; at < input.size(); at += split) {
                const size_t n = std::min(split, input.size() - at);
                xls::put_bytes(out.bytes(), std::span<const uint8_t>(input).subspan(at, n));
                out.let_go();  // records are cut anywhere: what is not walked yet stays held
            }
            EXPECT_EQ(out.size(), input.size());
            const uint8_t late[] = {0x55};
            // With small pieces offset 0 may already be in the target, with the largest it is
            // still in memory; both must end up the same.
            out.overwrite(0, late);
            const uint8_t middle[] = {0x66};
            out.overwrite(want.size() / 2, middle);
            out.finish();
            EXPECT_EQ(file, want);
        }
    }
}

TEST(StreamOut, InMemoryKeepsWhatWasThereAndTruncatesAFailedWrite) {
    Bytes memory = {1, 2, 3};
    StreamOut out(memory);
    EXPECT_EQ(out.size(), 3u);
    xls::put_bytes(out.bytes(), Bytes{4, 5, 6});
    out.let_go();
    // Little-endian, so offsets 1 to 4 become 0D 0C 0B 0A; truncating to 5 then drops only the
    // trailing 6.
    out.overwrite_u32(1, 0x0A0B0C0D);
    EXPECT_TRUE(out.truncate(5));
    EXPECT_EQ(memory, (Bytes{1, 0x0D, 0x0C, 0x0B, 0x0A}));

    Bytes file;
    xls::BytesTarget target(file);
    StreamOut to_file(target, 2);
    xls::put_bytes(to_file.bytes(), Bytes{1, 2, 3});
    to_file.let_go();
    EXPECT_FALSE(to_file.truncate(1)) << "those bytes are in the file already";
}

} // namespace
