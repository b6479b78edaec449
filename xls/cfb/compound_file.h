#pragma once
// Compound File Binary container ([MS-CFB]): the file format that holds an .xls workbook's streams.
// Reading accepts versions 3 and 4; writing keeps every storage and stream with its name, CLSID,
// state bits and times.

#include "xls/base/file_head.h"
#include "xls/base/byte_writer.h"
#include "xls/base/stream_out.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xls::cfb {

enum class EntryType : uint8_t { Storage = 1, Stream = 2, Root = 5 };

struct Entry {
    std::u16string name;
    EntryType type = EntryType::Stream;
    std::array<uint8_t, 16> clsid{};
    uint32_t state_bits = 0;
    uint64_t created = 0;   // FILETIME
    uint64_t modified = 0;  // FILETIME
    Bytes data;             // streams only
    std::vector<size_t> children;  // storages and root: indices into CompoundFile::entries, in file order
};

// The order of sibling names in a directory tree: shorter names first, then unit by unit after
// upper-casing. Negative, zero or positive like strcmp.
int compare_names(std::u16string_view a, std::u16string_view b);

// What a compound file's header (its first 512 bytes) says about reading the file it begins, for
// read_file_buffer: nothing more when it is no compound file (those bytes tell what it is
// instead); otherwise at most 2 GB with 512-byte sectors, whose sector numbers reach no further,
// and 4 GB with larger ones.
FileHead file_head(std::span<const uint8_t> head);

class CompoundFile {
public:
    // Throws Error: NotWorkbook when the bytes are not a compound file at all, Damaged when the
    // structures contradict themselves (cycles, sectors past the end, sizes that lie).
    static CompoundFile parse(std::span<const uint8_t> bytes);
    // Where parse_in_place left a stream: at [offset, offset + size) of the file's buffer.
    struct InPlace {
        size_t entry = 0;
        size_t offset = 0;
        size_t size = 0;
    };
    // The same, but the largest stream stays in `file` (which the caller keeps): where it stands
    // when its sectors follow one another, else moved to the front when they stand in ascending
    // order. Its data is then left empty and `in_place` says where; otherwise it is copied as usual.
    static CompoundFile parse_in_place(std::span<uint8_t> file, std::optional<InPlace>& in_place);

    // entries[0] is the root storage.
    std::vector<Entry> entries;
    uint16_t major_version = 3;  // 3: 512-byte sectors, 4: 4096-byte sectors

    // A stream directly under the root, by exact name; nullptr if absent.
    Entry* find_root_stream(std::u16string_view name);
    const Entry* find_root_stream(std::u16string_view name) const;
    // The index of a stream directly under the root with letter case aside, compared as compound
    // files compare names (compare_names), as Excel looks them up: "WORKBOOK" is found for
    // "Workbook". An exact match wins.
    std::optional<size_t> root_stream_index(std::u16string_view name) const;

    // The whole file, in pieces, to a sink: the streams' data as they stand in the model.
    using Sink = std::function<void(std::span<const uint8_t>)>;
    void write(const Sink& sink) const;
    Bytes serialize() const;
    // The whole file to `file`, with the data of stream `entry` written by `produce` straight after
    // the header, its length unknown beforehand: that stream takes the first sectors, the FAT and
    // DIFAT go last and the header is set at the end. The stream lets go of its bytes to the file
    // in pieces of `piece` bytes, so it is never held whole.
    void write_streamed(StreamOut::Target& file, size_t entry, const std::function<void(StreamOut&)>& produce,
                        size_t piece = 1 << 18) const;
};

} // namespace xls::cfb
