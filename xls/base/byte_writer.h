#pragma once
// Little-endian appends for building output streams.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace xls {

using Bytes = std::vector<uint8_t>;

inline void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }
inline void put_u16(Bytes& out, uint16_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); }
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

    template <size_t Offset>
    uint16_t u16() const {
        static_assert(Offset + 2 <= MinLength, "field beyond the checked length");
        return get_u16(bytes_.data() + Offset);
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

} // namespace xls
