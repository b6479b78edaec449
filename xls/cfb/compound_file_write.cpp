// Writing a compound file. The layout is planned first (which stream goes where, how many FAT,
// DIFAT, mini FAT and directory sectors), then the file goes to the sink in order: header, FAT,
// DIFAT, regular streams, mini stream, mini FAT, directory. A save that streams the Workbook stream
// as it is made puts it right after the header instead, and the FAT and DIFAT last. Stream data is
// passed on as it is, never gathered into one buffer. The same model always gives the same bytes.

#include "xls/cfb/compound_file.h"

#include "xls/cfb/compound_file_layout.h"
#include "xls/base/error.h"

#include <algorithm>
#include <bit>
#include <new>

namespace xls::cfb {

using namespace format;

namespace {

[[noreturn]] void invalid(const std::string& why) {
    throw Error(ErrorKind::InvalidArgument, "无法写出复合文档：" + why);
}

uint32_t sectors_for(uint64_t size, size_t unit) { return uint32_t((size + unit - 1) / unit); }

struct PlacedEntry {
    size_t model = 0;             // index into CompoundFile::entries
    std::span<const uint8_t> data;
    uint64_t size = 0;            // as written; at least data.size()
    bool is_stream = false;
    bool in_mini_stream = false;
    uint32_t start = kEndOfChain; // first sector, or first mini sector
    uint32_t left = kNoEntry, right = kNoEntry, child = kNoEntry;
    uint8_t color = kColorBlack;
};

struct Layout {
    uint16_t major_version = 3;
    size_t sector_size = 512;
    std::vector<PlacedEntry> directory;  // by directory id; [0] is the root
    uint32_t fat_sectors = 0, difat_sectors = 0;
    uint32_t first_mini_stream = kEndOfChain, mini_stream_sectors = 0, mini_sectors = 0;
    uint32_t first_mini_fat = kEndOfChain, mini_fat_sectors = 0;
    uint32_t first_directory = 0, directory_sectors = 0;
    uint32_t first_fat = 0;  // the DIFAT sectors follow the FAT's
    std::optional<uint32_t> streamed_id;  // directory id of a stream written before the rest
    uint32_t total_sectors = 0;

    uint64_t file_size() const { return uint64_t(total_sectors + 1) * sector_size; }
};

// Gives the siblings `ids` (directory ids, sorted by name) the shape of a balanced binary tree and
// returns its root. Nodes on the deepest level are red, all others black: a tree split at the middle
// has every level full but the last, so each path holds the same number of black nodes and no red
// node has a red child.
uint32_t link_siblings(std::vector<PlacedEntry>& dir, const std::vector<uint32_t>& ids, size_t lo, size_t hi,
                       int depth, int deepest) {
    if (lo >= hi) return kNoEntry;
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t id = ids[mid];
    dir[id].left = link_siblings(dir, ids, lo, mid, depth + 1, deepest);
    dir[id].right = link_siblings(dir, ids, mid + 1, hi, depth + 1, deepest);
    dir[id].color = depth > 0 && depth == deepest ? kColorRed : kColorBlack;
    return id;
}

// `streamed`: an entry whose data went to the file already, right after the header, with its size;
// the FAT and DIFAT then go last, since their size follows from that stream's.
struct Streamed {
    size_t entry;
    uint64_t size;
};

Layout plan(const CompoundFile& cf, const std::optional<std::pair<size_t, std::span<const uint8_t>>>& override_data,
            std::optional<Streamed> streamed = std::nullopt) {
    const auto& entries = cf.entries;
    if (entries.empty() || entries[0].type != EntryType::Root) invalid("第一项必须是根存储");
    if (cf.major_version != 3 && cf.major_version != 4)
        invalid("不支持的版本 " + std::to_string(cf.major_version));

    Layout layout;
    layout.major_version = cf.major_version;
    layout.sector_size = sector_size_of(cf.major_version);
    const size_t sector = layout.sector_size;

    // Reachable entries keep the model's order; each storage is entered once.
    std::vector<uint8_t> reached(entries.size(), 0);
    std::vector<size_t> parent(entries.size(), 0);
    reached[0] = 1;
    std::vector<size_t> pending{0};
    while (!pending.empty()) {
        const size_t at = pending.back();
        pending.pop_back();
        for (size_t child : entries[at].children) {
            if (child >= entries.size()) invalid("子项编号 " + std::to_string(child) + " 超出范围");
            if (reached[child]) invalid("目录项 " + std::to_string(child) + " 出现两次或成环");
            if (entries[child].type == EntryType::Root) invalid("根存储不能作为子项");
            reached[child] = 1;
            parent[child] = at;
            if (entries[child].type == EntryType::Storage) pending.push_back(child);
        }
    }
    std::vector<uint32_t> id_of(entries.size(), kNoEntry);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!reached[i]) continue;
        if (entries[i].name.size() > kMaxNameUnits) invalid("名称“" + name_utf8(entries[i].name) + "”超过 31 个字符");
        id_of[i] = uint32_t(layout.directory.size());
        PlacedEntry placed;
        placed.model = i;
        placed.is_stream = entries[i].type == EntryType::Stream;
        if (placed.is_stream) placed.data = entries[i].data;
        layout.directory.push_back(placed);
    }
    if (override_data) {
        const size_t i = override_data->first;
        if (i >= entries.size() || !reached[i] || entries[i].type != EntryType::Stream)
            invalid("替换数据的目录项 " + std::to_string(i) + " 不是流");
        layout.directory[id_of[i]].data = override_data->second;
    }
    if (streamed) {
        const size_t i = streamed->entry;
        if (i >= entries.size() || !reached[i] || entries[i].type != EntryType::Stream)
            invalid("直接写出的目录项 " + std::to_string(i) + " 不是流");
        layout.streamed_id = id_of[i];
        layout.directory[id_of[i]].data = {};
    }

