#pragma once
// BIFF8 records of the Workbook stream: a 2-byte type, a 2-byte length, then the data. Data longer
// than one record carries on in CONTINUE records, and strings split there repeat their flags byte.

#include "xls/base/byte_reader.h"
#include "xls/base/byte_writer.h"
#include "xls/biff/record_types.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace xls::biff {

namespace rt {
#define SM_BIFF_RECORD_CONSTANT(constant, id, name) constexpr uint16_t constant = id;
SM_BIFF_RECORD_TYPES(SM_BIFF_RECORD_CONSTANT)
#undef SM_BIFF_RECORD_CONSTANT
}  // namespace rt

// Short name of a record type for developer output ("BOF", "SST"); nullptr when not known.
const char* record_name(uint16_t type);
// Every id of `rt`.
std::span<const uint16_t> known_record_types();

constexpr size_t kMaxRecordData = 8224;
constexpr size_t kRecordHeader = 4;

// BOF types (dt) and the BIFF8 version.
constexpr uint16_t kBiff8Version = 0x0600;
constexpr uint16_t kBofGlobals = 0x0005;
constexpr uint16_t kBofVbModule = 0x0006;
constexpr uint16_t kBofWorksheet = 0x0010;
constexpr uint16_t kBofChart = 0x0020;
constexpr uint16_t kBofMacro = 0x0040;
constexpr uint16_t kBofWorkspace = 0x0100;

// One record in place: `offset` is where its header stands in the stream.
struct Record {
    uint32_t offset = 0;
    uint16_t type = 0;
    uint16_t length = 0;
    std::span<const uint8_t> data;

    uint32_t end() const { return offset + uint32_t(kRecordHeader) + length; }
};

// Damaged at `offset`: the stream too large to address, the header or the data cut short. The cold
// half of record_at and RecordCursor::next.
[[noreturn]] void bad_record(std::span<const uint8_t> stream, size_t offset, const char* what);

// The record at `offset`, checked against the stream's end.
inline Record record_at(std::span<const uint8_t> stream, size_t offset, const char* what) {
    // Offsets are 32-bit in the format; a stream beyond that cannot be addressed by its own records.
    if (stream.size() <= UINT32_MAX && offset <= stream.size() && stream.size() - offset >= kRecordHeader) {
        const uint8_t* p = stream.data() + offset;
        const uint16_t length = get_u16(p + 2);
        if (stream.size() - offset - kRecordHeader >= length)
            return Record{uint32_t(offset), get_u16(p), length, {p + kRecordHeader, length}};
    }
    bad_record(stream, offset, what);
}

// Walks record headers over a stream, from `start`. Damaged when a header or its data would run past
// the end. Records longer than 8224 bytes are accepted when they fit: some writers make them.
// Inline: every cell of a sheet goes through here, several times per open and save.
class RecordCursor {
public:
    RecordCursor(std::span<const uint8_t> stream, size_t start, const char* what)
        : stream_(stream), limit_(stream.size() > UINT32_MAX ? 0 : stream.size()), pos_(std::min(start, limit_)),
          what_(what) {}

    bool at_end() const { return pos_ >= stream_.size(); }
    size_t offset() const { return pos_; }
    // Damaged when fewer than 4 bytes remain or the data is cut short.
    Record next() {
        if (auto r = try_next()) return *r;
        bad_record(stream_, pos_, what_);
    }
    // next(), also Damaged ("<NAME> 记录过短") when the record is shorter than min_length: for a
    // reader that takes the record's fields and cannot do without them.
    Record next_long_enough();
    // For walks over a stream this engine laid out itself: nullopt at the end or where a record is
    // cut short, so the walk stops there.
    std::optional<Record> try_next() {
        // pos_ never passes limit_, so the differences cannot wrap.
        const size_t left = limit_ - pos_;
        if (left < kRecordHeader) return std::nullopt;
        const uint8_t* p = stream_.data() + pos_;
        const uint16_t length = get_u16(p + 2);
        if (left - kRecordHeader < length) return std::nullopt;
        Record r{uint32_t(pos_), get_u16(p), length, {p + kRecordHeader, length}};
        pos_ += kRecordHeader + length;
        return r;
    }
    // The record at the cursor without moving; nullopt at the end.
    std::optional<Record> peek() const {
        if (at_end()) return std::nullopt;
        return record_at(stream_, pos_, what_);
    }

private:
    std::span<const uint8_t> stream_;
    size_t limit_;  // the stream's size, 0 for one too large to address
    size_t pos_;
    const char* what_;
};

