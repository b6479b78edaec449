/*
 * Payload gathers a record's fields in call order, and Substream appends each finished record to
 * one growing byte vector, so the order of calls is the order in the stream. Both return
 * themselves for chaining. Row ranges, column ranges and offsets in INDEX, DIMENSIONS and DBCELL
 * are written as passed, which lets a test build inconsistent sheets as well as sound ones.
 * MemoryStrings supplies the texts that LABELSST cells refer to by index.
 */
#pragma once
// Worksheet substreams built record by record for unit tests of the sheet model, and a shared
// string table that lives in memory.

#include "xls/base/byte_writer.h"
#include "xls/base/error.h"
#include "xls/biff/shared_strings.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace test_support {

// Little-endian payload bytes: Payload().u16(1).f64(2.5).
struct Payload {
    xls::Bytes bytes;
    Payload& u8(uint8_t v) { xls::put_u8(bytes, v); return *this; }
    Payload& u16(uint16_t v) { xls::put_u16(bytes, v); return *this; }
    Payload& u32(uint32_t v) { xls::put_u32(bytes, v); return *this; }
    Payload& f64(double v) { xls::put_f64(bytes, v); return *this; }
    Payload& raw(std::initializer_list<uint8_t> b) { bytes.insert(bytes.end(), b); return *this; }
    // XLUnicodeString, compressed when every character fits a byte.
    Payload& str(const std::u16string& s) {
        // One character above 0xFF makes the whole string two bytes wide. The length counts UTF-16
        // units, not bytes: "中a" becomes 02 00, 01, 2D 4E, 61 00.
        bool high = false;
        for (char16_t c : s) high = high || c > 0xFF;
        u16(uint16_t(s.size())).u8(high ? 1 : 0);
        for (char16_t c : s) high ? u16(uint16_t(c)) : u8(uint8_t(c));
        return *this;
    }
};

