/*
 * Tests a reader and writer of compound files, the container that .xls files use, in both
 * directions. Reading cases lay a container out with HandMade, bend or break some of its fields,
 * and compare the parsed model, or the refusal's kind and message. Writing cases take a model from
 * model_with or from a parsed file, write it through serialize, write or write_streamed, parse the
 * bytes again and compare the trees. The last part hands written files to xlrd and POI through
 * ReadBack, which gathers the lines the models call for and compares them with what those readers
 * print. The tree comparison and the listings both go through written_data, so the lengthening of
 * a short workbook stream is described in one place.
 */
#include "xls/cfb/compound_file.h"
#include "xls/cfb/compound_file_layout.h"
#include "xls/base/error.h"
#include "xls/base/file_io.h"

#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

using xls::Bytes;
using xls::Error;
using xls::ErrorKind;
using xls::cfb::CompoundFile;
using xls::cfb::Entry;
using xls::cfb::EntryType;

namespace fs = std::filesystem;

namespace {

// kFree and kNone are the same number in different places: kFree is an unused FAT or mini FAT
// slot, kNone a missing link between directory entries. kEnd closes a sector chain, and kFatMark
// is what the FAT says of the sectors that hold the FAT itself.
constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatMark = 0xFFFFFFFD, kNone = 0xFFFFFFFF;

// Bytes that show where they came from. The steps of 7 go through all 256 values and then repeat,
// and the i >> 8 term shifts each block of 256 by one: with seed 3, byte 0 is 3, byte 1 is 10 and
// byte 256 is 4. Swapped or shifted neighbouring sectors therefore compare unequal, and different
// seeds tell streams apart.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

// ---- A container laid out by hand, field by field, so that a case can break any one of them ----

struct RawEntry {
    std::u16string name;
    // The numbers as they stand on disk: type 0 is an unused slot, 1 a storage, 2 a stream and 5
    // the root; color 0 is red and 1 black. The defaults make an unused slot without links.
    uint8_t type = 0, color = 1;
    // The three links are indexes into the directory: left and right lead to siblings, child to
    // the top of a storage's own tree. start is a sector number, counted in mini sectors for a
    // stream below the 4096-byte cutoff; in the root it is the first sector of the mini stream.
    uint32_t left = kNone, right = kNone, child = kNone, start = kEnd;
    uint64_t size = 0;
    int name_bytes = -1;  // -1: the right value
    std::array<uint8_t, 16> clsid{};
    uint32_t state_bits = 0;
    uint64_t created = 0, modified = 0;
};

// Sector 0 FAT, 1-2 directory, 3 mini FAT, 4 mini stream, 5... "Workbook" (5000 bytes).
// Root holds "Small" (100 bytes, mini sectors 0-1), storage "Folder" holding "Inner" (70 bytes,
// mini sectors 2-3), and "Workbook"; the tree is Folder with Small left and Workbook right.
struct HandMade {
    uint16_t major = 3;
    uint16_t byte_order = 0xFFFE;
    // Written into the header as they are, with no check against the tables below, so a case can
    // make the header claim something the rest of the container does not hold.
    uint32_t fat_sectors = 1, first_directory = 1, first_mini_fat = 3, first_difat = kEnd;
    // Sectors that hold the FAT, as listed in the header. Slots past the end of this vector are
    // written as free.
    std::vector<uint32_t> header_difat{0};
    std::vector<uint32_t> fat, mini_fat;
    std::vector<RawEntry> directory;
    Bytes mini_stream, workbook;
    std::map<uint32_t, std::vector<uint32_t>> sector_words;  // sectors overwritten with these words
    // Counts the sectors after the header, so the whole file is (sectors + 1) * sector_size()
    // bytes. Data placed in a further sector needs this raised first.
    uint32_t sectors = 0;

    // Any version but 4 gets 512-byte sectors, so the case with version 5 still has a sound
    // version 3 layout and is refused for its version number.
    size_t sector_size() const { return major == 4 ? 4096 : 512; }

