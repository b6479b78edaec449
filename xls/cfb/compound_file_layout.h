#pragma once
// Fixed numbers of the compound file layout, shared by its reader and writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xls::cfb::format {

inline constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Sector numbers above kMaxRegularSector are markers, not places in the file.
inline constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
inline constexpr uint32_t kDifatSector = 0xFFFFFFFC;
inline constexpr uint32_t kFatSector = 0xFFFFFFFD;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFreeSector = 0xFFFFFFFF;
inline constexpr uint32_t kNoEntry = 0xFFFFFFFF;  // directory sibling/child "none"

inline constexpr size_t kHeaderSize = 512;
inline constexpr size_t kHeaderDifatEntries = 109;
inline constexpr size_t kEntrySize = 128;
inline constexpr size_t kMiniSectorSize = 64;
inline constexpr uint64_t kMiniStreamCutoff = 4096;
inline constexpr size_t kMaxNameUnits = 31;  // 32 UTF-16 units with the terminating zero

inline constexpr uint8_t kColorRed = 0;
inline constexpr uint8_t kColorBlack = 1;

inline size_t sector_size_of(uint16_t major_version) { return major_version == 4 ? 4096 : 512; }

// For messages: a directory entry's name as UTF-8.
std::string name_utf8(std::u16string_view name);

} // namespace xls::cfb::format