    for (uint32_t id = 0; id < layout.directory.size(); ++id) {
        PlacedEntry& p = layout.directory[id];
        p.size = layout.streamed_id == id ? streamed->size : p.data.size();
        if (!p.is_stream || p.size == 0) continue;
        // Excel looks for the workbook stream among regular sectors. A stream's place follows from
        // its size, so a short one is lengthened with zeros after its last record, as Excel does.
        if (parent[p.model] == 0 && compare_names(entries[p.model].name, u"Workbook") == 0)
            p.size = std::max(p.size, kMiniStreamCutoff);
        if (cf.major_version == 3 && p.size > 0xFFFFFFFFu)
            throw Error(ErrorKind::Unsupported, "流“" + name_utf8(entries[p.model].name) + "”超过 4 GB");
        p.in_mini_stream = p.size < kMiniStreamCutoff;
    }

    // Sectors after the FAT and DIFAT: regular streams, the mini stream, the mini FAT, the directory.
    uint64_t next = 0;
    if (layout.streamed_id) {
        PlacedEntry& p = layout.directory[*layout.streamed_id];
        p.start = 0;
        next = sectors_for(p.size, sector);
    }
    for (uint32_t id = 0; id < layout.directory.size(); ++id) {
        PlacedEntry& p = layout.directory[id];
        if (!p.is_stream || p.size == 0 || layout.streamed_id == id) continue;
        if (p.in_mini_stream) {
            p.start = layout.mini_sectors;
            layout.mini_sectors += sectors_for(p.size, kMiniSectorSize);
        } else {
            p.start = uint32_t(next);  // moved past the FAT and DIFAT below
            next += sectors_for(p.size, sector);
        }
    }
    layout.mini_stream_sectors = sectors_for(uint64_t(layout.mini_sectors) * kMiniSectorSize, sector);
    layout.mini_fat_sectors = sectors_for(uint64_t(layout.mini_sectors) * 4, sector);
    layout.directory_sectors = sectors_for(layout.directory.size() * kEntrySize, sector);
    const uint64_t content = next + layout.mini_stream_sectors + layout.mini_fat_sectors + layout.directory_sectors;

