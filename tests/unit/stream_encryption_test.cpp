// The encryption under the default password: the digests and RC4 against their published test
// vectors, the stream's bytes that stay plain, and what FILEPASS refuses.

#include "support/test_paths.h"
#include "xls/base/file_io.h"
#include "xls/biff/records.h"
#include "xls/cfb/compound_file.h"
#include "xls/crypt/digests.h"
#include "xls/crypt/rc4.h"
#include "xls/crypt/stream_encryption.h"

#include <gtest/gtest.h>

#include <string>

using namespace xls;
using namespace xls::crypt;

namespace {

// Checks decryption from the primitives up: fixed digests and ciphertexts first, then whole
// workbook streams from fixtures, then short streams built by hand. The two digest and cipher
// tests compare hex text, so byte order shows in a failure. The stream tests go through
// StreamEncryption::of, which gives an empty result when there is nothing to decrypt, an object
// whose apply works in place, or an Error that refusal turns into text. The view made here owns
// nothing, so its string must outlive the call that uses it.
std::span<const uint8_t> text(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// High half of the byte first: 0xD4 comes out as "d4".
template <size_t N>
std::string hex(const std::array<uint8_t, N>& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// The data is returned by value because the container it sits in ends with this function. A
// fixture must have a root stream called Workbook, since the index is dereferenced unchecked.
Bytes workbook_stream(const char* fixture) {
    const auto file = read_file(test_support::source_dir() / "tests" / "fixtures" / fixture);
    auto cf = cfb::CompoundFile::parse(file);
    return cf.entries.at(*cf.root_stream_index(u"Workbook")).data;
}

// Type, length, body. The length field has 16 bits, so a body must stay within 65535 bytes;
// nothing is split here.
void put_record(Bytes& out, uint16_t type, const Bytes& body) {
    put_u16(out, type);
    put_u16(out, uint16_t(body.size()));
    put_bytes(out, body);
}

std::string refusal(const Bytes& filepass) {
    Bytes stream;
    put_record(stream, biff::rt::Bof, Bytes(16, 0));
    put_record(stream, biff::rt::FilePass, filepass);
    put_record(stream, biff::rt::Eof, {});
    try {
        // Only a throw counts as refusal: the result is dropped, so an empty one would read as
        // "accepted" too.
        StreamEncryption::of(stream);
        return "accepted";
    } catch (const Error& e) {
        return std::string(kind_name(e.kind())) + ": " + e.what();
    }
}

}  // namespace

TEST(Digests, PublishedTestVectors) {
    const std::string million(1000000, 'a');
    // 56 characters: the padding byte and the 8-byte length bring it to 65, one more than a
    // 64-byte block holds, which forces a second block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(hex(md5(text(""))), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(md5(text("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(md5(text("12345678901234567890123456789012345678901234567890123456789012345678901234567890"))),
              "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(hex(sha1(text(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex(sha1(text("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(sha1(text(two_blocks))), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(hex(sha1(text(million))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Rc4, PublishedTestVectors) {
    struct Case {
        std::string key, plain, cipher;
    };
    const Case cases[] = {{"Key", "Plaintext", "bbf316e8d940af0ad3"},
                          {"Wiki", "pedia", "1021bf0420"},
                          {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"}};
    for (const auto& c : cases) {
        Bytes b(c.plain.begin(), c.plain.end());
        // A new Rc4 for each case, because the keystream moves on with every byte it produces.
        Rc4(text(c.key)).apply(b);
        std::string got;
        for (uint8_t x : b) got += "0123456789abcdef"[x >> 4], got += "0123456789abcdef"[x & 15];
        EXPECT_EQ(got, c.cipher) << c.key;
    }
}

// Headers, the bodies readers take as they stand and BOUNDSHEET8's sheet position stay plain; every
// other body changes, and applying twice gives the stream back.
TEST(StreamEncryption, DecryptsAllButThePlainPartsAndIsItsOwnInverse) {
    for (const char* fixture : {"protected/lo_structure.xls", "protected/poi_default_password.xls"}) {
        const Bytes encrypted = workbook_stream(fixture);
        const auto encryption = StreamEncryption::of(encrypted);
        ASSERT_TRUE(encryption) << fixture;
        Bytes plain = encrypted;
        encryption->apply(plain);
        // Walking the decrypted copy gives offsets that fit both buffers, as apply works in place
        // and headers are expected unchanged.
        biff::RecordCursor cur(plain, 0, "test");
        size_t boundsheets = 0, changed = 0;
        bool seen_filepass = false;
        while (!cur.at_end()) {
            const biff::Record r = cur.next();
            const auto before = std::span(encrypted).subspan(r.offset, r.length + 4u);
            const auto after = std::span<const uint8_t>(plain).subspan(r.offset, r.length + 4u);
            EXPECT_TRUE(std::equal(before.begin(), before.begin() + 4, after.begin())) << "header at " << r.offset;
            // The flag is updated at the end of the loop, so the records before FILEPASS count as
            // plain.
            const bool plain_body = !seen_filepass || r.type == biff::rt::Bof || r.type == biff::rt::FilePass ||
                                    r.type == biff::rt::InterfaceHdr;
            if (plain_body) {
                EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << r.type;
            }
            if (r.type == biff::rt::BoundSheet8) {
                ++boundsheets;
                // Eight bytes are the 4-byte header and the 4-byte sheet position, which must then
                // point inside the stream.
                EXPECT_TRUE(std::equal(before.begin(), before.begin() + 8, after.begin()));
                EXPECT_LT(get_u32(&after[4]), plain.size());
            }
            // Counted rather than asserted, with tiny bodies left out: a few keystream bytes can
            // be zero and leave the data as it was.
            if (!plain_body && r.length > 4 && !std::equal(before.begin(), before.end(), after.begin())) ++changed;
            seen_filepass |= r.type == biff::rt::FilePass;
        }
        EXPECT_EQ(boundsheets, 3u) << fixture;
        EXPECT_GT(changed, 50u) << fixture;
        // The same object runs again, so apply must start its keystream afresh on each call.
        encryption->apply(plain);
        EXPECT_TRUE(plain == encrypted) << fixture;
    }
}

TEST(StreamEncryption, StreamsWithoutFilepassAreNotEncrypted) {
    EXPECT_FALSE(StreamEncryption::of(workbook_stream("statements/lo_statement.xls")));
    EXPECT_FALSE(StreamEncryption::of(Bytes{}));
    EXPECT_FALSE(StreamEncryption::of(Bytes{0x09, 0x08, 0xFF, 0x00}));  // a header whose body is cut short
}

TEST(StreamEncryption, RefusesOwnPasswordsOtherSchemesAndCutFilepass) {
    Bytes rc4{1, 0, 1, 0, 1, 0};
    rc4.resize(6 + 48, 0x5A);  // salt, verifier and its hash of no default password
    // The last four bytes give the size of the header appended below, 32.
    Bytes cryptoapi_aes{1, 0, 4, 0, 2, 0, 4, 0, 0, 0, 32, 0, 0, 0};
    const Bytes header{4, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x66, 0, 0, 4, 0x80, 0, 0, 0x80, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put_bytes(cryptoapi_aes, header);
    struct Case {
        Bytes filepass;
        std::string starts;
    };
    // The damaged rows each promise more than they hold: 3 bytes where the RC4 case has 48, a
    // header size of 65535 with nothing after it, and a single byte.
    const Case cases[] = {
        {rc4, "encrypted: 文件设有密码（文件打开密码）"},
        {{0, 0, 0x34, 0x12, 0x78, 0x56}, "encrypted: 文件用不支持的方式加密（XOR 混淆）"},
        {{1, 0, 5, 0, 5, 0}, "encrypted: 文件用不支持的方式加密（版本 5.5）"},
        {cryptoapi_aes, "encrypted: 文件用不支持的方式加密（CryptoAPI 算法"},
        {{1, 0, 1, 0, 1, 0, 1, 2, 3}, "damaged: FILEPASS 记录已损坏：数据被截断"},
        {{1, 0, 4, 0, 2, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0, 0}, "damaged: FILEPASS 记录已损坏：数据被截断"},
        {{1}, "damaged: FILEPASS 记录已损坏：数据被截断"},
    };
    for (const auto& c : cases) {
        const std::string got = refusal(c.filepass);
        // Compares the beginning only, so the rest of a message may change freely.
        EXPECT_EQ(got.substr(0, c.starts.size()), c.starts) << got;
    }
    EXPECT_NE(refusal(rc4).find("清空密码"), std::string::npos);
}
