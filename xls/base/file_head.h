#pragma once
// What a file's first bytes say about reading the rest, as the format that reads the file judges
// them (the compound file's header, for a workbook): for read_file_buffer.

#include <cstdint>
#include <span>

namespace xls {

// The most any file read here may hold: a workbook's offsets are 32 bits.
inline constexpr uint64_t kMaxFileBytes = uint64_t(4) << 30;

// Read no further (those bytes tell what the file is instead), or read it whole up to `limit` bytes.
struct FileHead {
    bool read_rest = true;
    uint64_t limit = kMaxFileBytes;
};
using HeadCheck = FileHead (*)(std::span<const uint8_t> head);

}  // namespace xls