    const uint64_t per_sector = sector / 4;
    uint64_t fat = 0, difat = 0;
    for (;;) {
        const uint64_t need_fat = (content + fat + difat + per_sector - 1) / per_sector;
        const uint64_t need_difat =
            need_fat > kHeaderDifatEntries ? (need_fat - kHeaderDifatEntries + per_sector - 2) / (per_sector - 1) : 0;
        if (need_fat == fat && need_difat == difat) break;
        fat = need_fat;
        difat = need_difat;
    }
    const uint64_t total = content + fat + difat;
    if (total > kMaxRegularSector) throw Error(ErrorKind::Unsupported, "复合文档太大");

    layout.fat_sectors = uint32_t(fat);
    layout.difat_sectors = uint32_t(difat);
    layout.total_sectors = uint32_t(total);
    const uint32_t base = streamed ? 0 : uint32_t(fat + difat);
    layout.first_fat = streamed ? uint32_t(content) : 0;
    for (PlacedEntry& p : layout.directory)
        if (p.is_stream && p.size > 0 && !p.in_mini_stream) p.start += base;
    uint32_t after = base + uint32_t(next);
    if (layout.mini_stream_sectors) layout.first_mini_stream = after;
    after += layout.mini_stream_sectors;
    if (layout.mini_fat_sectors) layout.first_mini_fat = after;
    after += layout.mini_fat_sectors;
    layout.first_directory = after;

    layout.directory[0].start = layout.first_mini_stream;
    layout.directory[0].size = uint64_t(layout.mini_sectors) * kMiniSectorSize;

    // One balanced red-black tree per storage, in directory name order.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!reached[i] || entries[i].type == EntryType::Stream) continue;
        std::vector<uint32_t> ids;
        for (size_t child : entries[i].children) ids.push_back(id_of[child]);
        std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
            return compare_names(entries[layout.directory[a].model].name, entries[layout.directory[b].model].name) < 0;
        });
        const int deepest = ids.empty() ? 0 : int(std::bit_width(ids.size())) - 1;
        layout.directory[id_of[i]].child = link_siblings(layout.directory, ids, 0, ids.size(), 0, deepest);
    }
    return layout;
}

void set_chain(Bytes& table, uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) set_u32(table.data() + size_t(first + i) * 4, i + 1 < count ? first + i + 1 : kEndOfChain);
}

Bytes header_bytes(const Layout& l) {
    Bytes h(l.sector_size, 0);
    std::copy(std::begin(kSignature), std::end(kSignature), h.begin());
    uint8_t* p = h.data();
    set_u16(p + 0x18, 0x003E);
    set_u16(p + 0x1A, l.major_version);
    set_u16(p + 0x1C, 0xFFFE);
    set_u16(p + 0x1E, l.major_version == 4 ? 12 : 9);
    set_u16(p + 0x20, 6);
    set_u32(p + 0x28, l.major_version == 4 ? l.directory_sectors : 0);
    set_u32(p + 0x2C, l.fat_sectors);
    set_u32(p + 0x30, l.first_directory);
    set_u32(p + 0x38, uint32_t(kMiniStreamCutoff));
    set_u32(p + 0x3C, l.first_mini_fat);
    set_u32(p + 0x40, l.mini_fat_sectors);
    set_u32(p + 0x44, l.difat_sectors ? l.first_fat + l.fat_sectors : kEndOfChain);
    set_u32(p + 0x48, l.difat_sectors);
    for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) set_u32(p + 0x4C + i * 4, i < l.fat_sectors ? l.first_fat + i : kFreeSector);
    return h;
}

