// Reading a compound file. Every sector number, size and directory link comes from the file and is
// checked before use; every walk is bounded by the sectors the file can hold, and every sector may
// belong to one chain only, so that no input makes the reader loop or allocate beyond the file's size.

#include "xls/cfb/compound_file.h"

#include "xls/base/byte_reader.h"
#include "xls/cfb/compound_file_layout.h"
#include "xls/base/error.h"
#include "xls/base/utf8.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace xls::cfb {

using namespace format;

namespace {

constexpr const char* kWhat = "复合文档";

// `offset`: where in the file the fault stands.
[[noreturn]] void damaged(size_t offset, const std::string& why) { xls::damaged(kWhat, offset, why); }

std::string quoted(std::u16string_view name) {
    return "“" + name_utf8(name) + "”";
}

// Which chain owns each sector. A chain that meets its own sector again loops; one that meets a
// sector owned by another chain is cross-linked. Both are refused.
class SectorOwners {
public:
    // `offset_of`: where a sector starts, in the file or, for mini sectors, in the mini stream.
    // `cut`, for the file's own sectors: set when a chain runs past the end of the file.
    SectorOwners(size_t count, const char* unit, size_t unit_size, size_t first, bool* cut = nullptr)
        : owner_(count, 0), unit_(unit), unit_size_(unit_size), first_(first), cut_(cut) {}
    size_t offset_of(uint32_t sector) const { return (size_t(sector) + first_) * unit_size_; }

    size_t count() const { return owner_.size(); }
    uint32_t new_chain() { return ++last_chain_; }

    void claim(uint32_t sector, uint32_t chain, const std::string& what) {
        if (sector >= owner_.size()) {
            if (cut_) *cut_ = true;
            damaged(offset_of(sector), what + "指向" + unit_ + " " + std::to_string(sector) + "，超出了末尾（共 " +
                    std::to_string(owner_.size()) + " 个）");
        }
        uint32_t& owner = owner_[sector];
        if (owner == chain) damaged(offset_of(sector), what + "的扇区链有环");
        if (owner != 0) damaged(offset_of(sector), what + "与其他数据共用" + unit_ + " " + std::to_string(sector));
        owner = chain;
    }

    // Follows `table` from `start`, taking at most `limit` sectors and stopping at any marker.
    std::vector<uint32_t> follow(const std::vector<uint32_t>& table, uint32_t start, size_t limit,
                                 const std::string& what) {
        std::vector<uint32_t> chain;
        const uint32_t id = new_chain();
        uint32_t sector = start;
        while (chain.size() < limit && sector <= kMaxRegularSector) {
            claim(sector, id, what);
            chain.push_back(sector);
            if (chain.size() == limit) break;
            if (sector >= table.size())
                damaged(offset_of(sector), what + "的" + unit_ + " " + std::to_string(sector) + " 没有分配表项");
            sector = table[sector];
        }
        return chain;
    }

private:
    std::vector<uint32_t> owner_;
    const char* unit_;
    size_t unit_size_;
    size_t first_;
    bool* cut_;
    uint32_t last_chain_ = 0;
};

// Appends `size` bytes held by `chain` of `unit`-sized sectors in `area`, sector k starting at
// `first_offset + k * unit`; what lies past the end of `area` reads as zeros, and the count of such
// bytes is returned. Neighbouring sectors are copied as one run.
size_t append_chain(Bytes& out, std::span<const uint8_t> area, size_t first_offset, size_t unit,
                    const std::vector<uint32_t>& chain, size_t size) {
    size_t left = size, missing = 0;
    for (size_t i = 0; i < chain.size() && left > 0;) {
        size_t j = i + 1;
        while (j < chain.size() && chain[j] == chain[j - 1] + 1) ++j;
        const size_t offset = first_offset + size_t(chain[i]) * unit;
        const size_t length = std::min(left, (j - i) * unit);
        const size_t present = offset < area.size() ? std::min(length, area.size() - offset) : 0;
        out.insert(out.end(), area.begin() + offset, area.begin() + offset + present);
        out.insert(out.end(), length - present, uint8_t(0));
        missing += length - present;
        left -= length;
        i = j;
    }
    return missing;
}

size_t sectors_for(uint64_t size, size_t unit) { return size_t((size + unit - 1) / unit); }

struct DirectoryRecord {
    std::u16string name;
    uint16_t name_bytes = 0;  // the length field, terminating zero included
    uint8_t type = 0;
    uint32_t left = kNoEntry, right = kNoEntry, child = kNoEntry;
    std::array<uint8_t, 16> clsid{};
    uint32_t state_bits = 0;
    uint64_t created = 0, modified = 0;
    uint32_t start = kEndOfChain;
    uint64_t size = 0;

