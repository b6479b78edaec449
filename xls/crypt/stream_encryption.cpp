/*
 * Recognises a workbook stream encrypted under the default password and runs RC4 over its record
 * bodies in place. The factory reads FILEPASS, derives a base secret from salt and password by one
 * of two schemes, and returns an object only once the stored verifier matches its digest. Base,
 * scheme and key length then stay fixed, and each 1024-byte block gets its own key from them. The
 * record walk picks the key by a byte's position in the stream, so one pass serves both to encrypt
 * and to decrypt.
 */
#include "xls/crypt/stream_encryption.h"

#include "xls/crypt/digests.h"
#include "xls/crypt/rc4.h"
#include "xls/base/byte_reader.h"
#include "xls/biff/records.h"

#include <algorithm>
#include <string>
#include <vector>

namespace xls::crypt {

namespace {

constexpr char16_t kDefaultPassword[] = u"VelvetSweatshop";
constexpr size_t kBlock = 1024;

// The password is hashed as UTF-16 with the low byte first and no terminator: 15 characters give
// 30 bytes, 'V' becoming 56 00.
std::vector<uint8_t> password_bytes() {
    std::vector<uint8_t> out;
    for (const char16_t* c = kDefaultPassword; *c; ++c) {
        out.push_back(uint8_t(*c & 0xFF));
        out.push_back(uint8_t(*c >> 8));
    }
    return out;
}

[[noreturn]] void own_password() {
    throw Error(ErrorKind::Encrypted,
                "文件设有密码（文件打开密码），不输入密码无法读取；请在 Excel 中输入密码打开它，在“文件 → 信息 → "
                "保护工作簿 → 用密码进行加密”中清空密码并保存，再来合并");
}

[[noreturn]] void other_scheme(const std::string& which) {
    throw Error(ErrorKind::Encrypted, "文件用不支持的方式加密（" + which +
                                          "），无法读取；请在 Excel 中打开它，清空文件打开密码后另存为 Excel 97-2003 工作簿，再来合并");
}

// Bodies readers take as they stand in an encrypted stream.
bool plain_record(uint16_t type) {
    // crypt_records leaves these bodies untouched, yet their bytes still count towards the
    // position, so the key stream of later records does not shift.
    switch (type) {
    case biff::rt::Bof:
    case biff::rt::FilePass:
    case 0x0194:  // USREXCL
    case 0x0195:  // FILELOCK
    case biff::rt::InterfaceHdr:
    case 0x0196:  // RRDINFO
    case 0x0138:  // RRDHEAD
        return true;
    default:
        return false;
    }
}

// The first FILEPASS of the globals: its record, or nullopt when the globals end (EOF, or a
// header that does not fit) without one.
std::optional<biff::Record> find_filepass(std::span<const uint8_t> stream) {
    biff::RecordCursor cur(stream, 0, "");
    while (const auto r = cur.try_next()) {
        if (r->type == biff::rt::FilePass) return r;
        if (r->type == biff::rt::Eof) break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<StreamEncryption> StreamEncryption::of(std::span<const uint8_t> stream) {
    const auto filepass = find_filepass(stream);
    if (!filepass) return std::nullopt;
    ByteReader in(filepass->data, "FILEPASS 记录", filepass->offset + biff::kRecordHeader);
    const uint16_t type = in.u16();
    // Both calls throw, so past these two tests the type is 1 and a version pair follows.
    if (type == 0) other_scheme("XOR 混淆");
    if (type != 1) other_scheme("类型 " + std::to_string(type));
    const uint16_t major = in.u16();
    const uint16_t minor = in.u16();

    StreamEncryption e;
    const std::vector<uint8_t> password = password_bytes();
    std::vector<uint8_t> verifier, verifier_hash;
    size_t hash_length = 0;
    if (major == 1 && minor == 1) {
        const auto salt = in.bytes(16);
        { const auto v = in.bytes(16); verifier.assign(v.begin(), v.end()); }
        { const auto v = in.bytes(16); verifier_hash.assign(v.begin(), v.end()); }
        hash_length = 16;
        const auto h0 = md5(password);
        std::vector<uint8_t> salted;
        // Sixteen rounds of 5 digest bytes and 16 salt bytes make 336 bytes to hash; of that
        // second digest, again 5 bytes become the base.
        for (int k = 0; k < 16; ++k) {
            salted.insert(salted.end(), h0.begin(), h0.begin() + 5);
            salted.insert(salted.end(), salt.begin(), salt.end());
        }
        const auto h1 = md5(salted);
        std::copy(h1.begin(), h1.begin() + 5, e.base_.begin());
        e.scheme_ = Scheme::Rc4;
        e.key_length_ = 16;
    } else if (major >= 2 && major <= 4 && minor == 2) {
        in.skip(4);  // flags
        const uint32_t header_size = in.u32();
        // The 14 bytes before this header are type, major and minor (2 each), flags and header
        // size (4 each); adding them keeps reported positions relative to the stream.
        ByteReader header(in.bytes(header_size), "FILEPASS 记录的加密头", filepass->offset + biff::kRecordHeader + 14);
        header.skip(8);  // flags, size of extra data
        const uint32_t algorithm = header.u32();
        const uint32_t hash = header.u32();
        uint32_t key_bits = header.u32();
        // Zero stands for 40 bits and has to be replaced before the range test, which would refuse
        // it.
        if (key_bits == 0) key_bits = 40;
        // Whole bytes from 40 to 128 bits give a key length of 5 to 16, which fits the 16-byte
        // array block_key fills.
        if (algorithm != 0x6801 || (hash != 0x8004 && hash != 0) || key_bits < 40 || key_bits > 128 || key_bits % 8)
            other_scheme("CryptoAPI 算法 0x" + std::to_string(algorithm) + "，密钥 " + std::to_string(key_bits) + " 位");
        if (in.u32() != 16) in.fail("盐的长度不是 16 字节");
        const auto salt = in.bytes(16);
        { const auto v = in.bytes(16); verifier.assign(v.begin(), v.end()); }
        hash_length = in.u32();
        if (hash_length != 20) in.fail("校验摘要的长度不是 20 字节");
        { const auto v = in.bytes(20); verifier_hash.assign(v.begin(), v.end()); }
        // Salt first, then password; the whole 20-byte digest is the base here.
        std::vector<uint8_t> salted(salt.begin(), salt.end());
        salted.insert(salted.end(), password.begin(), password.end());
        e.base_ = sha1(salted);
        e.scheme_ = Scheme::CryptoApi;
        e.key_length_ = key_bits / 8;
    } else {
        other_scheme("版本 " + std::to_string(major) + "." + std::to_string(minor));
    }

    // The verifier and its digest, encrypted one after the other with the key of block 0.
    const auto key = e.block_key(0);
    // One cipher object runs through both fields, so the digest uses the key stream from byte 16
    // on. Decrypting them in the other order, or restarting between them, would make the
    // comparison fail.
    Rc4 rc4(key);
    rc4.apply(verifier);
    rc4.apply(verifier_hash);
    bool same = false;
    if (e.scheme_ == Scheme::Rc4) {
        const auto d = md5(verifier);
        same = std::equal(d.begin(), d.end(), verifier_hash.begin());
    } else {
        const auto d = sha1(verifier);
        same = std::equal(d.begin(), d.end(), verifier_hash.begin());
    }
    // A mismatch means the keys came from another password, so nothing is decrypted with them.
    if (!same) own_password();
    return e;
}

// Hashes the base followed by the block number, low byte first: block 1 appends 01 00 00 00,
// making 9 bytes for RC4 and 24 for CryptoAPI.
std::array<uint8_t, 16> StreamEncryption::block_key(uint32_t block) const {
    std::array<uint8_t, 16> key{};  // a 40-bit CryptoAPI key is padded with zeros to 128 bits
    const size_t base_length = scheme_ == Scheme::Rc4 ? 5 : 20;
    std::vector<uint8_t> in(base_.begin(), base_.begin() + ptrdiff_t(base_length));
    for (int k = 0; k < 4; ++k) in.push_back(uint8_t(block >> (8 * k)));
    if (scheme_ == Scheme::Rc4) {
        const auto d = md5(in);
        std::copy(d.begin(), d.end(), key.begin());
    } else {
        const auto d = sha1(in);
        std::copy(d.begin(), d.begin() + ptrdiff_t(key_length_), key.begin());
    }
    return key;
}

void StreamEncryption::apply(std::span<uint8_t> stream) const { crypt_records(stream, false); }

void StreamEncryption::apply_to_other_stream(std::span<uint8_t> stream) const { crypt_records(stream, true); }

void StreamEncryption::crypt_records(std::span<uint8_t> stream, bool from_start) const {
    std::array<uint8_t, kBlock> key_stream{};
    // No position divides to this value, so the first byte crypted derives a key.
    size_t block = SIZE_MAX;
    auto crypt = [&](size_t from, size_t to) {
        for (size_t p = from; p < to; ++p) {
            if (p / kBlock != block) {
                block = p / kBlock;
                // XOR over zeros leaves the key stream itself, which is then indexed by position:
                // byte 2050 uses block 2, offset 2.
                key_stream.fill(0);
                const auto key = block_key(uint32_t(block));
                // A 5-byte key is passed with its zero padding as 16 bytes; RC4 repeats a key over
                // its length, so 5 bytes alone would give a different stream.
                Rc4(std::span<const uint8_t>(key.data(), key_length_ == 5 ? 16 : key_length_)).apply(key_stream);
            }
            stream[p] ^= key_stream[p % kBlock];
        }
    };
    // Records up to FILEPASS are plain, as they were written before the encryption began.
    bool encrypting = from_start;
    size_t at = 0;
    // The end of a record is clipped to the stream below, so this subtraction cannot wrap.
    while (stream.size() - at >= biff::kRecordHeader) {
        const uint16_t type = get_u16(stream.data() + at);
        const size_t length = get_u16(stream.data() + at + 2);
        const size_t body = at + biff::kRecordHeader;
        const size_t end = std::min(stream.size(), body + length);
        // The min keeps the start from passing the end when a BOUNDSHEET8 body is shorter than 4
        // bytes.
        if (encrypting && !plain_record(type)) crypt(type == biff::rt::BoundSheet8 ? std::min(end, body + 4) : body, end);
        if (type == biff::rt::FilePass) encrypting = true;
        at = end;
    }
}

}  // namespace xls::crypt