// The FAT sectors followed by the DIFAT sectors.
Bytes allocation_bytes(const Layout& l) {
    const size_t sector = l.sector_size;
    Bytes b(size_t(l.fat_sectors + l.difat_sectors) * sector, 0xFF);
    const uint32_t first_difat = l.first_fat + l.fat_sectors;
    for (uint32_t i = 0; i < l.fat_sectors; ++i) set_u32(b.data() + size_t(l.first_fat + i) * 4, kFatSector);
    for (uint32_t i = 0; i < l.difat_sectors; ++i) set_u32(b.data() + size_t(first_difat + i) * 4, kDifatSector);
    for (const PlacedEntry& p : l.directory)
        if (p.is_stream && p.size > 0 && !p.in_mini_stream) set_chain(b, p.start, sectors_for(p.size, sector));
    if (l.mini_stream_sectors) set_chain(b, l.first_mini_stream, l.mini_stream_sectors);
    if (l.mini_fat_sectors) set_chain(b, l.first_mini_fat, l.mini_fat_sectors);
    set_chain(b, l.first_directory, l.directory_sectors);

    uint8_t* difat = b.data() + size_t(l.fat_sectors) * sector;
    const size_t per_sector = sector / 4 - 1;
    for (uint32_t fat = kHeaderDifatEntries; fat < l.fat_sectors; ++fat) {
        const size_t k = fat - kHeaderDifatEntries;
        set_u32(difat + (k / per_sector) * sector + (k % per_sector) * 4, l.first_fat + fat);
    }
    for (uint32_t i = 0; i < l.difat_sectors; ++i)
        set_u32(difat + size_t(i) * sector + per_sector * 4, i + 1 < l.difat_sectors ? first_difat + i + 1 : kEndOfChain);
    return b;
}

Bytes mini_fat_bytes(const Layout& l) {
    Bytes b(size_t(l.mini_fat_sectors) * l.sector_size, 0xFF);
    for (const PlacedEntry& p : l.directory)
        if (p.is_stream && p.size > 0 && p.in_mini_stream) set_chain(b, p.start, sectors_for(p.size, kMiniSectorSize));
    return b;
}

Bytes directory_bytes(const Layout& l, const CompoundFile& cf) {
    Bytes b(size_t(l.directory_sectors) * l.sector_size, 0);
    for (size_t at = 0; at < b.size(); at += kEntrySize) {
        set_u32(b.data() + at + 0x44, kNoEntry);
        set_u32(b.data() + at + 0x48, kNoEntry);
        set_u32(b.data() + at + 0x4C, kNoEntry);
    }
    for (size_t id = 0; id < l.directory.size(); ++id) {
        const PlacedEntry& p = l.directory[id];
        const Entry& e = cf.entries[p.model];
        uint8_t* d = b.data() + id * kEntrySize;
        for (size_t k = 0; k < e.name.size(); ++k) set_u16(d + k * 2, e.name[k]);
        set_u16(d + 0x40, uint16_t((e.name.size() + 1) * 2));
        d[0x42] = uint8_t(e.type);
        d[0x43] = p.color;
        set_u32(d + 0x44, p.left);
        set_u32(d + 0x48, p.right);
        set_u32(d + 0x4C, p.child);
        std::copy(e.clsid.begin(), e.clsid.end(), d + 0x50);
        set_u32(d + 0x60, e.state_bits);
        set_u32(d + 0x64, uint32_t(e.created));
        set_u32(d + 0x68, uint32_t(e.created >> 32));
        set_u32(d + 0x6C, uint32_t(e.modified));
        set_u32(d + 0x70, uint32_t(e.modified >> 32));
        const bool has_sectors = e.type == EntryType::Root || (e.type == EntryType::Stream && p.size > 0);
        set_u32(d + 0x74, e.type == EntryType::Storage ? 0 : has_sectors ? p.start : kEndOfChain);
        set_u32(d + 0x78, uint32_t(p.size));
        set_u32(d + 0x7C, uint32_t(p.size >> 32));
    }
    return b;
}

void pad(const CompoundFile::Sink& sink, uint64_t n) {
    static const uint8_t zeros[4096] = {};
    for (; n > 0; n -= std::min<uint64_t>(n, sizeof zeros)) sink({zeros, size_t(std::min<uint64_t>(n, sizeof zeros))});
}

void emit_regular_streams(const Layout& l, const CompoundFile::Sink& sink, std::optional<uint32_t> skip = std::nullopt) {
    const size_t sector = l.sector_size;
    for (size_t id = 0; id < l.directory.size(); ++id) {
        const PlacedEntry& p = l.directory[id];
        if (!p.is_stream || p.size == 0 || p.in_mini_stream || skip == id) continue;
        sink(p.data);
        pad(sink, uint64_t(sectors_for(p.size, sector)) * sector - p.data.size());
    }
}

