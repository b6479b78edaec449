/*
 * Frames payloads as BIFF records and reads a record and its CONTINUEs back as one sequence.
 * Writing appends a header and data to a byte buffer, cutting long data at kMaxRecordData. Reading
 * keeps a segment index and an offset in it, which each read advances from where the last one
 * stopped. Plain reads cross a record boundary through settle(), while characters cross it in
 * walk_chars(), because a continued string has a flags byte there. Failures are reported with an
 * offset in the stream, not in the segment.
 */
#include "xls/biff/records.h"

#include "xls/base/byte_writer.h"

#include <algorithm>

namespace xls::biff {

namespace {

struct KnownType {
    uint16_t id;
    const char* name;
};
#define SM_BIFF_RECORD_ENTRY(constant, id, name) KnownType{id, name},
// Expanded from the same list as the constants of `rt`, so a type added there gets its name and id
// here too.
constexpr KnownType kKnownTypes[] = {SM_BIFF_RECORD_TYPES(SM_BIFF_RECORD_ENTRY)};
#undef SM_BIFF_RECORD_ENTRY
#define SM_BIFF_RECORD_ID(constant, id, name) uint16_t(id),
constexpr uint16_t kKnownIds[] = {SM_BIFF_RECORD_TYPES(SM_BIFF_RECORD_ID)};
#undef SM_BIFF_RECORD_ID

}  // namespace

const char* record_name(uint16_t type) {
    for (const KnownType& t : kKnownTypes)
        if (t.id == type) return t.name;
    return nullptr;
}

std::span<const uint16_t> known_record_types() {
    return kKnownIds;
}

void put_record(Bytes& out, uint16_t type, std::span<const uint8_t> data) {
    put_u16(out, type);
    // The length field has 16 bits, so the caller must keep `data` within 65535 bytes.
    put_u16(out, uint16_t(data.size()));
    put_bytes(out, data);
}

void put_continued_record(Bytes& out, uint16_t type, std::span<const uint8_t> data) {
    // Empty data still gives one record, of length 0. 20000 bytes give records of 8224, 8224 and
    // 3552 bytes.
    size_t first = std::min(data.size(), kMaxRecordData);
    put_record(out, type, data.first(first));
    for (size_t at = first; at < data.size(); at += kMaxRecordData)
        put_record(out, rt::Continue, data.subspan(at, std::min(kMaxRecordData, data.size() - at)));
}

Record RecordCursor::next_long_enough() {
    Record r = next();
    // next() has already moved past the record, so r.offset, not the cursor, tells where it
    // stands.
    if (!long_enough(r)) {
        const char* name = record_name(r.type);
        damaged(what_, r.offset, std::string(name ? name : "未知") + " 记录过短");
    }
    return r;
}

void bad_record(std::span<const uint8_t> stream, size_t offset, const char* what) {
    if (stream.size() > UINT32_MAX) damaged(what, 0, "数据流过大");
    // The offset is compared first so that the subtraction cannot wrap. When neither test holds,
    // the header is whole and the data must be what is cut short.
    if (offset > stream.size() || stream.size() - offset < kRecordHeader) damaged(what, offset, "记录头被截断");
    damaged(what, offset, "记录数据被截断");
}

ContinuedReader::ContinuedReader(std::span<const std::span<const uint8_t>> segments, const char* what,
                                 size_t stream_offset)
    : segs_(segments), what_(what), stream_offset_(stream_offset) {}

ContinuedReader::ContinuedReader(std::span<const std::span<const uint8_t>> segments, const char* what,
                                 const Record& first)
    : ContinuedReader(segments, what, size_t(first.offset) + kRecordHeader) {}

void ContinuedReader::seek(Position p) {
    // An offset equal to the segment's size is accepted, since position() gives that after a read
    // that ends with the segment.
    if (p.segment >= segs_.size() || p.offset > segs_[p.segment].size()) fail("位置超出记录");
    seg_ = p.segment;
    off_ = p.offset;
}

bool ContinuedReader::settle() {
    // A loop, so that empty segments are passed over as well. On the last segment the position
    // stays at its end and remains valid for seek().
    while (seg_ < segs_.size() && off_ >= segs_[seg_].size()) {
        if (seg_ + 1 >= segs_.size()) return false;
        ++seg_;
        off_ = 0;
    }
    return seg_ < segs_.size();
}

bool ContinuedReader::at_end() const {
    for (size_t s = seg_; s < segs_.size(); ++s)
        if ((s == seg_ ? segs_[s].size() - std::min(off_, segs_[s].size()) : segs_[s].size()) > 0) return false;
    return true;
}

uint8_t ContinuedReader::u8() {
    if (!settle()) fail("数据被截断");
    return segs_[seg_][off_++];
}

uint16_t ContinuedReader::u16() {
    // The low byte is read in a statement of its own to fix the order. Going byte by byte lets a
    // field be split between two records.
    uint16_t lo = u8();
    return uint16_t(lo | u8() << 8);
}

uint32_t ContinuedReader::u32() {
    uint32_t lo = u16();
    return lo | uint32_t(u16()) << 16;
}

void ContinuedReader::skip(size_t n) {
    while (n > 0) {
        if (!settle()) fail("数据被截断");
        size_t take = std::min(n, segs_[seg_].size() - off_);
        off_ += take;
        n -= take;
    }
}

void ContinuedReader::copy(size_t n, std::vector<uint8_t>& out) {
    // Bytes appended before the data runs out stay in `out` when this fails.
    while (n > 0) {
        if (!settle()) fail("数据被截断");
        size_t take = std::min(n, segs_[seg_].size() - off_);
        auto part = segs_[seg_].subspan(off_, take);
        out.insert(out.end(), part.begin(), part.end());
        off_ += take;
        n -= take;
    }
}

void ContinuedReader::chars(size_t count, bool high_byte, std::u16string& out) { walk_chars(count, high_byte, &out); }

void ContinuedReader::skip_chars(size_t count, bool high_byte) { walk_chars(count, high_byte, nullptr); }

void ContinuedReader::walk_chars(size_t count, bool high_byte, std::u16string* out) {
    while (count > 0) {
        if (seg_ >= segs_.size()) fail("字符串被截断");
        // settle() must not be used here: it would step into the next record and leave its flags
        // byte to be read as a character.
        size_t avail = segs_[seg_].size() - off_;
        size_t width = high_byte ? 2 : 1;
        if (avail < width) {
            // The rest of this record cannot hold a character: the string goes on in the next
            // one, which starts with its own flags byte.
            if (seg_ + 1 >= segs_.size()) fail("字符串被截断");
            ++seg_;
            off_ = 0;
            if (segs_[seg_].empty()) fail("续记录为空");
            // The width can change in mid-string: with 10 one-byte characters wanted, 4 left here
            // and a next flags byte of 1, the other 6 take 12 bytes.
            high_byte = (segs_[seg_][off_++] & 0x01) != 0;
            continue;
        }
        size_t take = std::min(count, avail / width);
        if (out) {
            const uint8_t* p = segs_[seg_].data() + off_;
            for (size_t i = 0; i < take; ++i)
                out->push_back(high_byte ? char16_t(p[2 * i] | p[2 * i + 1] << 8) : char16_t(p[i]));
        }
        off_ += take * width;
        count -= take;
    }
}

void ContinuedReader::fail(const std::string& why) const {
    // The segments are the data of consecutive records, each after a header of its own.
    size_t at = stream_offset_ + off_;
    // With the first data at 104 and 8224 bytes long, offset 10 of the second segment is reported
    // as 104 + 10 + 8224 + 4 = 8342.
    for (size_t s = 0; s < seg_ && s < segs_.size(); ++s) at += segs_[s].size() + kRecordHeader;
    damaged(what_, at, why);
}

}  // namespace xls::biff