    // Builds the intact container the cases start from. The values that depend on the sector size
    // are worked out from `major` here, so setting h.major afterwards does not resize the tables
    // or the count of sectors.
    static HandMade standard(uint16_t major) {
        HandMade h;
        h.major = major;
        const size_t s = h.sector_size();
        h.workbook = pattern(5000, 3);
        // Rounded up: 5000 bytes take 10 sectors of 512 or 2 of 4096, which makes 15 or 7 sectors
        // in total.
        const uint32_t wb_sectors = uint32_t((h.workbook.size() + s - 1) / s);
        h.sectors = 5 + wb_sectors;
        // One FAT sector holds 128 or 1024 slots, more than the file has sectors, so a single one
        // describes it. Slots past the last sector stay free.
        h.fat.assign(s / 4, kFree);
        h.fat[0] = kFatMark;
        h.fat[1] = 2;
        h.fat[2] = kEnd;
        h.fat[3] = kEnd;
        h.fat[4] = kEnd;
        // Each slot names the sector that follows: in version 3 the chain runs 5, 6, ... 14 and
        // slot 14 holds the end mark.
        for (uint32_t i = 0; i < wb_sectors; ++i) h.fat[5 + i] = i + 1 < wb_sectors ? 6 + i : kEnd;
        h.mini_fat.assign(s / 4, kFree);
        h.mini_fat[0] = 1;
        h.mini_fat[1] = kEnd;
        h.mini_fat[2] = 3;
        h.mini_fat[3] = kEnd;
        const Bytes small = pattern(100, 11), inner = pattern(70, 29);
        // Four mini sectors of 64 bytes. The 100 bytes of Small need two of them, so Inner's 70
        // bytes begin at mini sector 2, which is byte 128.
        h.mini_stream.assign(256, 0);
        std::copy(small.begin(), small.end(), h.mini_stream.begin());
        std::copy(inner.begin(), inner.end(), h.mini_stream.begin() + 128);

        // The links are positions in the `directory` vector filled at the end of this function, so
        // its order must not change without them. The root's start and size describe the mini
        // stream: 256 bytes from sector 4.
        RawEntry root{u"Root Entry", 5, 1, kNone, kNone, 3, 4, 256};
        root.clsid = {0x20, 0x08, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
        root.modified = 0x01D2345678ABCDEFull;
        RawEntry wb{u"Workbook", 2, 0, kNone, kNone, kNone, 5, h.workbook.size()};
        RawEntry sm{u"Small", 2, 0, kNone, kNone, kNone, 0, 100};
        // Folder is the top of the tree: left 2 is Small, right 1 is Workbook and child 4 is
        // Inner. Shorter names sort first, so lengths 5, 6 and 8 put Small to the left and
        // Workbook to the right.
        RawEntry folder{u"Folder", 1, 1, 2, 1, 4, 0, 0};
        folder.clsid[3] = 0x77;
        folder.state_bits = 0x1234;
        folder.created = 0x01D0000000000001ull;
        folder.modified = 0x01D0000000000002ull;
        RawEntry in{u"Inner", 2, 1, kNone, kNone, kNone, 2, 70};
        h.directory = {root, wb, sm, folder, in};
        return h;
    }

    // Puts each part at a fixed sector, whatever the header fields and chains say. Changing
    // first_directory, a start or a FAT slot therefore alters only what the file claims about
    // itself, not where the bytes lie.
    Bytes bytes() const {
        const size_t s = sector_size();
        // The header takes up a whole sector, in version 4 too, so sector n begins at (n + 1) * s.
        // The zero fill also provides the names' terminating zeros and the padding after short
        // data.
        Bytes f((sectors + 1) * s, 0);
        auto at = [&](uint32_t sector) { return f.data() + (size_t(sector) + 1) * s; };
        auto words = [&](uint32_t sector, const std::vector<uint32_t>& w) {
            // Stops at the sector's capacity, so a list that is too long cannot spill into the
            // next sector.
            for (size_t i = 0; i < w.size() && i < s / 4; ++i) xls::set_u32(at(sector) + i * 4, w[i]);
        };
        const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        std::copy(sig, sig + 8, f.begin());
        uint8_t* h = f.data();
        xls::set_u16(h + 0x18, 0x3E);
        xls::set_u16(h + 0x1A, major);
        xls::set_u16(h + 0x1C, byte_order);
        // Sector sizes are stored as powers of two: 9 gives 512 and 12 gives 4096. The 6 in the
        // next field gives mini sectors of 64 bytes.
        xls::set_u16(h + 0x1E, major == 4 ? 12 : 9);
        xls::set_u16(h + 0x20, 6);
        // The number of directory sectors is stated in version 4 only; version 3 requires zero
        // here, and its directory's length follows from the chain.
        xls::set_u32(h + 0x28, major == 4 ? 2 : 0);
        xls::set_u32(h + 0x2C, fat_sectors);
        xls::set_u32(h + 0x30, first_directory);
        // The cutoff that decides how a stream's start is read: Small and Inner are shorter and go
        // through the mini FAT, Workbook is longer and goes through the FAT.
        xls::set_u32(h + 0x38, 4096);
        xls::set_u32(h + 0x3C, first_mini_fat);
        xls::set_u32(h + 0x40, 1);
        xls::set_u32(h + 0x44, first_difat);
        xls::set_u32(h + 0x48, first_difat == kEnd ? 0 : 1);
        // The 109 slots fill the header from 0x4C exactly to byte 512. Unused ones need the free
        // mark, because a zero would name sector 0.
        for (size_t i = 0; i < 109; ++i) xls::set_u32(h + 0x4C + i * 4, i < header_difat.size() ? header_difat[i] : kFree);

        words(0, fat);
        words(3, mini_fat);
        std::copy(mini_stream.begin(), mini_stream.end(), at(4));
        std::copy(workbook.begin(), workbook.end(), at(5));
        uint8_t* dir = at(1);
        // Covers both directory sectors, 8 slots in version 3 and 64 in version 4, before the real
        // entries are written over the first ones. Links left at zero would point to entry 0, the
        // root.
        for (size_t i = 0; i < 2 * s / 128; ++i) {
            uint8_t* d = dir + i * 128;
            xls::set_u32(d + 0x44, kNone);
            xls::set_u32(d + 0x48, kNone);
            xls::set_u32(d + 0x4C, kNone);
        }
        for (size_t i = 0; i < directory.size(); ++i) {
            const RawEntry& e = directory[i];
            uint8_t* d = dir + i * 128;
            for (size_t k = 0; k < e.name.size(); ++k) xls::set_u16(d + 2 * k, e.name[k]);
            // The length is in bytes and counts the terminating zero: "Workbook" gives (8 + 1) * 2
            // = 18. A case sets name_bytes to store a length that does not match the name.
            xls::set_u16(d + 0x40, uint16_t(e.name_bytes >= 0 ? e.name_bytes : int(e.name.size() + 1) * 2));
            d[0x42] = e.type;
            d[0x43] = e.color;
            xls::set_u32(d + 0x44, e.left);
            xls::set_u32(d + 0x48, e.right);
            xls::set_u32(d + 0x4C, e.child);
            std::copy(e.clsid.begin(), e.clsid.end(), d + 0x50);
            xls::set_u32(d + 0x60, e.state_bits);
            // Times and sizes are 64-bit values stored as two words, the low one first.
            xls::set_u32(d + 0x64, uint32_t(e.created));
            xls::set_u32(d + 0x68, uint32_t(e.created >> 32));
            xls::set_u32(d + 0x6C, uint32_t(e.modified));
            xls::set_u32(d + 0x70, uint32_t(e.modified >> 32));
            xls::set_u32(d + 0x74, e.start);
            xls::set_u32(d + 0x78, uint32_t(e.size));
            xls::set_u32(d + 0x7C, uint32_t(e.size >> 32));
        }
        // Has to come last: these words replace whatever was placed in the sector before, as the
        // DIFAT case does with the workbook's first sector.
        for (const auto& [sector, w] : sector_words) words(sector, w);
        return f;
    }
};

// Matches the exact spelling among the direct children only. The reference points into cf.entries,
// so it is good only while `cf` lives and its entries are not added to. A missing child throws,
// which fails the running test.
const Entry& child_named(const CompoundFile& cf, const Entry& storage, std::u16string_view name) {
    for (size_t i : storage.children)
        if (cf.entries[i].name == name) return cf.entries[i];
    throw std::runtime_error("no such child");
}

// What a parse of HandMade::standard must give, also after harmless changes to the container. A
// failed ASSERT leaves this helper but not the test that called it.
void expect_hand_made_content(const CompoundFile& cf, uint16_t major) {
    ASSERT_EQ(cf.major_version, major);
    // Five holds even when the directory has more slots in use: entries that cannot be reached
    // from the root are not part of the model.
    ASSERT_EQ(cf.entries.size(), 5u);
    const Entry& root = cf.entries[0];
    EXPECT_EQ(root.type, EntryType::Root);
    EXPECT_EQ(root.clsid[0], 0x20);
    EXPECT_EQ(root.modified, 0x01D2345678ABCDEFull);
    ASSERT_EQ(root.children.size(), 3u);
    // Tree order is directory order: Small, Folder, Workbook.
    EXPECT_EQ(cf.entries[root.children[0]].name, u"Small");
    EXPECT_EQ(cf.entries[root.children[1]].name, u"Folder");
    EXPECT_EQ(cf.entries[root.children[2]].name, u"Workbook");
    EXPECT_EQ(cf.find_root_stream(u"Workbook")->data, pattern(5000, 3));
    EXPECT_EQ(cf.find_root_stream(u"Small")->data, pattern(100, 11));
    // Two lookups with different rules: find_root_stream wants the exact spelling and passes over
    // storages, while root_stream_index ignores case. Neither "WORKBOOK" in the first nor the
    // longer "Workbooks" in the second may match.
    EXPECT_EQ(cf.find_root_stream(u"Folder"), nullptr);
    EXPECT_EQ(cf.find_root_stream(u"WORKBOOK"), nullptr);
    EXPECT_EQ(&cf.entries[cf.root_stream_index(u"WORKBOOK").value()], cf.find_root_stream(u"Workbook"));
    EXPECT_EQ(cf.root_stream_index(u"Workbooks"), std::nullopt);
    const Entry& folder = child_named(cf, root, u"Folder");
    EXPECT_EQ(folder.type, EntryType::Storage);
    EXPECT_EQ(folder.clsid[3], 0x77);
    EXPECT_EQ(folder.state_bits, 0x1234u);
    EXPECT_EQ(folder.created, 0x01D0000000000001ull);
    EXPECT_EQ(folder.modified, 0x01D0000000000002ull);
    EXPECT_EQ(child_named(cf, folder, u"Inner").data, pattern(70, 29));
}

// The data a stream has after a write: a short "Workbook" under the root is lengthened to 4096.
Bytes written_data(const CompoundFile& cf, size_t index) {
    // The name is matched without regard to case. A 300-byte workbook becomes 4096 bytes, the last
    // 3796 of them zero; an empty one stays empty, and one inside another storage keeps its
    // length.
    const Entry& e = cf.entries[index];
    Bytes data = e.data;
    const auto& top = cf.entries[0].children;
    if (e.type == EntryType::Stream && xls::cfb::compare_names(e.name, u"Workbook") == 0 && !data.empty() && data.size() < 4096 &&
        std::find(top.begin(), top.end(), index) != top.end())
        data.resize(4096, 0);
    return data;
}

// Same entries, reached the same way; children compared as sets of names, since a write puts each
// storage's children in directory order.
void expect_same_tree(const CompoundFile& want, size_t wi, const CompoundFile& got, size_t gi, const std::string& where) {
    // Takes an index for each side because the two models may number the same entry differently.
    // Names, types, CLSIDs, state bits and times must match exactly; the data must match what a
    // write makes of `want`.
    const Entry& w = want.entries[wi];
    const Entry& g = got.entries[gi];
    EXPECT_EQ(g.name, w.name) << where;
    EXPECT_EQ(g.type, w.type) << where;
    EXPECT_EQ(g.clsid, w.clsid) << where;
    EXPECT_EQ(g.state_bits, w.state_bits) << where;
    EXPECT_EQ(g.created, w.created) << where;
    EXPECT_EQ(g.modified, w.modified) << where;
    // Compared inside EXPECT_TRUE, so a mismatch prints the path and not megabytes of bytes.
    EXPECT_TRUE(g.data == written_data(want, wi)) << where << ": data differs";
    // The loop below pairs the children by position and would read past the shorter list, so
    // different counts must stop here.
    ASSERT_EQ(g.children.size(), w.children.size()) << where;
    std::vector<size_t> wk = w.children, gk = g.children;
    auto by_name = [](const CompoundFile& cf) {
        return [&cf](size_t a, size_t b) { return xls::cfb::compare_names(cf.entries[a].name, cf.entries[b].name) < 0; };
    };
    // Copies are sorted, so the models keep their own order. The order ignores case; the exact
    // spelling is checked when the recursion reaches the child.
    std::stable_sort(wk.begin(), wk.end(), by_name(want));
    std::stable_sort(gk.begin(), gk.end(), by_name(got));
    for (size_t i = 0; i < wk.size(); ++i)
        expect_same_tree(want, wk[i], got, gk[i], where + "/" + xls::cfb::format::name_utf8(got.entries[gk[i]].name));
}

// Writes, parses and compares, then writes the parsed model once more. The second write must give
// the same bytes: whatever a write normalises, such as the order of children or the length of a
// short workbook, is settled after the first one.
void expect_round_trip(const CompoundFile& cf, const std::string& where) {
    const Bytes written = cf.serialize();
    const CompoundFile back = CompoundFile::parse(written);
    EXPECT_EQ(back.major_version, cf.major_version) << where;
    EXPECT_EQ(back.entries.size(), cf.entries.size()) << where;
    expect_same_tree(cf, 0, back, 0, where);
    EXPECT_EQ(back.serialize(), written) << where << ": a second write differs";
}

// The corpus files, as paths.
std::vector<fs::path> corpus_paths() {
    std::vector<fs::path> paths;
    for (const std::string& file : test_support::corpus_files()) paths.push_back(test_support::corpus_dir() / file);
    return paths;
}

// ---- Reading ----

TEST(CompoundFileRead, HandMadeVersion3And4) {
    for (uint16_t major : {3, 4}) {
        SCOPED_TRACE(major);
        expect_hand_made_content(CompoundFile::parse(HandMade::standard(major).bytes()), major);
    }
}

TEST(CompoundFileRead, ToleratesWhatRealFilesDo) {
    {  // the last sector cut short where it holds nothing
        Bytes f = HandMade::standard(3).bytes();
        // The sector has 512 - 392 = 120 bytes of padding, so this is the longest cut that costs
        // the stream nothing. A cut of 121 is among the damaged cases further down.
        f.resize(f.size() - 120);  // the workbook's last sector holds 5000 - 9 * 512 = 392 bytes
        EXPECT_EQ(CompoundFile::parse(f).find_root_stream(u"Workbook")->data, pattern(5000, 3));
    }
    {  // garbage in the high half of a version 3 size
        HandMade h = HandMade::standard(3);
        // In version 3 only the low 32 bits of a size count, so these bits must not make the
        // stream or the mini stream look too large.
        h.directory[1].size |= 0xDEAD000000000000ull;
        h.directory[0].size |= 0x0000000100000000ull;
        expect_hand_made_content(CompoundFile::parse(h.bytes()), 3);
    }
    {  // an unbalanced tree (a chain to the right), a stray unused entry, an unreachable stream
        HandMade h = HandMade::standard(3);
        // The links now run from Small right to Folder and right again to Workbook. Walked in
        // order they still give Small, Folder, Workbook, so the same expectations hold.
        h.directory[0].child = 2;
        h.directory[2].right = 3;
        h.directory[3].left = kNone;
        h.directory[3].right = 1;
        RawEntry stray;  // unused, with links that point anywhere
        stray.left = 1;
        stray.right = 77;
        // The stray entry lands in slot 5 and Orphan in slot 6 of the eight slots. No link from
        // the root leads to either, so the links and the start they carry must not matter.
        h.directory.push_back(stray);
        h.directory.push_back(RawEntry{u"Orphan", 2, 1, kNone, kNone, kNone, 7, 10});
        expect_hand_made_content(CompoundFile::parse(h.bytes()), 3);
    }
    {  // a branch that ends in an unused entry instead of "none"
        HandMade h = HandMade::standard(3);
        h.directory[1].left = 6;  // entry 6 is an unused slot
        expect_hand_made_content(CompoundFile::parse(h.bytes()), 3);
    }
}

TEST(CompoundFileRead, RefusesWhatIsNotACompoundFile) {
    // The last one is only the beginning of the signature. Input that ends within the signature
    // counts as no workbook, not as a damaged one, and so does empty input.
    const std::string cases[] = {"", "PK\x03\x04 a zip, perhaps an .xlsx", "Name,Price\n1,2\n", "\xD0\xCF\x11"};
    for (const std::string& c : cases) {
        try {
            CompoundFile::parse({reinterpret_cast<const uint8_t*>(c.data()), c.size()});
            ADD_FAILURE() << "accepted: " << c;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::NotWorkbook) << c;
            EXPECT_NE(std::string(e.what()).find("不是 Excel 97-2003 工作簿"), std::string::npos) << e.what();
        }
    }
}

TEST(CompoundFileRead, RefusesDamageWithAClearMessage) {
    // Each case breaks a fresh version 3 container through `damage`, and may also cut the finished
    // bytes through `cut_to`.
    struct Case {
        const char* what;
        std::function<void(HandMade&)> damage;
        const char* message;  // a part of the expected message
        size_t cut_to = 0;    // when not 0: the file is cut to this many bytes
    };
    const Case cases[] = {
        {"FAT chain loops", [](HandMade& h) { h.fat[9] = 5; }, "流“Workbook”的扇区链有环"},
        {"directory chain loops", [](HandMade& h) { h.fat[2] = 1; }, "目录的扇区链有环"},
        {"mini FAT chain loops", [](HandMade& h) { h.mini_fat[0] = 0; }, "流“Small”的扇区链有环"},
        {"DIFAT chain loops",
         [](HandMade& h) {
             // A DIFAT sector has 128 words, and the last one names the next DIFAT sector. Sector
             // 5 names itself here, while the header claims two FAT sectors and lists only one, so
             // the chain has to be followed.
             h.fat_sectors = 2;
             h.first_difat = 5;
             std::vector<uint32_t> difat(128, kFree);
             difat[127] = 5;
             h.sector_words[5] = difat;
         },
         "扇区分配表索引（DIFAT）的扇区链有环"},
        {"stream starts past the end", [](HandMade& h) { h.directory[1].start = 1000; }, "指向扇区 1000，超出了末尾"},
        {"chain runs past the end", [](HandMade& h) { h.fat[7] = 400; }, "指向扇区 400，超出了末尾"},
        {"mini stream sector past its end", [](HandMade& h) { h.directory[2].start = 9; }, "指向迷你扇区 9"},
        {"size longer than the chain", [](HandMade& h) { h.directory[1].size = 5200; }, "大小 5200 超出其扇区链"},
        {"chain ends early", [](HandMade& h) { h.fat[8] = kEnd; }, "大小 5000 超出其扇区链"},
        {"size beyond the file", [](HandMade& h) { h.directory[1].size = 0x7FFFFFFF; }, "超出文件大小"},
        {"mini stream size beyond its chain", [](HandMade& h) { h.directory[0].size = 600; }, "迷你流的大小 600 超出其扇区链"},
        {"two streams share sectors", [](HandMade& h) { h.directory[4].start = 0; }, "与其他数据共用迷你扇区 0"},
        {"directory tree loops", [](HandMade& h) { h.directory[2].left = 3; }, "目录树有环"},
        {"tree link past the directory", [](HandMade& h) { h.directory[1].right = 500; }, "目录项 500 超出目录"},
        {"name length field too long", [](HandMade& h) { h.directory[2].name_bytes = 66; }, "名称长度 66 无效"},
        {"name without its terminating zero",
         [](HandMade& h) {
             // 32 characters of two bytes fill the whole 64-byte field. The stated length of 64 is
             // within range, so what is refused is the missing zero, unlike the length of 66 in
             // the case above.
             h.directory[2].name = std::u16string(32, u'n');
             h.directory[2].name_bytes = 64;
         },
         "名称没有结尾"},
        {"first entry not the root", [](HandMade& h) { h.directory[0].type = 1; }, "第一项不是根存储"},
        {"more FAT sectors than the file holds", [](HandMade& h) { h.fat_sectors = 1000; }, "FAT 扇区数 1000"},
        {"unknown version", [](HandMade& h) { h.major = 5; }, "不支持的版本 5"},
        {"wrong byte order", [](HandMade& h) { h.byte_order = 0xFEFF; }, "字节序"},
        {"header cut short", [](HandMade&) {}, "文件头被截断", 300},
        {"stream cut by the end of the file", [](HandMade&) {}, "流“Workbook”的数据超出了文件末尾", 16 * 512 - 121},
        {"mini stream cut by the end of the file",
         [](HandMade& h) {  // the mini stream moved to a last sector, cut inside "Inner" (mini sector 2)
             // Adds sector 15 as the file's last and makes it the whole mini stream. It begins at
             // byte 16 * 512, and the cut leaves 150 bytes of it: Small's 100 bytes are intact,
             // while Inner occupies bytes 128 to 197 and loses its end.
             h.sectors = 16;
             h.fat[4] = kFree;
             h.fat[15] = kEnd;
             h.directory[0].start = 15;
             std::vector<uint32_t> words(64);
             // sector_words takes 32-bit words, so the bytes are read as words here and come out
             // unchanged when bytes() writes them.
             for (size_t i = 0; i < words.size(); ++i) words[i] = xls::get_u32(h.mini_stream.data() + 4 * i);
             h.sector_words[15] = words;
         },
         "流“Inner”的数据超出了文件末尾", 16 * 512 + 150},
    };
    // Where the file ends before what its header and chains describe, the message says so first.
    const std::set<std::string> ends_too_early = {
        "stream starts past the end", "chain runs past the end", "size beyond the file", "more FAT sectors than the file holds",
        "header cut short", "stream cut by the end of the file", "mini stream cut by the end of the file"};
    for (const Case& c : cases) {
        HandMade h = HandMade::standard(3);
        c.damage(h);
        Bytes f = h.bytes();
        if (c.cut_to) f.resize(c.cut_to);
        try {
            CompoundFile::parse(f);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Damaged) << c.what;
            const std::string message = e.what();
            EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
            // Tested both ways: the listed cases must begin with the words for an incomplete file,
            // and the others must not, since a loop or a bad name does not come from a file that
            // ends early.
            EXPECT_EQ(message.starts_with(xls::kIncompleteFile), ends_too_early.contains(c.what)) << message;
            // Notes in brackets are added to messages; two of them side by side would mean that
            // they were not joined into one.
            EXPECT_EQ(message.find("）（"), std::string::npos) << message;
        }
    }
}