class Substream {
public:
    // Writes the four-byte header and then the payload. Nothing is split into CONTINUE records, so
    // the payload has to fit the 16-bit length.
    Substream& record(uint16_t type, const Payload& p) {
        xls::put_u16(bytes_, type);
        xls::put_u16(bytes_, uint16_t(p.bytes.size()));
        xls::put_bytes(bytes_, p.bytes);
        return *this;
    }
    // BOF of a worksheet (BIFF8).
    Substream& bof() { return record(0x0809, Payload().u16(0x0600).u16(0x0010).u16(0x0DBB).u16(0x07CC).u32(0x000100C1).u32(0x00000406)); }
    // The row range is half open, and `dbcells` are offsets in the whole stream, not in this
    // substream.
    Substream& index(uint32_t first_row, uint32_t last_row_plus1, std::vector<uint32_t> dbcells) {
        Payload p;
        p.u32(0).u32(first_row).u32(last_row_plus1).u32(0);
        for (uint32_t d : dbcells) p.u32(d);
        return record(0x020B, p);
    }
    Substream& defcolwidth(uint16_t chars) { return record(0x0055, Payload().u16(chars)); }
    Substream& colinfo(uint16_t first, uint16_t last, uint16_t width, uint16_t xf, uint16_t flags) {
        return record(0x007D, Payload().u16(first).u16(last).u16(width).u16(xf).u16(flags).u16(0));
    }
    // r1 and c1 are one past the last used row and column: A1 to B3 is 0, 3, 0, 2.
    Substream& dimensions(uint32_t r0, uint32_t r1, uint16_t c0, uint16_t c1) {
        return record(0x0200, Payload().u32(r0).u32(r1).u16(c0).u16(c1).u16(0));
    }
    // ROW; `xf` given means a row format (fGhostDirty).
    Substream& row(uint16_t r, uint16_t c0, uint16_t c1, int xf = -1, uint16_t height = 0x00FF, bool custom_height = false) {
        // A negative `xf` leaves the row-format bit 0x0080 clear and stores 15 in the XF field; xf
        // 0 is a real format and sets the bit.
        uint16_t flags = 0x0100 | (xf >= 0 ? 0x0080 : 0) | (custom_height ? 0x0040 : 0);
        return record(0x0208, Payload().u16(r).u16(c0).u16(c1).u16(height).u16(0).u16(0).u16(flags).u16(uint16_t(xf >= 0 ? xf : 15)));
    }
    Substream& number(uint16_t r, uint16_t c, uint16_t xf, double v) { return record(0x0203, Payload().u16(r).u16(c).u16(xf).f64(v)); }
    // `rk` is the encoded value, not the number: 0x06 has the integer bit set and 1 in its upper
    // 30 bits, so it reads as 1.
    Substream& rk(uint16_t r, uint16_t c, uint16_t xf, uint32_t rk) { return record(0x027E, Payload().u16(r).u16(c).u16(xf).u32(rk)); }
    Substream& label_sst(uint16_t r, uint16_t c, uint16_t xf, uint32_t i) { return record(0x00FD, Payload().u16(r).u16(c).u16(xf).u32(i)); }
    Substream& blank(uint16_t r, uint16_t c, uint16_t xf) { return record(0x0201, Payload().u16(r).u16(c).u16(xf)); }
    // MULRK of (xf, rk) pairs from column c0.
    Substream& mulrk(uint16_t r, uint16_t c0, std::vector<std::pair<uint16_t, uint32_t>> cells) {
        Payload p;
        p.u16(r).u16(c0);
        for (auto [xf, v] : cells) p.u16(xf).u32(v);
        // The closing field is the last column, derived from the count: two cells from column 2
        // end at 3.
        return record(0x00BD, p.u16(uint16_t(c0 + cells.size() - 1)));
    }
    Substream& mulblank(uint16_t r, uint16_t c0, std::vector<uint16_t> xfs) {
        Payload p;
        p.u16(r).u16(c0);
        for (auto xf : xfs) p.u16(xf);
        return record(0x00BE, p.u16(uint16_t(c0 + xfs.size() - 1)));
    }
    // FORMULA with a cached number and the token stream `rgce`.
    Substream& formula(uint16_t r, uint16_t c, uint16_t xf, const Payload& value8, uint16_t flags, const xls::Bytes& rgce) {
        // `value8` must be exactly eight bytes: the flags follow it directly, and another length
        // would shift every later field.
        Payload p;
        p.u16(r).u16(c).u16(xf);
        p.bytes.insert(p.bytes.end(), value8.bytes.begin(), value8.bytes.end());
        p.u16(flags).u32(0).u16(uint16_t(rgce.size()));
        p.bytes.insert(p.bytes.end(), rgce.begin(), rgce.end());
        return record(0x0006, p);
    }
    // `back` is the distance from this record's header to the block's first ROW, that is size()
    // before this call less that ROW's offset. The first of `offsets` counts from the second ROW's
    // header, later ones from the previous row's first cell.
    Substream& dbcell(uint32_t back, std::vector<uint16_t> offsets) {
        Payload p;
        p.u32(back);
        for (auto o : offsets) p.u16(o);
        return record(0x00D7, p);
    }
    Substream& window2() { return record(0x023E, Payload().u16(0x06B6).u16(0).u16(0).u16(0x40).u16(0).u16(0).u32(0)); }
    Substream& eof() { return record(0x000A, Payload()); }

    // Taken before a record is added, this is the offset its header will have.
    size_t size() const { return bytes_.size(); }
    const xls::Bytes& bytes() const { return bytes_; }

private:
    xls::Bytes bytes_;
};

class MemoryStrings : public xls::SharedStrings {
public:
    explicit MemoryStrings(std::vector<std::string> s = {}) : strings(std::move(s)) {}
    size_t size() const override { return strings.size(); }
    std::string text(uint32_t i) const override {
        // Throws the Damaged kind, so a cell with a bad index fails as a damaged file would.
        if (i >= strings.size()) throw xls::Error(xls::ErrorKind::Damaged, "SST index out of range");
        return strings[i];
    }
    // Returns the first equal string's index, or appends. Nothing is removed, so indexes given out
    // stay valid; `references` is left to count_reference.
    uint32_t add(std::string_view s) override {
        for (size_t i = 0; i < strings.size(); ++i)
            if (strings[i] == s) return uint32_t(i);
        strings.emplace_back(s);
        return uint32_t(strings.size() - 1);
    }
    void count_reference(int delta) override { references += delta; }

    std::vector<std::string> strings;
    // The net sum of all deltas, not a count for each string.
    int references = 0;
};

} // namespace test_support