// Everything after the regular streams: the mini stream, the mini FAT, the directory.
void emit_tail(const Layout& l, const CompoundFile& cf, const CompoundFile::Sink& sink) {
    const size_t sector = l.sector_size;
    for (const PlacedEntry& p : l.directory) {
        if (!p.is_stream || p.size == 0 || !p.in_mini_stream) continue;
        sink(p.data);
        pad(sink, uint64_t(sectors_for(p.size, kMiniSectorSize)) * kMiniSectorSize - p.data.size());
    }
    pad(sink, uint64_t(l.mini_stream_sectors) * sector - uint64_t(l.mini_sectors) * kMiniSectorSize);
    sink(mini_fat_bytes(l));
    sink(directory_bytes(l, cf));
}

void emit(const Layout& l, const CompoundFile& cf, const CompoundFile::Sink& sink) {
    sink(header_bytes(l));
    sink(allocation_bytes(l));
    emit_regular_streams(l, sink);
    emit_tail(l, cf, sink);
}

} // namespace

void CompoundFile::write(const Sink& sink) const {
    try {
        emit(plan(*this, std::nullopt), *this, sink);
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::OutOfMemory, "内存不足，无法写出复合文档");
    }
}

void CompoundFile::write_streamed(StreamOut::Target& file, size_t entry, const std::function<void(StreamOut&)>& produce,
                                  size_t piece) const {
    try {
        // A model that cannot be written is refused before any byte; this also tells where a
        // stream of one byte would go.
        const Layout check = plan(*this, std::nullopt, Streamed{entry, 1});
        const size_t sector = check.sector_size;
        // A stream too short for regular sectors belongs in the mini stream (unless it is lengthened
        // to the cutoff, as the workbook's is): its first bytes wait until it proves long enough.
        struct AfterHeader final : StreamOut::Target {
            AfterHeader(StreamOut::Target& f, size_t s) : file(f), header(s) {}
            void append(std::span<const uint8_t> bytes) override {
                if (!started && early.size() + bytes.size() >= kMiniStreamCutoff) start();
                if (started) return file.append(bytes);
                put_bytes(early, bytes);
            }
            void overwrite(uint64_t at, std::span<const uint8_t> bytes) override {
                if (started) return file.overwrite(header + at, bytes);
                std::copy(bytes.begin(), bytes.end(), early.begin() + ptrdiff_t(at));
            }
            void start() {
                file.append(Bytes(header, 0));  // the header, set once the layout is known
                file.append(early);
                early = Bytes();
                started = true;
            }
            StreamOut::Target& file;
            size_t header;
            Bytes early;
            bool started = false;
        } stream_target(file, sector);
        StreamOut out(stream_target, piece);
        produce(out);
        out.finish();

        const Sink sink = [&](std::span<const uint8_t> bytes) { file.append(bytes); };
        if (!stream_target.started) {
            if (out.size() > 0 && !check.directory[*check.streamed_id].in_mini_stream) {
                stream_target.start();
            } else {
                emit(plan(*this, std::pair<size_t, std::span<const uint8_t>>{entry, stream_target.early}), *this, sink);
                return;
            }
        }
        const Layout l = plan(*this, std::nullopt, Streamed{entry, out.size()});
        const PlacedEntry& streamed = l.directory[*l.streamed_id];
        pad(sink, uint64_t(sectors_for(streamed.size, sector)) * sector - out.size());
        emit_regular_streams(l, sink, l.streamed_id);
        emit_tail(l, *this, sink);
        sink(allocation_bytes(l));
        file.overwrite(0, header_bytes(l));
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::OutOfMemory, "内存不足，无法写出复合文档");
    }
}

Bytes CompoundFile::serialize() const {
    try {
        const Layout layout = plan(*this, std::nullopt);
        Bytes out;
        out.reserve(size_t(layout.file_size()));
        emit(layout, *this, [&](std::span<const uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
        return out;
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::OutOfMemory, "内存不足，无法写出复合文档");
    }
}

} // namespace xls::cfb
