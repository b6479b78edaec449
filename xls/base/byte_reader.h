#pragma once
// A bounds-checked cursor over untrusted bytes. Every read checks what is left and throws
// ErrorKind::Damaged naming the structure (`what`) and offset, never reading past the end.

#include "xls/base/error.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace xls {

class ByteReader {
public:
    // `base`: where the bytes stand in their stream, so that a damage report names that offset.
    ByteReader(std::span<const uint8_t> bytes, const char* what, size_t base = 0)
        : bytes_(bytes), what_(what), base_(base) {}

    size_t offset() const { return pos_; }
    size_t size() const { return bytes_.size(); }
    size_t remaining() const { return bytes_.size() - pos_; }
    bool at_end() const { return pos_ == bytes_.size(); }

    void seek(size_t pos) {
        if (pos > bytes_.size()) fail("偏移超出数据末尾");
        pos_ = pos;
    }
    void skip(size_t n) { need(n); pos_ += n; }

    uint8_t u8() { need(1); return bytes_[pos_++]; }
    uint16_t u16() { need(2); uint16_t v = uint16_t(bytes_[pos_] | bytes_[pos_ + 1] << 8); pos_ += 2; return v; }
    uint32_t u32() {
        need(4);
        uint32_t v = uint32_t(bytes_[pos_]) | uint32_t(bytes_[pos_ + 1]) << 8 |
                     uint32_t(bytes_[pos_ + 2]) << 16 | uint32_t(bytes_[pos_ + 3]) << 24;
        pos_ += 4;
        return v;
    }
    uint64_t u64() { uint64_t lo = u32(); return lo | uint64_t(u32()) << 32; }
    double f64() { uint64_t bits = u64(); double d; std::memcpy(&d, &bits, 8); return d; }

    std::span<const uint8_t> bytes(size_t n) {
        need(n);
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

    [[noreturn]] void fail(const std::string& why) const { damaged(what_, base_ + pos_, why); }

private:
    void need(size_t n) const {
        if (n > bytes_.size() - pos_) fail("数据被截断");
    }

    std::span<const uint8_t> bytes_;
    const char* what_;
    size_t base_ = 0;
    size_t pos_ = 0;
};

// Bytes known to hold at least MinLength: fields below that are read without a check, and a read
// of one beyond it does not compile. Only of() builds one, after the check; what lies past the
// fixed fields goes through a ByteReader.
template <size_t MinLength>
class Fields {
public:
    static std::optional<Fields> of(std::span<const uint8_t> bytes) {
        if (bytes.size() < MinLength) return std::nullopt;
        return Fields(bytes);
    }
    // The fields at `offset` in `bytes`, for a structure that stands at an offset read from the data.
    static std::optional<Fields> at(std::span<const uint8_t> bytes, size_t offset) {
        if (offset > bytes.size()) return std::nullopt;
        return of(bytes.subspan(offset));
    }

    template <size_t Offset>
    uint8_t u8() const {
        static_assert(Offset + 1 <= MinLength, "field beyond the checked length");
        return bytes_[Offset];
    }
    template <size_t Offset>
    uint16_t u16() const {
        static_assert(Offset + 2 <= MinLength, "field beyond the checked length");
        return uint16_t(bytes_[Offset] | bytes_[Offset + 1] << 8);
    }
    template <size_t Offset>
    uint32_t u32() const {
        static_assert(Offset + 4 <= MinLength, "field beyond the checked length");
        return uint32_t(u16<Offset>()) | uint32_t(u16<Offset + 2>()) << 16;
    }
    template <size_t Offset>
    double f64() const {
        static_assert(Offset + 8 <= MinLength, "field beyond the checked length");
        double v;
        std::memcpy(&v, bytes_.data() + Offset, 8);
        return v;
    }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    explicit Fields(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::span<const uint8_t> bytes_;
};

} // namespace xls
