/*
 * Reads the workbook's shared strings where they lie in the stream and lays them out again on
 * save. parse() walks the records once and notes only where each entry begins; text() decodes an
 * entry when asked, and add() keeps new strings in a separate list whose indexes follow the
 * original ones. write() copies the records back or, once strings were added, lays out a longer
 * run through SstRecordWriter. Its Layout carries the offsets write_extsst() needs, so write()
 * must come first.
 */
#include "xls/biff/shared_strings_table.h"

#include "xls/base/byte_writer.h"
#include "xls/biff/xl_string.h"

#include <algorithm>

namespace xls {

namespace {

constexpr const char* kWhat = "共享字符串表（SST）";
constexpr size_t kMaxStringUnits = 0xFFFF;  // an entry's 16-bit count; a cell holds less (the sheet's limit)

// Appends SST/CONTINUE records, starting a CONTINUE whenever the next piece would not fit, and
// splitting string characters the way XLUnicodeRichExtendedString allows.
class SstRecordWriter {
public:
    explicit SstRecordWriter(Bytes& out) : out_(out) {}
    ~SstRecordWriter() { finish(); }

    // The length goes out as 0 and is patched by finish(), since it is not known until the next
    // record begins or the writer is destroyed.
    void begin(uint16_t type) {
        finish();
        header_ = out_.size();
        put_u16(out_, type);
        put_u16(out_, 0);
    }
    void raw(std::span<const uint8_t> data) { put_bytes(out_, data); }

    struct Placed {
        uint32_t stream_offset;   // where the string's first byte stands
        uint16_t record_offset;   // the same, counted from its record's header
    };

    Placed string(std::u16string_view text) {
        bool high = std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0xFF; });
        size_t width = high ? 2 : 1;
        // The fixed fields and the first character stay together in one record.
        if (room() < 3 + (text.empty() ? 0 : width)) begin(biff::rt::Continue);
        Placed at{uint32_t(out_.size()), uint16_t(out_.size() - header_)};
        put_u16(out_, uint16_t(text.size()));
        put_u8(out_, high ? 0x01 : 0x00);
        size_t i = 0;
        while (i < text.size()) {
            // Whole units only: with 5 bytes left and two-byte units, 2 fit, and the record ends
            // one byte short of its limit.
            size_t fit = room() / width;
            if (fit == 0) {
                begin(biff::rt::Continue);
                // A CONTINUE that starts inside the characters opens with its own flags byte; a
                // reader would otherwise take the first character byte for it.
                put_u8(out_, high ? 0x01 : 0x00);
                continue;
            }
            size_t take = std::min(fit, text.size() - i);
            for (size_t k = i; k < i + take; ++k) {
                if (high) put_u16(out_, uint16_t(text[k]));
                else put_u8(out_, uint8_t(text[k]));
            }
            i += take;
        }
        return at;
    }

    void finish() {
        if (header_ == kNone) return;
        WritableBytes(out_, "SST 记录").set_u16(header_ + 2, uint16_t(out_.size() - header_ - biff::kRecordHeader));
        header_ = kNone;
    }

private:
    static constexpr size_t kNone = size_t(-1);
    // Needs an open record. Data already at or past the limit gives 0, where the subtraction would
    // wrap to a huge size.
    size_t room() const {
        size_t used = out_.size() - header_ - biff::kRecordHeader;
        return used >= biff::kMaxRecordData ? 0 : biff::kMaxRecordData - used;
    }

    Bytes& out_;
    size_t header_ = kNone;
};

}  // namespace

// At least 8 strings a bucket, and more once 128 such buckets would not cover the table: 1000
// strings give 1127 / 128 = 8, 2000 give 2127 / 128 = 16.
uint16_t extsst_bucket_size(size_t unique) {
    size_t per = std::max<size_t>(8, (unique + 127) / 128);
    return uint16_t(std::min<size_t>(per, 0xFFFF));
}

