#pragma once
// The RC4 stream cipher: a key schedule, then bytes of the key stream one after another.

#include <cstdint>
#include <span>
#include <utility>

namespace xls::crypt {

class Rc4 {
public:
    // `key`: 1 to 256 bytes.
    explicit Rc4(std::span<const uint8_t> key) {
        for (int k = 0; k < 256; ++k) s_[k] = uint8_t(k);
        uint8_t j = 0;
        for (size_t k = 0; k < 256; ++k) {
            j = uint8_t(j + s_[k] + key[k % key.size()]);
            std::swap(s_[k], s_[j]);
        }
    }
    uint8_t next() {
        i_ = uint8_t(i_ + 1);
        j_ = uint8_t(j_ + s_[i_]);
        std::swap(s_[i_], s_[j_]);
        return s_[uint8_t(s_[i_] + s_[j_])];
    }
    void apply(std::span<uint8_t> bytes) {
        for (uint8_t& b : bytes) b ^= next();
    }

private:
    uint8_t s_[256];
    uint8_t i_ = 0;
    uint8_t j_ = 0;
};

}  // namespace xls::crypt