    bool in_use() const { return type == 1 || type == 2 || type == 5; }
};

class ContainerReader {
public:
    explicit ContainerReader(std::span<const uint8_t> file) : file_(file) {}
    // The largest stream takes over `file`'s buffer (see CompoundFile::parse).
    explicit ContainerReader(Bytes& file) : file_(file), writable_(file), owned_(&file) {}
    // The largest stream stays in `file`, which the caller keeps (see CompoundFile::parse_in_place).
    ContainerReader(std::span<uint8_t> file, std::optional<CompoundFile::InPlace>& in_place)
        : file_(file), writable_(file), in_place_(&in_place) {}

    // A file shorter than what its header and chains describe (a download or copy not finished, or a
    // file that grew while it was read) is said to be incomplete, its first fault kept as the detail.
    CompoundFile read() {
        try {
            read_header();
            owners_.emplace(sector_count_, "扇区", sector_size_, 1, &cut_);
            read_fat();
            read_directory();
            return build();
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Damaged || !cut_) throw;
            throw Error(ErrorKind::Damaged, std::string(kIncompleteFile) + "：" + e.what());
        }
    }

private:
    void read_header() {
        const std::string not_workbook = "不是 Excel 97-2003 工作簿";
        if (file_.empty()) throw Error(ErrorKind::NotWorkbook, not_workbook + "（文件为空）");
        if (file_.size() < sizeof kSignature || std::memcmp(file_.data(), kSignature, sizeof kSignature) != 0)
            throw Error(ErrorKind::NotWorkbook, not_workbook + "（不是复合文档）");
        if (file_.size() < kHeaderSize) {
            cut_ = true;
            damaged(file_.size(), "文件头被截断（文件只有 " + std::to_string(file_.size()) + " 字节）");
        }

        ByteReader r(file_.first(kHeaderSize), "复合文档文件头");
        r.seek(0x1A);
        major_version_ = r.u16();
        const uint16_t byte_order = r.u16();
        const uint16_t sector_shift = r.u16();
        const uint16_t mini_sector_shift = r.u16();
        r.skip(6 + 4);  // reserved, directory sector count (the chain says it)
        fat_sector_count_ = r.u32();
        first_directory_sector_ = r.u32();
        r.skip(4);  // transaction signature
        const uint32_t cutoff = r.u32();
        first_mini_fat_sector_ = r.u32();
        r.skip(4);  // mini FAT sector count (the chain says it)
        first_difat_sector_ = r.u32();
        r.skip(4);  // DIFAT sector count (the FAT sector count bounds the walk)
        for (auto& entry : header_difat_) entry = r.u32();

        if (byte_order != 0xFFFE) damaged(0x1C, "字节序标记无效");
        if (!(major_version_ == 3 && sector_shift == 9) && !(major_version_ == 4 && sector_shift == 12))
            damaged(0x1A, "不支持的版本 " + std::to_string(major_version_) + " 或扇区大小（移位 " +
                    std::to_string(sector_shift) + "）");
        if (mini_sector_shift != 6) damaged(0x20, "迷你扇区大小无效");
        if (cutoff != kMiniStreamCutoff) damaged(0x38, "迷你流上限 " + std::to_string(cutoff) + " 无效");

        sector_size_ = sector_size_of(major_version_);
        // The header takes the place of sector -1; a last sector cut short still counts.
        sector_count_ = file_.size() > sector_size_ ? sectors_for(file_.size() - sector_size_, sector_size_) : 0;
        sector_count_ = std::min<size_t>(sector_count_, size_t(kMaxRegularSector) + 1);
    }