// Statements as LibreOffice, POI and xlwt write them, cut anywhere (a download not finished): every
// cut that does not leave a whole file says first that the file is incomplete.
TEST(CompoundFileRead, AFileCutAnywhereIsSaidToBeIncomplete) {
    for (const char* name : {"tests/fixtures/real/daily_lo.xls", "tests/fixtures/real/daily_poi.xls",
                             "tests/fixtures/real/monthly_orders_xlwt.xls"}) {
        const Bytes whole = xls::read_file(test_support::source_dir() / name);
        ASSERT_NO_THROW(CompoundFile::parse(whole)) << name;
        size_t refused = 0;
        // Starts after the signature, since a shorter piece is refused as no workbook at all.
        // Steps of 7 cover the header and the first sectors closely; steps of 61, which share no
        // factor with the sector size, move the cut to different places within a sector.
        for (size_t cut = sizeof xls::cfb::format::kSignature; cut < whole.size(); cut += cut < 1024 ? 7 : 61) {
            const Bytes f(whole.begin(), whole.begin() + ptrdiff_t(cut));
            try {
                CompoundFile::parse(f);
            } catch (const Error& e) {
                ++refused;
                EXPECT_TRUE(std::string(e.what()).starts_with(xls::kIncompleteFile)) << name << " cut to " << cut << ": " << e.what();
            }
        }
        // Some cuts remove only bytes nothing needs and may parse. About size / 61 cuts are tried,
        // and at least half that number must be refused, or the loop would have checked next to
        // nothing.
        EXPECT_GT(refused, whole.size() / 61 / 2) << name;
        try {
            CompoundFile::parse(Bytes(whole.begin(), whole.begin() + ptrdiff_t(whole.size() / 2)));
            ADD_FAILURE() << name << " cut to half: accepted";
        } catch (const Error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(xls::kIncompleteFile)) << e.what();
        }
    }
}