std::unique_ptr<SharedStringsTable> SharedStringsTable::parse(std::span<const biff::Record> records) {
    auto table = std::make_unique<SharedStringsTable>();
    size_t bytes = 0;
    for (const auto& r : records) {
        table->segments_.push_back(r.data);
        bytes += r.data.size();
    }
    if (table->segments_.empty()) return table;
    table->data_offset_ = records[0].offset + biff::kRecordHeader;
    const auto counts = biff::fields_of<biff::rt::Sst>(records[0]);
    if (!counts) damaged(kWhat, records[0].offset, "SST 记录过短（" + std::to_string(records[0].length) + " 字节）");

    const auto& segs = table->segments_;
    table->total_ = counts->u32<0>();
    table->unique_ = counts->u32<4>();
    // A hostile count must not size the vector: every entry takes at least 3 bytes.
    table->entries_.reserve(std::min<size_t>(table->unique_, bytes / 3));
    // The first string follows the two 4-byte counts.
    size_t seg = 0, off = 8;
    for (uint32_t i = 0; i < table->unique_; ++i) {
        while (seg + 1 < segs.size() && off >= segs[seg].size()) ++seg, off = 0;
        if (off >= segs[seg].size()) break;  // fewer strings than announced: keep those there are
        table->entries_.push_back({uint32_t(seg), uint32_t(off)});
        // Most entries lie inside one record: their size follows from the fixed fields.
        ByteReader entry(segs[seg].subspan(off), kWhat);
        const size_t avail = entry.size();
        if (avail >= 3) {
            const size_t cch = entry.u16();
            const uint8_t flags = entry.u8();
            const size_t head = 3 + ((flags & 0x08) ? 2 : 0) + ((flags & 0x04) ? 4 : 0);
            if (avail >= head) {
                const size_t runs = (flags & 0x08) ? entry.u16() : 0;
                const size_t ext = (flags & 0x04) ? entry.u32() : 0;
                // For 5 compressed characters with 2 formatting runs, head is 5 and whole is 5 + 5
                // + 2 * 4 = 18. An entry that needs more than avail falls through to the slower
                // reader below.
                const size_t whole = head + cch * ((flags & 0x01) ? 2 : 1) + runs * 4 + ext;
                if (whole <= avail) {
                    off += whole;
                    continue;
                }
            }
        }
        // An entry that goes on in CONTINUE records.
        biff::ContinuedReader in(segs, kWhat, table->data_offset_);
        in.seek({seg, off});
        uint16_t cch = in.u16();
        uint8_t flags = in.u8();
        uint16_t runs = (flags & 0x08) ? in.u16() : 0;
        uint32_t ext = (flags & 0x04) ? in.u32() : 0;
        // Characters need their own skip because each continuation repeats the flags byte and may
        // change the width; the runs and phonetic data are skipped by byte count.
        in.skip_chars(cch, flags & 0x01);
        in.skip(size_t(runs) * 4);
        in.skip(ext);
        seg = in.position().segment;
        off = in.position().offset;
    }
    // write() cuts the original data here before adding strings, so bytes after the last entry are
    // dropped then.
    table->end_ = {uint32_t(seg), uint32_t(off)};
    return table;
}

std::string SharedStringsTable::text(uint32_t index) const {
    if (index >= size())
        damaged(kWhat, data_offset_, "字符串序号 " + std::to_string(index) + " 超出范围（共 " + std::to_string(size()) + " 个）");
    if (index >= entries_.size()) return utf16_to_utf8(added_[index - entries_.size()]);
    DecodedText& slot = decoded_[index % decoded_.size()];
    if (slot.index != index) {
        // decode() may throw; the index is set after it, so a failure leaves the slot with its
        // former index and matching text.
        slot.text = decode(index);
        slot.index = index;
    }
    return slot.text;
}

std::string SharedStringsTable::decode(uint32_t index) const {
    // Most entries lie inside one record: decode them where they stand.
    const auto& seg = segments_[entries_[index].segment];
    const size_t off = entries_[index].offset;
    if (const auto f = Fields<3>::at(seg, off)) {  // cch, flags
        const uint8_t flags = f->u8<2>();
        const size_t head = 3 + ((flags & 0x08) ? 2 : 0) + ((flags & 0x04) ? 4 : 0);
        const size_t cch = f->u16<0>();
        const size_t width = (flags & 0x01) ? 2 : 1;
        // Only the characters have to lie in this record; runs and phonetic data may go on in the
        // next, as the text does not need them.
        if (seg.size() - off >= head + cch * width) return decode_chars(seg.subspan(off + head, cch * width), cch, flags & 0x01);
    }
    biff::ContinuedReader in(segments_, kWhat, data_offset_);
    in.seek({entries_[index].segment, entries_[index].offset});
    uint16_t cch = in.u16();
    uint8_t flags = in.u8();
    if (flags & 0x08) in.skip(2);
    if (flags & 0x04) in.skip(4);
    std::u16string units;
    units.reserve(cch);
    in.chars(cch, flags & 0x01, units);
    return utf16_to_utf8(units);
}

bool SharedStringsTable::rich(uint32_t index) const {
    if (index >= entries_.size()) return false;
    biff::ContinuedReader in(segments_, kWhat, data_offset_);
    in.seek({entries_[index].segment, entries_[index].offset});
    in.skip(2);
    return (in.u8() & 0x0C) != 0;
}

// emplace() keeps the first index for a repeated text, so add() finds the earliest plain entry.
// Rich entries stay out: a cell given plain text would otherwise take on their formatting.
void SharedStringsTable::index_texts() {
    by_text_.reserve(size());
    for (uint32_t i = 0; i < entries_.size(); ++i)
        if (!rich(i)) by_text_.emplace(text(i), i);
    for (uint32_t i = 0; i < added_.size(); ++i) by_text_.emplace(utf16_to_utf8(added_[i]), uint32_t(entries_.size() + i));
    indexed_ = true;
}

