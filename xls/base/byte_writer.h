#pragma once
// Little-endian appends for building output streams.

#include "xls/base/error.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace xls {

using Bytes = std::vector<uint8_t>;

inline void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }
inline void put_u16(Bytes& out, uint16_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); }
// Low half first: 0x11223344 is appended as 44 33 22 11.
inline void put_u32(Bytes& out, uint32_t v) { put_u16(out, uint16_t(v)); put_u16(out, uint16_t(v >> 16)); }
inline void put_u64(Bytes& out, uint64_t v) { put_u32(out, uint32_t(v)); put_u32(out, uint32_t(v >> 32)); }
inline void put_f64(Bytes& out, double d) { uint64_t b; std::memcpy(&b, &d, 8); put_u64(out, b); }
inline void put_bytes(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

inline void set_u16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void set_u32(uint8_t* p, uint32_t v) { set_u16(p, uint16_t(v)); set_u16(p + 2, uint16_t(v >> 16)); }
inline void set_f64(uint8_t* p, double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    set_u32(p, uint32_t(b));
    set_u32(p + 4, uint32_t(b >> 32));
}
inline uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get_u32(const uint8_t* p) { return uint32_t(get_u16(p)) | uint32_t(get_u16(p + 2)) << 16; }

// Bytes being written in place, known to hold at least MinLength: fields below that are set (and
// read back) without a check, and a write beyond it does not compile, as Fields<N> has it for
// reads. Only of() builds one, after the check.
template <size_t MinLength>
class WritableFields {
public:
    static std::optional<WritableFields> of(std::span<uint8_t> bytes) {
        if (bytes.size() < MinLength) return std::nullopt;
        return WritableFields(bytes);
    }
    // Bytes whose length is known when compiling, checked then.
    template <size_t N>
    static WritableFields fixed(std::array<uint8_t, N>& bytes) {
        static_assert(N >= MinLength, "fewer bytes than the fields");
        return WritableFields(std::span<uint8_t>(bytes));
    }
    // The fields at `offset` in `bytes`, for a structure that stands at an offset read from the data.
    static std::optional<WritableFields> at(std::span<uint8_t> bytes, size_t offset) {
        if (offset > bytes.size()) return std::nullopt;
        return of(bytes.subspan(offset));
    }

    template <size_t Offset>
    uint16_t u16() const {
        static_assert(Offset + 2 <= MinLength, "field beyond the checked length");
        return get_u16(bytes_.data() + Offset);
    }
    template <size_t Offset>
    uint32_t u32() const {
        static_assert(Offset + 4 <= MinLength, "field beyond the checked length");
        return get_u32(bytes_.data() + Offset);
    }
    template <size_t Offset>
    void set_u8(uint8_t v) {
        static_assert(Offset + 1 <= MinLength, "field beyond the checked length");
        bytes_[Offset] = v;
    }
    template <size_t Offset>
    void set_u16(uint16_t v) {
        static_assert(Offset + 2 <= MinLength, "field beyond the checked length");
        xls::set_u16(bytes_.data() + Offset, v);
    }
    template <size_t Offset>
    void set_u32(uint32_t v) {
        static_assert(Offset + 4 <= MinLength, "field beyond the checked length");
        xls::set_u32(bytes_.data() + Offset, v);
    }
    template <size_t Offset>
    void set_f64(double v) {
        static_assert(Offset + 8 <= MinLength, "field beyond the checked length");
        xls::set_f64(bytes_.data() + Offset, v);
    }
    template <size_t Offset, size_t N>
    void set_bytes(std::span<const uint8_t, N> v) {
        static_assert(Offset + N <= MinLength, "field beyond the checked length");
        std::memcpy(bytes_.data() + Offset, v.data(), N);
    }
    template <size_t Offset, size_t N>
    void get_bytes(std::span<uint8_t, N> into) const {
        static_assert(Offset + N <= MinLength, "field beyond the checked length");
        std::memcpy(into.data(), bytes_.data() + Offset, N);
    }
    std::span<uint8_t> bytes() const { return bytes_; }

private:
    explicit WritableFields(std::span<uint8_t> bytes) : bytes_(bytes) {}
    std::span<uint8_t> bytes_;
};

// Bytes being written in place at offsets only known at run time: each field is checked against the
// length the view was made with, and one beyond it is damage to the structure named, never a write.
class WritableBytes {
public:
    WritableBytes(std::span<uint8_t> bytes, const char* what) : bytes_(bytes), what_(what) {}

    uint16_t u16(size_t at) const { check(at, 2); return get_u16(bytes_.data() + at); }
    uint32_t u32(size_t at) const { check(at, 4); return get_u32(bytes_.data() + at); }
    uint8_t u8(size_t at) const { check(at, 1); return bytes_[at]; }
    void set_u8(size_t at, uint8_t v) { check(at, 1); bytes_[at] = v; }
    void set_u16(size_t at, uint16_t v) { check(at, 2); xls::set_u16(bytes_.data() + at, v); }
    void set_u32(size_t at, uint32_t v) { check(at, 4); xls::set_u32(bytes_.data() + at, v); }
    void set_f64(size_t at, double v) { check(at, 8); xls::set_f64(bytes_.data() + at, v); }
    void set_bytes(size_t at, std::span<const uint8_t> v) {
        check(at, v.size());
        if (!v.empty()) std::memcpy(bytes_.data() + at, v.data(), v.size());
    }
    size_t size() const { return bytes_.size(); }

private:
    void check(size_t at, size_t n) const {
        if (at > bytes_.size() || n > bytes_.size() - at) damaged(what_, at, "字段超出记录长度");
    }
    std::span<uint8_t> bytes_;
    const char* what_;
};

} // namespace xls