TEST(CompoundFileRead, RefusesAFileCutInsideItsDirectory) {
    // LibreOffice puts the directory last; the entries cut off would read as unused, and the
    // streams they name would be lost on save.
    const Bytes whole = xls::read_file(test_support::source_dir() / "tests/fixtures/statements/lo_statement.xls");
    ASSERT_NO_THROW(CompoundFile::parse(whole));
    // All four cuts fall within the last 512 bytes, from a single byte to all but one of the
    // sector.
    for (size_t cut : {1, 100, 300, 511}) {
        const Bytes f(whole.begin(), whole.end() - ptrdiff_t(cut));
        try {
            CompoundFile::parse(f);
            ADD_FAILURE() << "cut by " << cut << ": accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Damaged);
            EXPECT_NE(std::string(e.what()).find("目录被文件末尾截断"), std::string::npos) << e.what();
        }
    }
}

// ---- Writing ----

CompoundFile model_with(std::vector<std::pair<std::u16string, size_t>> streams, uint16_t major = 3) {
    // Builds a root with streams directly below it, in the order given: the first is entry 1, the
    // second entry 2, and so on, which the tests rely on when they pass an index. Each gets its
    // own seed, so swapped streams do not compare equal.
    CompoundFile cf;
    cf.major_version = major;
    Entry root;
    root.name = u"Root Entry";
    root.type = EntryType::Root;
    cf.entries.push_back(root);
    uint8_t seed = 1;
    for (auto& [name, size] : streams) {
        Entry e;
        e.name = name;
        e.data = pattern(size, seed++);
        // The child index is the number of entries before the new one is added, so this must come
        // before the push_back of the entry.
        cf.entries[0].children.push_back(cf.entries.size());
        cf.entries.push_back(std::move(e));
    }
    return cf;
}