namespace detail {
// Past the highest type with a minimum length.
constexpr size_t kMinLengthTypes = 0x0880;

constexpr std::array<uint8_t, kMinLengthTypes> min_lengths() {
    // Only the fields a reader of ours takes from a record of that type.
    std::array<uint8_t, kMinLengthTypes> t{};
    t[rt::CodePage] = 2;   // cv
    t[rt::Window2] = 2;    // grbit
    t[rt::DxGCol] = 2;     // dxgCol
    t[rt::DbCell] = 4;     // dbRtrw
    t[rt::SupBook] = 4;    // ctab, cch
    t[rt::SxStreamId] = 2; // idstm
    t[rt::ExtSst] = 2;     // dsst
    t[rt::Sst] = 8;        // cstTotal, cstUnique
    t[rt::RecalcId] = 8;   // frtHeaderOld, dwBuild
    t[rt::ColInfo] = 10;   // colFirst .. flags
    t[rt::LabelSst] = 10;  // cell, isst
    t[rt::TxO] = 14;       // up to cchText
    t[rt::Index] = 16;     // up to ibXF
    t[rt::Row] = 16;       // what the sheet model reads
    t[rt::DVal] = 18;      // up to idObj
    t[rt::CfEx] = 18;      // frtRefHeaderNoGrbit, fIsCF12, nID
    return t;
}
inline constexpr std::array<uint8_t, kMinLengthTypes> kMinLengths = min_lengths();
}  // namespace detail

// The fewest data bytes a record of `type` must hold to be read; 0 when any length will do.
constexpr size_t min_length(uint16_t type) { return type < detail::kMinLengthTypes ? detail::kMinLengths[type] : 0; }
// A record that does not hold them: the lenient readers pass it over, the others refuse it.
constexpr bool long_enough(const Record& r) { return r.length >= min_length(r.type); }

// The data of a record of `Type` with the fields its readers take (min_length); nullopt when it
// is shorter.
template <uint16_t Type>
std::optional<Fields<min_length(Type)>> fields_of(const Record& r) {
    return Fields<min_length(Type)>::of(r.data);
}

// One record with its header.
void put_record(Bytes& out, uint16_t type, std::span<const uint8_t> data);
// Data longer than one record: the first piece, then CONTINUE records of at most kMaxRecordData.
void put_continued_record(Bytes& out, uint16_t type, std::span<const uint8_t> data);

// A record that carries on in CONTINUE records, in a list of records (`record_at(k)` gives the
// k-th of `count`): how many CONTINUEs follow the one at `index`, and its data joined with theirs.
template <class RecordAt>
size_t continue_count(size_t count, size_t index, RecordAt record_at) {
    size_t n = 0;
    while (index + 1 + n < count && record_at(index + 1 + n).type == rt::Continue) ++n;
    return n;
}
template <class RecordAt>
Bytes joined_data(size_t count, size_t index, RecordAt record_at) {
    Bytes out;
    for (size_t k = 0, n = continue_count(count, index, record_at); k <= n; ++k) put_bytes(out, record_at(index + k).data);
    return out;
}

// The data of one record and of the CONTINUE records after it, read as one sequence. Reads of plain
// fields run on across record boundaries; string characters re-read the flags byte that begins
// each continuation, as XLUnicodeRichExtendedString requires.
class ContinuedReader {
public:
    // `segments`: the data of the first record, then of each CONTINUE; `stream_offset`, where the
    // first one's data stands, lets a damage report say where in the stream it is.
    ContinuedReader(std::span<const std::span<const uint8_t>> segments, const char* what, size_t stream_offset = 0);
    ContinuedReader(std::span<const std::span<const uint8_t>> segments, const char* what, const Record& first);

    struct Position {
        size_t segment = 0;
        size_t offset = 0;  // within the segment's data
    };
    Position position() const { return {seg_, off_}; }
    void seek(Position p);
    bool at_end() const;

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    void skip(size_t n);
    // Appends n bytes as they stand (no flags handling) to `out`.
    void copy(size_t n, std::vector<uint8_t>& out);
    // `count` characters that began with the given fHighByte; a continuation switches to the flags
    // byte at its start. Appends UTF-16 code units.
    void chars(size_t count, bool high_byte, std::u16string& out);
    // Skips `count` characters the same way.
    void skip_chars(size_t count, bool high_byte);

    [[noreturn]] void fail(const std::string& why) const;

private:
    // Moves to the next segment when the current one is used up; false when there is none.
    bool settle();
    // chars and skip_chars: `out` null to skip.
    void walk_chars(size_t count, bool high_byte, std::u16string* out);

    std::span<const std::span<const uint8_t>> segs_;
    const char* what_;
    size_t stream_offset_ = 0;
    size_t seg_ = 0;
    size_t off_ = 0;
};

}  // namespace xls::biff
