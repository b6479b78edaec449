/*
 * Encodes integers, doubles and byte runs: the put_ functions grow a Bytes vector, while set_ and
 * get_ work in place through a raw pointer and check no bounds, so the caller must own 2, 4 or 8
 * bytes there. Wider values are built from the 16-bit functions, which alone fix the byte order.
 */
#pragma once
// Little-endian appends for building output streams.

#include <cstdint>
#include <cstring>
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

} // namespace xls