    size_t sector_offset(uint32_t sector) const { return (size_t(sector) + 1) * sector_size_; }

    // Where directory entry `id` stands in the file.
    size_t entry_offset(uint32_t id) const {
        const size_t at = size_t(id) * kEntrySize;
        const size_t k = at / sector_size_;
        return k < directory_chain_.size() ? sector_offset(directory_chain_[k]) + at % sector_size_ : 0;
    }
    size_t offset_of_entry(const DirectoryRecord& d) const { return entry_offset(uint32_t(&d - records_.data())); }

    // One sector's 32-bit entries appended to `out`. Entries cut off by the end of the file read as
    // free: a chain that needs them then ends short and is refused.
    void append_entries(std::vector<uint32_t>& out, uint32_t sector, size_t count) {
        const size_t offset = sector_offset(sector);
        for (size_t i = 0; i < count; ++i) {
            const auto entry = Fields<4>::at(file_, offset + i * 4);
            if (!entry) cut_ = true;
            out.push_back(entry ? entry->u32<0>() : kFreeSector);
        }
    }

    void read_fat() {
        if (fat_sector_count_ > sector_count_) {
            cut_ = true;
            damaged(0x2C, "FAT 扇区数 " + std::to_string(fat_sector_count_) + " 超出文件能容纳的扇区数 " +
                    std::to_string(sector_count_));
        }
        std::vector<uint32_t> fat_sectors;
        fat_sectors.reserve(fat_sector_count_);
        for (uint32_t s : header_difat_)
            if (fat_sectors.size() < fat_sector_count_ && s <= kMaxRegularSector) fat_sectors.push_back(s);

        const size_t per_sector = sector_size_ / 4;
        const uint32_t difat_chain = owners_->new_chain();
        std::vector<uint32_t> difat;
        for (uint32_t s = first_difat_sector_; fat_sectors.size() < fat_sector_count_ && s <= kMaxRegularSector;) {
            owners_->claim(s, difat_chain, "扇区分配表索引（DIFAT）");
            difat.clear();
            append_entries(difat, s, per_sector);
            for (size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_sector_count_; ++i)
                if (difat[i] <= kMaxRegularSector) fat_sectors.push_back(difat[i]);
            s = difat[per_sector - 1];
        }

        fat_.reserve(fat_sectors.size() * per_sector);
        for (uint32_t s : fat_sectors) {
            owners_->claim(s, owners_->new_chain(), "FAT");
            append_entries(fat_, s, per_sector);
        }
    }

