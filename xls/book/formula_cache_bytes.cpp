/*
 * Turns a computed result into the bytes a FORMULA record caches for it, and reads such bytes back
 * to tell whether they already hold that result. A number, boolean, error or empty text fits the
 * eight value bytes; other text goes into a STRING record behind the formula, so for it
 * formula_value and string_record have to be used together. parts_of finds where that STRING
 * stands or would stand. caches judges the value bytes first, through caches_number, and walks the
 * run only when they hold no number.
 */
#include "xls/book/formula_cache_bytes.h"

#include "xls/biff/formula_record.h"
#include "xls/biff/records.h"
#include "xls/biff/xl_string.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace xls {

namespace rt = biff::rt;

std::array<uint8_t, 8> formula_value(const CalcValue& v) {
    std::array<uint8_t, 8> b{};
    if (v.is(CalcValue::Kind::Number)) {
        const double n = v.number == 0 ? 0.0 : v.number;  // Excel has no negative zero
        std::memcpy(b.data(), &n, 8);
        return b;
    }
    // 0: text in the STRING that follows; 3: empty text, no STRING
    b[0] = v.is(CalcValue::Kind::Text) ? (v.text.empty() ? 3 : 0) : v.is(CalcValue::Kind::Bool) ? 1 : 2;
    b[2] = v.is(CalcValue::Kind::Bool) ? uint8_t(v.number != 0) : v.error;
    // 0xFFFF in the last two bytes marks the value as not a number, which is what caches_number
    // tests; at the top of a double it would occur only in a NaN.
    b[6] = b[7] = 0xFF;
    return b;
}

// A STRING record with the text, and the CONTINUE records a long one needs, each starting with
// the flags byte of the characters it holds; nullopt for a text no cell holds.
std::optional<Bytes> string_record(std::u16string_view text) {
    if (text.size() > 0xFFFF) return std::nullopt;
    Bytes chars;
    const uint8_t flags = encode_chars(text, chars) ? 1 : 0;
    const size_t char_size = flags ? 2 : 1;
    Bytes rec, data;
    put_u16(data, uint16_t(text.size()));
    data.push_back(flags);
    uint16_t type = rt::String;
    for (size_t at = 0;;) {
        // Rounded down to whole characters so that none is split between two records: with BIFF8's
        // limit of 8224 data bytes, 8221 are left after the count and flags, of which two-byte
        // characters use 8220.
        size_t room = (biff::kMaxRecordData - data.size()) / char_size * char_size;
        size_t take = std::min(room, chars.size() - at);
        data.insert(data.end(), chars.begin() + ptrdiff_t(at), chars.begin() + ptrdiff_t(at + take));
        at += take;
        biff::put_record(rec, type, data);
        // Tested after the record is put, so an empty text still yields one STRING with a count of
        // 0.
        if (at == chars.size()) return rec;
        type = rt::Continue;
        data.assign(1, flags);
    }
}

RunParts parts_of(std::span<const uint8_t> records, size_t formula_at, size_t end) {
    biff::Record f = biff::record_at(records, formula_at, "公式记录");
    RunParts p;
    // While no STRING is found all three stay equal, and string_at is the place to insert one.
    p.run_end = p.string_at = p.string_end = f.end();
    for (size_t at = f.end(); at + biff::kRecordHeader <= end;) {
        const auto header = Fields<biff::kRecordHeader>::at(records, at);
        if (!header) break;
        const uint16_t type = header->u16<0>();
        const size_t next = at + biff::kRecordHeader + header->u16<2>();
        if (next > end) break;
        if (type == rt::String && p.string_at == p.string_end) {
            p.string_at = at;
            p.string_end = next;
        } else if (type == rt::Continue && p.string_end == at && p.string_at != at) {
            // A CONTINUE counts only right behind the STRING or its last CONTINUE; one directly
            // after the FORMULA ends the walk.
            p.string_end = next;
        } else if ((type == rt::ShrFmla || type == rt::Array || type == rt::Table) && p.string_at == p.string_end) {
            p.run_end = p.string_at = p.string_end = next;
        } else {
            break;
        }
        at = next;
    }
    return p;
}

namespace {

// The text of a STRING record and its CONTINUE records; nullopt when damaged.
std::optional<std::u16string> cached_text(std::span<const uint8_t> records) {
    std::vector<std::span<const uint8_t>> segments;
    for (size_t at = 0; at < records.size();) {
        biff::Record r = biff::record_at(records, at, "STRING 记录");
        segments.push_back(r.data);
        at = r.end();
    }
    try {
        biff::ContinuedReader reader(segments, "STRING 记录");
        return read_xl_string(reader, LengthField::Word);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

// Excel leaves odd bytes in the unused part of the value, and a cache that is right needs no
// rewriting.
std::optional<bool> caches_number(std::span<const uint8_t, 8> value, const CalcValue& v) {
    if (get_u16(value.data() + 6) == 0xFFFF) return std::nullopt;
    if (!v.is(CalcValue::Kind::Number)) return false;
    double cached;
    std::memcpy(&cached, value.data(), 8);
    return std::memcmp(value.data(), &v.number, 8) == 0 || (cached == 0 && v.number == 0);  // zero of either sign
}

bool caches(std::span<const uint8_t> run, const CalcValue& v) {
    const std::span<const uint8_t> data = biff::record_at(run, 0, "公式记录").data;
    if (data.size() < biff::formula::kValueAt + biff::formula::kValueSize) return false;
    const uint8_t* old = data.data() + biff::formula::kValueAt;
    if (const std::optional<bool> number = caches_number(std::span<const uint8_t, 8>(old, 8), v)) return *number;
    const RunParts p = parts_of(run, 0, run.size());
    const bool has_string = p.string_at != p.string_end;
    switch (old[0]) {
    case 0:
        if (!v.is(CalcValue::Kind::Text) || !has_string || v.text.empty()) return false;
        // Damaged text comes back as nullopt, which equals no string, so the cache counts as wrong
        // instead of raising an error.
        return cached_text(run.subspan(p.string_at, p.string_end - p.string_at)) == v.text;
    // A STRING left behind a value that is not text makes the cache wrong, even when the value
    // itself matches.
    case 1: return v.is(CalcValue::Kind::Bool) && (old[2] != 0) == (v.number != 0) && !has_string;
    case 2: return v.is(CalcValue::Kind::Error) && old[2] == v.error && !has_string;
    case 3: return v.is(CalcValue::Kind::Text) && v.text.empty() && !has_string;
    default: return false;
    }
}

} // namespace xls
