#pragma once
// A Workbook stream encrypted under the password every reader tries before asking for one
// ("VelvetSweatshop"): spreadsheet programs encrypt with it a workbook whose structure is
// protected, with or without a password of the protection's own. RC4 and its CryptoAPI form, as
// FILEPASS describes them. Record headers stay plain, and so do the bodies of a few records
// (BOF, FILEPASS, the sharing records) and BOUNDSHEET8's sheet position; the key changes every
// 1024 bytes of the stream, so a byte's key follows from where it stands.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace xls::crypt {

class StreamEncryption {
public:
    // The encryption of `stream` when a FILEPASS stands in its globals, nullopt without one.
    // Throws Error(Encrypted) for a password of the workbook's own and for a scheme not read here,
    // Error(Damaged) for a FILEPASS cut short.
    static std::optional<StreamEncryption> of(std::span<const uint8_t> stream);

    // Decrypts an encrypted stream, or encrypts a plain one, in place: the same XOR with the key
    // stream. What follows the last whole record header is left as it is.
    void apply(std::span<uint8_t> stream) const;
    // The same for another stream of records the workbook encrypts with the same key, counting
    // from its own start (a pivot cache in _SX_DB_CUR): there is no FILEPASS to begin after.
    void apply_to_other_stream(std::span<uint8_t> stream) const;

private:
    enum class Scheme : uint8_t { Rc4, CryptoApi };
    StreamEncryption() = default;
    std::array<uint8_t, 16> block_key(uint32_t block) const;
    void crypt_records(std::span<uint8_t> stream, bool from_start) const;

    Scheme scheme_ = Scheme::Rc4;
    std::array<uint8_t, 20> base_{};  // RC4: 5 bytes of the salted hash; CryptoAPI: H(salt + password)
    size_t key_length_ = 16;          // bytes of the block's digest that key it
};

}  // namespace xls::crypt