    void read_directory() {
        const auto chain = owners_->follow(fat_, first_directory_sector_, sector_count_, "目录");
        if (chain.empty()) damaged(0x30, "没有目录");
        directory_chain_ = chain;
        Bytes bytes;
        bytes.reserve(chain.size() * sector_size_);
        // Entries cut off would be taken for unused ones, and their streams lost on save.
        if (append_chain(bytes, file_, sector_size_, sector_size_, chain, chain.size() * sector_size_) > 0) {
            cut_ = true;
            damaged(file_.size(), "目录被文件末尾截断（文件只有 " + std::to_string(file_.size()) + " 字节）");
        }

        const size_t count = bytes.size() / kEntrySize;
        records_.resize(count);
        ByteReader r(bytes, "复合文档目录");
        for (size_t i = 0; i < count; ++i) {
            DirectoryRecord& d = records_[i];
            r.seek(i * kEntrySize + 0x42);
            d.type = r.u8();
            if (!d.in_use()) continue;
            r.seek(i * kEntrySize + 0x40);
            d.name_bytes = r.u16();
            r.seek(i * kEntrySize);
            for (size_t k = 0; k < std::min<size_t>(d.name_bytes, 64) / 2; ++k) d.name.push_back(char16_t(r.u16()));
            if (!d.name.empty() && d.name.back() == u'\0') d.name.pop_back();
            // Only the first entry is the root; another one marked so is taken for a storage.
            if (i > 0 && d.type == uint8_t(EntryType::Root)) d.type = uint8_t(EntryType::Storage);
            r.seek(i * kEntrySize + 0x44);
            d.left = r.u32();
            d.right = r.u32();
            d.child = r.u32();
            auto clsid = r.bytes(16);
            std::copy(clsid.begin(), clsid.end(), d.clsid.begin());
            d.state_bits = r.u32();
            d.created = r.u64();
            d.modified = r.u64();
            d.start = r.u32();
            d.size = r.u64();
            // Version 3 writers may leave garbage in the high half.
            if (major_version_ == 3) d.size &= 0xFFFFFFFFu;
        }
        if (records_[0].type != uint8_t(EntryType::Root)) damaged(entry_offset(0), "目录的第一项不是根存储");
    }

    // The children of a storage in tree order, collected by an in-order walk of its red-black tree.
    // Unused entries end a branch; an entry met a second time anywhere means the tree loops.
    std::vector<uint32_t> children_of(uint32_t storage) {
        std::vector<uint32_t> order, stack;
        uint32_t node = records_[storage].child;
        auto enter = [&](uint32_t id) {
            if (id == kNoEntry) return false;
            if (id >= records_.size())
                damaged(entry_offset(storage), "目录项 " + std::to_string(id) + " 超出目录（共 " + std::to_string(records_.size()) + " 项）");
            if (!records_[id].in_use()) return false;
            if (seen_[id]) damaged(entry_offset(id), "目录树有环（目录项 " + std::to_string(id) + " 出现两次）");
            seen_[id] = 1;
            return true;
        };
        bool go_down = enter(node);
        while (go_down || !stack.empty()) {
            while (go_down) {
                stack.push_back(node);
                node = records_[node].left;
                go_down = enter(node);
            }
            node = stack.back();
            stack.pop_back();
            order.push_back(node);
            node = records_[node].right;
            go_down = enter(node);
        }
        return order;
    }

    void load_mini_stream() {
        if (mini_loaded_) return;
        mini_loaded_ = true;
        const DirectoryRecord& root = records_[0];
        const auto chain = owners_->follow(fat_, root.start, sector_count_, "迷你流");
        if (root.size > chain.size() * sector_size_)
            damaged(entry_offset(0), "迷你流的大小 " + std::to_string(root.size) + " 超出其扇区链");
        append_chain(mini_stream_, file_, sector_size_, sector_size_, chain, chain.size() * sector_size_);
        mini_stream_chain_ = chain;

        const auto fat_chain = owners_->follow(fat_, first_mini_fat_sector_, sector_count_, "迷你扇区分配表（Mini FAT）");
        for (uint32_t s : fat_chain) append_entries(mini_fat_, s, sector_size_ / 4);
        mini_owners_.emplace(mini_stream_.size() / kMiniSectorSize, "迷你扇区", kMiniSectorSize, 0);
    }

    Bytes stream_data(const DirectoryRecord& d) {
        Bytes data;
        if (d.size == 0) return data;
        const std::string what = "流" + quoted(d.name);
        if (d.size < kMiniStreamCutoff) {
            load_mini_stream();
            const size_t needed = sectors_for(d.size, kMiniSectorSize);
            const auto chain = mini_owners_->follow(mini_fat_, d.start, needed, what);
            if (chain.size() < needed) damaged(offset_of_entry(d), what + "的大小 " + std::to_string(d.size) + " 超出其扇区链");
            for (size_t k = 0; k < chain.size(); ++k)
                if (!mini_sector_in_file(chain[k], std::min<uint64_t>(kMiniSectorSize, d.size - k * kMiniSectorSize)))
                    past_the_end(what);
            data.reserve(size_t(d.size));
            append_chain(data, mini_stream_, 0, kMiniSectorSize, chain, size_t(d.size));
            return data;
        }
        const auto chain = sector_chain(d, what);
        data.reserve(size_t(d.size));
        if (append_chain(data, file_, sector_size_, sector_size_, chain, size_t(d.size)) > 0) past_the_end(what);
        return data;
    }