TEST(CompoundFileWrite, KeepsEverythingThroughARoundTrip) {
    for (uint16_t major : {3, 4}) {
        SCOPED_TRACE(major);
        const CompoundFile cf = CompoundFile::parse(HandMade::standard(major).bytes());
        expect_round_trip(cf, "hand-made");
        expect_hand_made_content(CompoundFile::parse(cf.serialize()), major);
    }
    // Streams on both sides of the cutoff, empty ones, and enough data to need DIFAT sectors
    // (more than 109 FAT sectors: over 6.8 MB with 512-byte sectors).
    expect_round_trip(model_with({{u"Workbook", 7'500'000}, {u"A", 0}, {u"B", 4095}, {u"C", 4096}, {u"D", 1}}), "large");
    // 4095 is the longest length that stays in the mini stream, and 64 fills one mini sector
    // exactly.
    expect_round_trip(model_with({{u"Workbook", 9000}, {u"A", 0}, {u"B", 4095}, {u"C", 64}}, 4), "version 4");
}

TEST(CompoundFileWrite, ShortWorkbookStreamGoesToRegularSectors) {
    // Both streams are 700 bytes long, so only the name decides: Workbook is filled up to 4096 and
    // leaves the mini stream, Other stays there with its length.
    const CompoundFile cf = model_with({{u"Workbook", 700}, {u"Other", 700}});
    const Bytes written = cf.serialize();
    const CompoundFile back = CompoundFile::parse(written);
    Bytes want = cf.entries[1].data;
    want.resize(4096, 0);
    EXPECT_EQ(back.find_root_stream(u"Workbook")->data, want);
    EXPECT_EQ(back.find_root_stream(u"Other")->data, cf.entries[2].data);
    // Header, FAT, eight workbook sectors, two for the mini stream, mini FAT, directory.
    EXPECT_EQ(written.size(), 512u * 14);
}