uint32_t SharedStringsTable::add(std::string_view utf8) {
    if (!indexed_) index_texts();
    if (auto it = by_text_.find(std::string(utf8)); it != by_text_.end()) return it->second;
    std::u16string units = utf8_to_utf16(utf8);
    if (units.size() > kMaxStringUnits)
        throw Error(ErrorKind::InvalidArgument, "文本过长：" + std::to_string(units.size()) + " 个字符，共享字符串表最多存 65535 个");
    // The highest index given out is UINT32_MAX - 1, which keeps UINT32_MAX free as the mark of an
    // empty decoded slot.
    if (size() >= UINT32_MAX) throw Error(ErrorKind::Unsupported, "共享字符串过多");
    uint32_t index = uint32_t(size());
    added_.push_back(std::move(units));
    by_text_.emplace(std::string(utf8), index);
    return index;
}

// Worked in 64 bits and clamped: a delta of -1 at a total of 0 leaves 0 instead of wrapping to
// 4294967295.
void SharedStringsTable::count_reference(int delta) {
    // Only a running guide: a save that lays the stream out again counts the string cells afresh.
    total_ = uint32_t(std::clamp<int64_t>(int64_t(total_) + delta, 0, UINT32_MAX));
}

SharedStringsTable::Layout SharedStringsTable::write(Bytes& out) const {
    Layout layout;
    const size_t sst_offset = out.size();
    if (!strings_added()) {
        if (!present()) return layout;
        for (size_t s = 0; s < segments_.size(); ++s) {
            layout.segment_data_at.push_back(uint32_t(out.size() + biff::kRecordHeader));
            biff::put_record(out, s == 0 ? biff::rt::Sst : biff::rt::Continue, segments_[s]);
        }
        WritableBytes(out, "SST 记录").set_u32(sst_offset + biff::kRecordHeader, total_);
        return layout;
    }

    // Original entries first, in their original records; new strings after them.
    {
        // The block ends the writer's life before the counts are patched; its destructor fills in
        // the length of the last record.
        SstRecordWriter w(out);
        w.begin(biff::rt::Sst);
        if (present()) {
            // Records after the one holding the end of the last entry are left out, and that one
            // is cut at end_, so the first new string follows directly.
            for (size_t s = 0; s <= end_.segment && s < segments_.size(); ++s) {
                if (s > 0) w.begin(biff::rt::Continue);
                layout.segment_data_at.push_back(uint32_t(out.size()));
                auto data = segments_[s];
                w.raw(s == end_.segment ? data.first(std::min<size_t>(end_.offset, data.size())) : data);
            }
        } else {
            put_u32(out, 0);
            put_u32(out, 0);
        }
        layout.added.reserve(added_.size());
        for (const auto& s : added_) {
            auto at = w.string(s);
            layout.added.push_back({at.stream_offset, at.record_offset});
        }
    }
    WritableBytes sst(out, "SST 记录");
    sst.set_u32(sst_offset + biff::kRecordHeader, total_);
    // size() and not unique_, which may announce more strings than were found and does not grow
    // with add().
    sst.set_u32(sst_offset + biff::kRecordHeader + 4, uint32_t(size()));
    return layout;
}

void SharedStringsTable::write_extsst(Bytes& out, const Layout& layout) const {
    const size_t unique = entries_.size() + layout.added.size();
    const uint16_t per = extsst_bucket_size(unique);
    // The second bound keeps the bucket list inside one record: 2 bytes for the bucket size, then
    // 8 for each bucket.
    const size_t buckets = std::min<size_t>((unique + per - 1) / per, (biff::kMaxRecordData - 2) / 8);
    put_u16(out, biff::rt::ExtSst);
    put_u16(out, uint16_t(2 + 8 * buckets));
    put_u16(out, per);
    for (size_t b = 0; b < buckets; ++b) {
        const size_t k = b * per;
        uint32_t stream_offset;
        uint16_t record_offset;
        if (k < entries_.size()) {
            const auto& e = entries_[k];
            // With the SST header at stream offset 1000 its data stands at 1004, so the entry at
            // offset 8 gets 1012 here and 12 as its offset in the record.
            stream_offset = layout.segment_data_at[e.segment] + e.offset;
            record_offset = uint16_t(biff::kRecordHeader + e.offset);
        } else {
            stream_offset = layout.added[k - entries_.size()].first;
            record_offset = layout.added[k - entries_.size()].second;
        }
        put_u32(out, stream_offset);
        put_u16(out, record_offset);
        put_u16(out, 0);
    }
}

}  // namespace xls