    [[noreturn]] void past_the_end(const std::string& what) {
        cut_ = true;
        damaged(file_.size(), what + "的数据超出了文件末尾（文件只有 " + std::to_string(file_.size()) + " 字节）");
    }

    // Whether the first `length` bytes of a mini sector lie in the file, not in a cut-off last sector.
    bool mini_sector_in_file(uint32_t mini_sector, size_t length) const {
        const size_t at = size_t(mini_sector) * kMiniSectorSize;
        const size_t index = at / sector_size_;
        return index < mini_stream_chain_.size() &&
               sector_offset(mini_stream_chain_[index]) + at % sector_size_ + length <= file_.size();
    }

    std::vector<uint32_t> sector_chain(const DirectoryRecord& d, const std::string& what) {
        if (d.size > uint64_t(sector_count_) * sector_size_) {
            cut_ = true;
            damaged(offset_of_entry(d), what + "的大小 " + std::to_string(d.size) + " 超出文件大小");
        }
        const size_t needed = sectors_for(d.size, sector_size_);
        auto chain = owners_->follow(fat_, d.start, needed, what);
        if (chain.size() < needed) damaged(offset_of_entry(d), what + "的大小 " + std::to_string(d.size) + " 超出其扇区链");
        return chain;
    }

    // Whether every byte of a stream's `size` bytes in regular sectors lies in the file.
    bool chain_in_file(const std::vector<uint32_t>& chain, size_t size) const {
        for (size_t k = 0, left = size; k < chain.size() && left > 0; ++k) {
            const size_t length = std::min(left, sector_size_);
            if (sector_offset(chain[k]) + length > file_.size()) return false;
            left -= length;
        }
        return true;
    }

    // The reachable stream in regular sectors with the most bytes; kNoEntry when there is none.
    uint32_t largest_stream() const {
        uint32_t largest = kNoEntry;
        for (uint32_t id = 0; id < records_.size(); ++id) {
            const DirectoryRecord& d = records_[id];
            if (seen_[id] && d.type == uint8_t(EntryType::Stream) && d.size >= kMiniStreamCutoff &&
                (largest == kNoEntry || d.size > records_[largest].size))
                largest = id;
        }
        return largest;
    }

    static bool ascending(const std::vector<uint32_t>& chain) {
        for (size_t k = 1; k < chain.size(); ++k)
            if (chain[k] <= chain[k - 1]) return false;
        return true;
    }

    // The stream's sectors moved to the front of the file's buffer. Only for a chain in ascending
    // order, as writers lay them out, so that no sector is overwritten before it is moved.
    void move_to_front(const std::vector<uint32_t>& chain, size_t size) {
        for (size_t k = 0, left = size; k < chain.size() && left > 0;) {
            // A run of sectors that follow one another in the file moves in one piece.
            size_t run = 1;
            while (k + run < chain.size() && chain[k + run] == chain[k] + run && run * sector_size_ < left) ++run;
            const size_t length = std::min(left, run * sector_size_);
            // Beyond the sectors before it (> k * sector_size_); in the file, as checked with its chain.
            std::memmove(writable_.data() + k * sector_size_, writable_.data() + sector_offset(chain[k]), length);
            left -= length;
            k += run;
        }
        file_ = {};
    }