TEST(CompoundFileWrite, StreamsInPiecesWithTheStreamsPassedAsTheyStand) {
    CompoundFile cf = model_with({{u"Workbook", 100'000}, {u"Small", 300}});
    const Bytes& workbook = cf.entries[1].data;
    Bytes joined;
    bool workbook_passed_as_is = false;
    size_t pieces = 0;
    cf.write([&](std::span<const uint8_t> piece) {
        ++pieces;
        // Compares addresses, not contents: the stream has to reach the sink as the model's own
        // buffer, whole and uncopied. `workbook` stays a valid reference because nothing changes
        // cf.entries in between.
        if (piece.data() == workbook.data() && piece.size() == workbook.size()) workbook_passed_as_is = true;
        joined.insert(joined.end(), piece.begin(), piece.end());
    });
    EXPECT_TRUE(workbook_passed_as_is);
    EXPECT_GT(pieces, 4u);
    EXPECT_EQ(joined, cf.serialize());
}

// The file as write_streamed gives it, entry `entry` produced in pieces of a few bytes: its first
// eight bytes go out as zeros and are set through the target once they have left memory.
Bytes written_streamed(const CompoundFile& cf, size_t entry, size_t piece = 1000) {
    const Bytes& data = cf.entries[entry].data;
    Bytes file;
    xls::BytesTarget target(file);
    cf.write_streamed(
        target, entry,
        [&](xls::StreamOut& out) {
            // A stream shorter than eight bytes has a shorter head, and an empty one has none; the
            // loop and the overwrite then have nothing to do.
            const size_t head = std::min<size_t>(8, data.size());
            // Grows the buffer from its present size, so anything already in it stays in front.
            out.bytes().resize(out.bytes().size() + head, 0);
            // 777 bytes at a time against a default piece of 1000, so the ends of the chunks and
            // of the pieces fall at different places.
            for (size_t at = head; at < data.size(); at += 777) {
                const size_t n = std::min<size_t>(777, data.size() - at);
                xls::put_bytes(out.bytes(), std::span<const uint8_t>(data).subspan(at, n));
                out.let_go();
            }
            // Offset 0 is the start of the stream, not of the file. Without this step the first
            // eight bytes would stay zero and the comparison with the model would fail.
            out.overwrite(0, std::span<const uint8_t>(data).first(head));
        },
        piece);
    return file;
}

TEST(CompoundFileWrite, StreamedEntryGoesFirstAndReadsBackAsTheModel) {
    struct Case {
        const char* what;
        CompoundFile cf;
        size_t entry;
        bool mini;  // a short stream that is not the workbook's keeps its place in the mini stream
    };
    const Case cases[] = {
        {"DIFAT sectors", model_with({{u"Workbook", 7'500'000}, {u"A", 0}, {u"B", 4095}, {u"C", 4096}}), 1, false},
        {"short workbook, lengthened", model_with({{u"Workbook", 300}, {u"Other", 700}}), 1, false},
        {"short Book, mini stream", model_with({{u"Book", 700}, {u"Other", 5000}}), 1, true},
        {"empty workbook", model_with({{u"Workbook", 0}, {u"Other", 5000}}), 1, false},
        {"version 4", model_with({{u"Workbook", 9000}, {u"B", 4095}, {u"C", 64}}, 4), 1, false},
        {"storages", CompoundFile::parse(HandMade::standard(3).bytes()), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t entry = c.entry;
        // Entry 0 is the root and cannot be streamed, so the table uses it to mean "look the
        // workbook up". The pointer leads into cf.entries, and its distance from the first entry
        // is the index.
        if (entry == 0) entry = size_t(c.cf.find_root_stream(u"Workbook") - c.cf.entries.data());
        const Bytes file = written_streamed(c.cf, entry);
        const CompoundFile back = CompoundFile::parse(file);
        EXPECT_EQ(back.major_version, c.cf.major_version);
        // The comparison is with an ordinary write that was read back. A short workbook is already
        // lengthened there, so written_data leaves it alone.
        const CompoundFile want = CompoundFile::parse(c.cf.serialize());
        expect_same_tree(want, 0, back, 0, c.what);
        if (c.mini) {
            // A stream kept in the mini stream cannot stand first in the file, so the result must
            // be the same bytes as serialize gives.
            EXPECT_EQ(file, c.cf.serialize());
            continue;
        }
        // The stream's bytes stand right after the header, in file order.
        const size_t sector = c.cf.major_version == 4 ? 4096 : 512;
        const Bytes& data = c.cf.entries[entry].data;
        ASSERT_GE(file.size(), sector + data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + ptrdiff_t(sector)));
        // The piece size may affect when bytes are handed on, but not a byte of the file.
        EXPECT_EQ(written_streamed(c.cf, entry, 1), file) << "pieces of one byte";
    }
}

TEST(CompoundFileWrite, RefusesAModelThatIsNoTree) {
    struct Case {
        const char* what;
        std::function<void(CompoundFile&)> spoil;
    };
    const Case cases[] = {
        {"child index out of range", [](CompoundFile& cf) { cf.entries[0].children.push_back(40); }},
        {"entry twice", [](CompoundFile& cf) { cf.entries[0].children.push_back(1); }},
        {"storage inside itself",
         [](CompoundFile& cf) {
             // Entry 1 becomes a storage that lists itself as a child; a writer that followed
             // children without a check would not come to an end.
             cf.entries[1].type = EntryType::Storage;
             cf.entries[1].children.push_back(1);
         }},
        {"name too long", [](CompoundFile& cf) { cf.entries[1].name = std::u16string(32, u'x'); }},
        {"no root", [](CompoundFile& cf) { cf.entries[0].type = EntryType::Storage; }},
        {"unknown version", [](CompoundFile& cf) { cf.major_version = 2; }},
    };
    // Each case spoils its own copy of a model with two entries. The error must be
    // InvalidArgument: the model handed in is wrong, and no file has been damaged.
    for (const Case& c : cases) {
        CompoundFile cf = model_with({{u"Workbook", 5000}});
        c.spoil(cf);
        try {
            cf.serialize();
            ADD_FAILURE() << c.what << ": written";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << c.what;
        }
    }
}

TEST(CompoundFileNames, DirectoryOrder) {
    using xls::cfb::compare_names;
    EXPECT_LT(compare_names(u"Zz", u"aaa"), 0);         // shorter first
    EXPECT_EQ(compare_names(u"workbook", u"WORKBOOK"), 0);
    EXPECT_LT(compare_names(u"abc", u"ABD"), 0);
    // The direction shows which case is used: in lower case 'a' is 0x61, '_' would come before it
    // and the sign would change.
    EXPECT_GT(compare_names(u"_a", u"aa"), 0);          // compared upper-cased: '_' (0x5F) after 'A' (0x41)
    EXPECT_EQ(compare_names(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);
    EXPECT_EQ(compare_names(u"\u6210\u4EA4", u"\u6210\u4EA4"), 0);
}

// ---- The corpus, and an independent reader ----

TEST(CompoundFileCorpus, EveryFileParsesOrIsRefusedAndRoundTrips) {
    REQUIRE_SHARED_DIR();
    size_t parsed = 0, refused = 0;
    for (const fs::path& path : corpus_paths()) {
        const std::string name = path.filename().string();
        const Bytes bytes = xls::read_file(path);
        CompoundFile cf;
        try {
            cf = CompoundFile::parse(bytes);
        } catch (const Error& e) {
            ++refused;
            // Refusing a corpus file is allowed, but only as damaged or as no workbook; any other
            // kind fails the test.
            EXPECT_TRUE(e.kind() == ErrorKind::Damaged || e.kind() == ErrorKind::NotWorkbook) << name << ": " << e.what();
            continue;
        }
        ++parsed;
        expect_round_trip(cf, name);
    }
    // Keeps the test from passing when the corpus is almost empty or the reader refuses most of
    // it.
    EXPECT_GT(parsed, 300u);
    std::cout << "corpus: " << parsed << " parsed, " << refused << " refused\n";
}

// The common CRC-32, reflected, with the polynomial 0xEDB88320 and inverted at both ends, as zlib
// computes it. The table is built once, on the first call, and empty data gives 0.
uint32_t crc32(std::span<const uint8_t> data) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Writes each UTF-16 unit as four hex digits, low byte first: 'S' (0x53) becomes "5300". Control
// characters, tabs or slashes in a name therefore cannot break the listing's lines or its paths.
std::string hex_name(std::u16string_view name) {
    std::string out;
    char buf[5];
    for (char16_t c : name) {
        std::snprintf(buf, sizeof buf, "%02x%02x", unsigned(c & 0xFF), unsigned(c >> 8));
        out += buf;
    }
    return out;
}

// Calls `f(entry, path, data as written)` for every entry below `storage`, the path as the listing
// scripts print it.
void each_entry(const CompoundFile& cf, size_t storage, const std::string& prefix,
                const std::function<void(const Entry&, const std::string&, const Bytes&)>& f) {
    // Storages are reported before their contents, and the storage passed in is not reported
    // itself. The recursion ends only if the model is a tree, which the parser and model_with see
    // to.
    for (size_t i : cf.entries[storage].children) {
        const std::string path = prefix + hex_name(cf.entries[i].name);
        f(cf.entries[i], path, written_data(cf, i));
        if (cf.entries[i].type == EntryType::Storage) each_entry(cf, i, path + "/", f);
    }
}

std::string hex_bytes(std::span<const uint8_t> b) {
    std::string out;
    char buf[3];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x", unsigned(x));
        out += buf;
    }
    return out;
}

// The lines tests/support/cfb_listing.py (xlrd) prints for `cf` after a write.
void xlrd_listing(const CompoundFile& cf, const std::string& file, std::multiset<std::string>& out) {
    each_entry(cf, 0, "", [&](const Entry& e, const std::string& path, const Bytes& data) {
        // Storages print zero for both size and checksum, as they have no data of their own.
        const bool stream = e.type == EntryType::Stream;
        char line[128];
        std::snprintf(line, sizeof line, "\t%d\t%zu\t%llu\t%llu\t%08x", int(e.type), stream ? data.size() : 0,
                      static_cast<unsigned long long>(e.created), static_cast<unsigned long long>(e.modified),
                      stream ? crc32(data) : 0u);
        out.insert(file + "\t" + path + line);
    });
    // One closing line for each file, so even a container without streams is expected to show up
    // in the output.
    out.insert(file + "\ttree\tok");
}

// The lines tests/support/CfbListing.java (POI) prints for `cf` after a write.
void poi_listing(const CompoundFile& cf, const std::string& file, std::multiset<std::string>& out) {
    // The root is not among the entries each_entry visits, so its CLSID gets a line of its own.
    out.insert(file + "\troot\t" + hex_bytes(cf.entries[0].clsid));
    each_entry(cf, 0, "", [&](const Entry& e, const std::string& path, const Bytes& data) {
        const bool stream = e.type == EntryType::Stream;
        char line[64];
        std::snprintf(line, sizeof line, "\t%d\t%zu\t%08x\t", int(e.type), stream ? data.size() : 0, stream ? crc32(data) : 0u);
        // A stream's line ends after the last tab; for a storage its CLSID follows.
        out.insert(file + "\t" + path + line + (stream ? "" : hex_bytes(e.clsid)));
    });
}

// Returns what the command prints to standard output. If it cannot be started the result is empty,
// and ReadBack::check then reports the expected lines as missing.
std::string run_and_read(const std::string& command) {
#ifdef _WIN32
    FILE* pipe = _popen(command.c_str(), "r");
#else
    FILE* pipe = popen(command.c_str(), "r");
#endif
    if (!pipe) return {};
    std::string out;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
#ifdef _WIN32
    _pclose(pipe);
#else
    pclose(pipe);
#endif
    return out;
}

// Containers written into a fresh folder, then listed by an independent reader run over the
// folder; what it prints must be what the models say.
class ReadBack {
public:
    using Listing = void (*)(const CompoundFile&, const std::string&, std::multiset<std::string>&);
    // The random number in the folder's name keeps runs at the same time apart. The object owns
    // the folder from here until its destructor removes it.
    explicit ReadBack(Listing listing)
        : listing_(listing), dir_(fs::temp_directory_path() / ("cfb_read_back_" + std::to_string(std::random_device{}()))) {
        fs::create_directories(dir_);
    }
    ~ReadBack() {
        // The error_code form is used so that a folder that cannot be removed does not throw out
        // of a destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // `streamed`: the entry written through write_streamed, the rest after it.
    void add(const CompoundFile& cf, const std::string& name, std::optional<size_t> streamed = std::nullopt) {
        // Names must differ within one ReadBack: a second file of the same name would replace the
        // first on disk, while the lines expected for both would remain.
        const Bytes written = streamed ? written_streamed(cf, *streamed) : cf.serialize();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a reader runs.
        std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(written.data()), std::streamsize(written.size()));
        listing_(cf, name, want_);
        ++files_;
    }

    // `command` is the reader's command line; the folder is added at its end.
    void check(const std::string& command) const {
        std::ostringstream line;
        line << command << ' ' << dir_;  // a path prints quoted
        const std::string out = run_and_read(line.str());
        // A multiset, like the expected lines: repeated lines count as often as they occur, the
        // order of printing does not matter, and both sides are sorted as set_difference needs
        // them.
        std::multiset<std::string> got;
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);) got.insert(l);
        std::vector<std::string> missing, extra;
        std::set_difference(want_.begin(), want_.end(), got.begin(), got.end(), std::back_inserter(missing));
        std::set_difference(got.begin(), got.end(), want_.begin(), want_.end(), std::back_inserter(extra));
        EXPECT_TRUE(missing.empty() && extra.empty())
            << files_ << " files; " << missing.size() << " lines missing, " << extra.size() << " unexpected; first: "
            << (missing.empty() ? "" : missing[0]) << " / " << (extra.empty() ? "" : extra[0]);
        // Both listings have at least one line per file, so fewer lines than files means the
        // reader skipped some.
        EXPECT_GE(got.size(), files_);
    }

private:
    Listing listing_;
    fs::path dir_;
    std::multiset<std::string> want_;
    size_t files_ = 0;
};

// Printing a path to a stream puts it in double quotes, which keeps a path with spaces a single
// argument on the command line.
std::string quoted_path(const fs::path& p) {
    std::ostringstream s;
    s << p;
    return s.str();
}

TEST(CompoundFileCorpus, WrittenFilesReadBackThroughXlrd) {
    REQUIRE_SHARED_DIR();
    REQUIRE_LINUX_PROGRAMS();
    REQUIRE_PYTHON_MODULES("xlrd");
    ReadBack read_back(xlrd_listing);
    size_t n = 0;
    for (const fs::path& path : corpus_paths()) {
        try {
            const CompoundFile cf = CompoundFile::parse(xls::read_file(path));
            // The running number keeps names apart where two corpus files share one. It counts
            // only the files that parsed, since the parse comes first.
            const std::string name = std::to_string(n++) + "_" + path.filename().string();
            read_back.add(cf, name);
            // As a save writes it: the workbook's stream first, the FAT last.
            for (size_t i = 1; i < cf.entries.size(); ++i)
                if (cf.entries[i].type == EntryType::Stream && cf.entries[i].data.size() >= 4096) {
                    // Only the first stream long enough for regular sectors is used, whatever its
                    // name; a shorter one would stay in the mini stream unless it is the workbook.
                    read_back.add(cf, "streamed_" + name, i);
                    break;
                }
        } catch (const Error&) {
        }
    }
    // Siblings of every count from 1 to 40, names of mixed length and case: each storage's tree
    // must come out as a valid red-black tree.
    for (size_t count = 1; count <= 40; ++count) {
        std::vector<std::pair<std::u16string, size_t>> streams;
        for (size_t i = 0; i < count; ++i) {
            std::u16string name = i % 3 ? u"s" : u"Stream";
            // Spells the index in steps of five, in upper or lower case by parity: 1 gives "sb", 6
            // gives "StreamGb" and 7 gives "shb". No two of the 40 names are equal, even without
            // regard to case, which siblings must not be.
            for (size_t k = i; k > 0; k /= 5) name += char16_t(k % 2 ? u'a' + k % 26 : u'A' + k % 26);
            // Sizes run from 0 to 39 * 97 = 3783, so these streams all belong in the mini stream.
            streams.emplace_back(name, i * 97);
        }
        read_back.add(model_with(streams), "tree_" + std::to_string(count) + ".xls");
    }
    read_back.add(model_with({{u"Workbook", 300}, {u"X", 20}}), "short_workbook.xls");
    read_back.add(model_with({{u"Workbook", 7'500'000}, {u"X", 5000}}), "difat.xls");
    // Entry 1 is the workbook, as model_with numbers it. The streamed route has to produce DIFAT
    // sectors too.
    read_back.add(model_with({{u"Workbook", 7'500'000}, {u"X", 5000}}), "streamed_difat.xls", 1);
    read_back.add(model_with({{u"Workbook", 300}, {u"X", 20}}), "streamed_short_workbook.xls", 1);
    read_back.check(quoted_path("/usr/bin/python3") + " " + quoted_path(test_support::source_dir() / "tests" / "support" / "cfb_listing.py"));
}

// xlrd reads version 3 only and shows no CLSIDs; POI reads version 4 too and shows the CLSIDs of
// the root and of every storage.
TEST(CompoundFileCorpus, WrittenFilesReadBackThroughPoi) {
    REQUIRE_LINUX_PROGRAMS();
    const fs::path java = "/usr/bin/java", poi = "/usr/share/java/poi.jar";
    if (!fs::exists(java) || !fs::exists(poi)) GTEST_SKIP() << "no java or no " << poi;
    ReadBack read_back(poi_listing);
    read_back.add(CompoundFile::parse(HandMade::standard(4).bytes()), "hand_made_v4.xls");
    read_back.add(model_with({{u"Workbook", 300}, {u"B", 4095}, {u"C", 4096}, {u"D", 0}}, 4), "cutoff_v4.xls");
    read_back.add(model_with({{u"Workbook", 300}, {u"B", 4095}, {u"C", 4096}, {u"D", 0}}, 4), "streamed_cutoff_v4.xls", 1);
    read_back.add(model_with({{u"Workbook", 7'500'000}, {u"B", 4095}}, 4), "streamed_large_v4.xls", 1);
    // The corpus only adds to this test; the containers above are checked without it.
    if (fs::is_directory(test_support::shared_dir() / "corpus")) {
        size_t n = 0;
        for (const fs::path& path : corpus_paths()) {
            CompoundFile cf;
            try {
                cf = CompoundFile::parse(xls::read_file(path));
            } catch (const Error&) {
                continue;
            }
            const std::string name = std::to_string(n++) + "_" + path.filename().string();
            read_back.add(cf, name);
            // With storages and CLSIDs, embedded objects, or the biggest: also as version 4.
            for (const char* v4 : {"ConditionalFormattingSamples.xls", "WithEmbeddedObjects.xls", "ole2-embedding.xls",
                                   "excel_with_embeded.xls", "Basic_Expense_Template_2011.xls"}) {
                if (path.filename() != v4) continue;
                // Setting the version is enough, since a write lays the sectors out anew. It must
                // come after the file has been added in its own version, and the later turns of
                // this loop no longer match the name.
                cf.major_version = 4;
                read_back.add(cf, "v4_" + name);
                // The workbook's stream is found by name here, without regard to case; a file that
                // has none gets no streamed copy.
                if (const std::optional<size_t> at = cf.root_stream_index(u"Workbook"))
                    read_back.add(cf, "streamed_v4_" + name, *at);
            }
        }
    }
    // Java is given the source file itself and compiles it on launch, with POI on the class path.
    read_back.check(quoted_path(java) + " -cp " + quoted_path(poi) + " " +
                    quoted_path(test_support::source_dir() / "tests" / "support" / "CfbListing.java"));
}

// Parsing from an owned buffer moves the largest stream to the buffer's front instead of copying
// it; what comes out must be what a copy gives, for files as real writers lay them out and for
// a stream whose sectors run backwards (copied then, since moving in place would overwrite them).
TEST(CompoundFileRead, OwnedBufferGivesWhatACopyGives) {
    // Parses the same bytes three ways: from a span, from a buffer handed over, and in place. The
    // copy sets the standard. If it refuses the file, the other two must refuse it with the same
    // message; if it accepts, both must give the same entries in the same order.
    auto expect_same = [](const Bytes& file, const std::string& where) {
        std::optional<CompoundFile> copied;
        std::string copy_error, owned_error;
        try {
            copied = CompoundFile::parse(std::span<const uint8_t>(file));
        } catch (const Error& e) {
            copy_error = e.what();
        }
        try {
            // Bytes(file) is a temporary, which selects the parse that takes the buffer over,
            // while `file` stays intact for the third way.
            const CompoundFile owned = CompoundFile::parse(Bytes(file));
            ASSERT_TRUE(copied) << where << ": refused only from a copy: " << copy_error;
            ASSERT_EQ(owned.entries.size(), copied->entries.size()) << where;
            for (size_t i = 0; i < owned.entries.size(); ++i) {
                const Entry &o = owned.entries[i], &c = copied->entries[i];
                EXPECT_TRUE(o.name == c.name && o.type == c.type && o.clsid == c.clsid && o.state_bits == c.state_bits &&
                            o.created == c.created && o.modified == c.modified && o.children == c.children)
                    << where << ": entry " << i;
                EXPECT_TRUE(o.data == c.data) << where << ": data of entry " << i;
            }
        } catch (const Error& e) {
            owned_error = e.what();
        }
        // Both strings are empty when both parses succeed, so this one comparison covers success
        // and refusal alike.
        EXPECT_EQ(owned_error, copy_error) << where;
        // Left in place, the stream's bytes are those a copy gets.
        std::string in_place_error;
        try {
            // A working copy, because the parse may move bytes within the buffer. It must outlive
            // the model, since the stream's data is then read from it.
            Bytes buffer = file;
            std::optional<CompoundFile::InPlace> in_place;
            const CompoundFile kept = CompoundFile::parse_in_place(buffer, in_place);
            ASSERT_TRUE(copied) << where << ": refused only when left in place: " << copy_error;
            ASSERT_EQ(kept.entries.size(), copied->entries.size()) << where;
            for (size_t i = 0; i < kept.entries.size(); ++i) {
                // in_place is empty when no stream could be left in the buffer; otherwise it names
                // one entry and where its bytes lie. That entry's own data must be empty, so
                // nobody finds the bytes in two places.
                const bool left = in_place && in_place->entry == i;
                const Bytes data = left ? Bytes(buffer.begin() + ptrdiff_t(in_place->offset),
                                                buffer.begin() + ptrdiff_t(in_place->offset + in_place->size))
                                        : kept.entries[i].data;
                EXPECT_TRUE(data == copied->entries[i].data) << where << ": data of entry " << i << (left ? " (in place)" : "");
                if (left) {
                    EXPECT_TRUE(kept.entries[i].data.empty()) << where;
                }
            }
        } catch (const Error& e) {
            in_place_error = e.what();
        }
        EXPECT_EQ(in_place_error, copy_error) << where;
    };
    Bytes cut = HandMade::standard(3).bytes();
    // The last sector has 120 bytes of padding, so this cut also takes 180 bytes of the workbook;
    // what the three ways make of that must agree, down to the message.
    cut.resize(cut.size() - 300);  // the last sector cut short reads as zeros
    expect_same(cut, "cut short");
    for (uint16_t major : {3, 4}) {
        HandMade backwards = HandMade::standard(major);
        const uint32_t n = uint32_t((backwards.workbook.size() + backwards.sector_size() - 1) / backwards.sector_size());
        // The chain starts at the last sector and each slot names the one before it: in version 3
        // it runs 14, 13, ... 5. Only the links change, so the stream reads as other bytes than
        // the pattern, which is fine when parses are compared with each other.
        backwards.directory[1].start = 5 + n - 1;
        for (uint32_t i = 0; i < n; ++i) backwards.fat[5 + i] = i == 0 ? kEnd : 4 + i;
        expect_same(backwards.bytes(), "backwards v" + std::to_string(major));
        // In ascending order with a sector left out: moved together within the buffer.
        HandMade gaps = HandMade::standard(major);
        // One more sector, with 6 left out: in version 3 the chain is 5, 7, 8, ... 15. The stream
        // then no longer lies in one stretch and cannot simply be left where it is.
        gaps.sectors += 1;
        gaps.fat[5] = n > 1 ? 7 : kEnd;
        gaps.fat[6] = kFree;
        for (uint32_t i = 1; i < n; ++i) gaps.fat[6 + i] = i + 1 < n ? 7 + i : kEnd;
        expect_same(gaps.bytes(), "gaps v" + std::to_string(major));
        expect_same(HandMade::standard(major).bytes(), "standard v" + std::to_string(major));
    }
    // Returns without a skip, so the hand-made layouts above still count as tested where there is
    // no corpus.
    if (!fs::is_directory(test_support::shared_dir() / "corpus")) return;
    for (const fs::path& path : corpus_paths()) expect_same(xls::read_file(path), path.filename().string());
}

} // namespace
