#pragma once
// The digests the encryption of a workbook keys from: MD5 (RC4) and SHA-1 (its CryptoAPI form).
// Not for anything that needs them to be strong.

#include <array>
#include <cstdint>
#include <span>

namespace xls::crypt {

std::array<uint8_t, 16> md5(std::span<const uint8_t> data);
std::array<uint8_t, 20> sha1(std::span<const uint8_t> data);

}  // namespace xls::crypt