    Bytes copy_of_chain(const std::vector<uint32_t>& chain, size_t size) const {
        Bytes data;
        data.reserve(size);
        append_chain(data, file_, sector_size_, sector_size_, chain, size);
        return data;
    }

    // The owned file buffer as the stream's data: no second copy of the file's bulk.
    Bytes take_file_buffer(const std::vector<uint32_t>& chain, size_t size) {
        if (!ascending(chain)) return copy_of_chain(chain, size);
        move_to_front(chain, size);
        owned_->resize(size);  // the stream is shorter than the file that holds it
        return std::move(*owned_);
    }

    CompoundFile build() {
        // Reachable entries, storage by storage; each storage's children in tree order.
        seen_.assign(records_.size(), 0);
        seen_[0] = 1;
        std::vector<std::vector<uint32_t>> children(records_.size());
        std::vector<uint32_t> storages{0};
        for (size_t i = 0; i < storages.size(); ++i) {
            children[storages[i]] = children_of(storages[i]);
            for (uint32_t c : children[storages[i]])
                if (records_[c].type == uint8_t(EntryType::Storage)) storages.push_back(c);
        }

        // Entries keep their file order, compacted to the reachable ones.
        std::vector<size_t> index_of(records_.size(), 0);
        const uint32_t in_place = writable_.data() ? largest_stream() : kNoEntry;
        std::vector<uint32_t> in_place_chain;
        CompoundFile cf;
        cf.major_version = major_version_;
        for (uint32_t id = 0; id < records_.size(); ++id) {
            if (!seen_[id]) continue;
            index_of[id] = cf.entries.size();
            DirectoryRecord& d = records_[id];
            if (d.name_bytes > 64)
                damaged(entry_offset(id), "目录项 " + std::to_string(id) + " 的名称长度 " + std::to_string(d.name_bytes) + " 无效");
            if (d.name.size() > kMaxNameUnits) damaged(entry_offset(id), "目录项 " + std::to_string(id) + " 的名称没有结尾");
            Entry e;
            if (id == in_place) {  // moved last, once nothing else needs the file's bytes
                const std::string what = "流" + quoted(d.name);
                in_place_chain = sector_chain(d, what);
                if (!chain_in_file(in_place_chain, size_t(d.size))) past_the_end(what);
            }
            else if (d.type == uint8_t(EntryType::Stream)) e.data = stream_data(d);
            e.name = std::move(d.name);
            e.type = EntryType(d.type);
            e.clsid = d.clsid;
            e.state_bits = d.state_bits;
            e.created = d.created;
            e.modified = d.modified;
            cf.entries.push_back(std::move(e));
        }
        for (uint32_t id = 0; id < records_.size(); ++id) {
            if (!seen_[id]) continue;
            auto& kids = cf.entries[index_of[id]].children;
            for (uint32_t c : children[id]) kids.push_back(index_of[c]);
        }
        if (in_place != kNoEntry) {
            const size_t size = size_t(records_[in_place].size);
            bool contiguous = !in_place_chain.empty();
            for (size_t k = 1; k < in_place_chain.size() && contiguous; ++k) contiguous = in_place_chain[k] == in_place_chain[0] + k;
            Bytes& data = cf.entries[index_of[in_place]].data;
            if (!in_place_) {
                data = take_file_buffer(in_place_chain, size);
            } else if (contiguous) {
                *in_place_ = CompoundFile::InPlace{index_of[in_place], sector_offset(in_place_chain[0]), size};
            } else if (ascending(in_place_chain)) {
                move_to_front(in_place_chain, size);
                *in_place_ = CompoundFile::InPlace{index_of[in_place], 0, size};
            } else {
                data = copy_of_chain(in_place_chain, size);
            }
        }
        return cf;
    }

    std::span<const uint8_t> file_;
    std::span<uint8_t> writable_;  // the same bytes, when the file's buffer is given to be used up
    Bytes* owned_ = nullptr;
    std::optional<CompoundFile::InPlace>* in_place_ = nullptr;  // asked to leave the stream where it is
    uint16_t major_version_ = 3;
    size_t sector_size_ = 512;
    size_t sector_count_ = 0;
    uint32_t fat_sector_count_ = 0;
    uint32_t first_directory_sector_ = kEndOfChain;
    uint32_t first_mini_fat_sector_ = kEndOfChain;
    uint32_t first_difat_sector_ = kEndOfChain;
    std::array<uint32_t, kHeaderDifatEntries> header_difat_{};

    std::optional<SectorOwners> owners_;
    bool cut_ = false;  // the file ends before what its structures describe
    std::vector<uint32_t> directory_chain_;
    std::vector<uint32_t> fat_;
    std::vector<DirectoryRecord> records_;
    std::vector<uint8_t> seen_;

    bool mini_loaded_ = false;
    Bytes mini_stream_;
    std::vector<uint32_t> mini_stream_chain_;  // its sectors in the file
    std::vector<uint32_t> mini_fat_;
    std::optional<SectorOwners> mini_owners_;
};

// Upper case for the directory order. Names in workbooks are ASCII or CJK (which has no case); the
// letters of Latin-1, Greek, Cyrillic and full-width ASCII are covered besides.
char16_t upper(char16_t c) {
    if (c >= u'a' && c <= u'z') return char16_t(c - 0x20);
    if (c < 0x80) return c;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A))
        return char16_t(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
    if (c == 0xFF) return 0x178;
    return c;
}

} // namespace

std::string format::name_utf8(std::u16string_view name) {
    // Control characters are shown escaped: a name is printed in messages and listings.
    std::string out;
    size_t run = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] >= 0x20) continue;
        static const char hex[] = "0123456789ABCDEF";
        out += utf16_to_utf8(name.substr(run, i - run));
        out += '\\';
        out += 'x';
        out += hex[name[i] >> 4];
        out += hex[name[i] & 15];
        run = i + 1;
    }
    return out + utf16_to_utf8(name.substr(run));
}

int compare_names(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i) {
        const char16_t x = upper(a[i]), y = upper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

CompoundFile CompoundFile::parse(std::span<const uint8_t> bytes) {
    try {
        return ContainerReader(bytes).read();
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::OutOfMemory, "内存不足，无法读取复合文档");
    }
}

CompoundFile CompoundFile::parse_in_place(std::span<uint8_t> file, std::optional<InPlace>& in_place) {
    in_place.reset();
    try {
        return ContainerReader(file, in_place).read();
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::OutOfMemory, "内存不足，无法读取复合文档");
    }
}

Entry* CompoundFile::find_root_stream(std::u16string_view name) {
    return const_cast<Entry*>(std::as_const(*this).find_root_stream(name));
}

const Entry* CompoundFile::find_root_stream(std::u16string_view name) const {
    if (entries.empty()) return nullptr;
    for (size_t i : entries[0].children)
        if (i < entries.size() && entries[i].type == EntryType::Stream && entries[i].name == name) return &entries[i];
    return nullptr;
}

std::optional<size_t> CompoundFile::root_stream_index(std::u16string_view name) const {
    if (const Entry* exact = find_root_stream(name)) return size_t(exact - entries.data());
    if (entries.empty()) return std::nullopt;
    for (size_t i : entries[0].children)
        if (i < entries.size() && entries[i].type == EntryType::Stream && compare_names(entries[i].name, name) == 0)
            return i;
    return std::nullopt;
}

FileHead file_head(std::span<const uint8_t> head) {
    if (head.size() < sizeof format::kSignature || !std::equal(head.begin(), head.begin() + sizeof format::kSignature, format::kSignature))
        return {false, 0};
    // The major version at 0x1A: 3 for 512-byte sectors.
    const bool small_sectors = head.size() > 0x1B && head[0x1A] == 3 && head[0x1B] == 0;
    return {true, small_sectors ? kMaxFileBytes / 2 : kMaxFileBytes};
}

} // namespace xls::cfb
