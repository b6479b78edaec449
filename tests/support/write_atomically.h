#pragma once
// The atomic save with a body that only appends, as the file tests write: the engine's own saves
// write through a FileWriter (write_file_atomically_with).

#include "xls/base/file_io.h"

#include <filesystem>
#include <functional>
#include <span>

namespace test_support {

using WriteBody = std::function<void(const std::function<void(std::span<const uint8_t>)>& sink)>;

inline void write_file_atomically(const std::filesystem::path& target, const WriteBody& body) {
    xls::write_file_atomically_with(target, [&](xls::FileWriter& file) {
        body([&](std::span<const uint8_t> piece) { file.append(piece); });
    });
}

}  // namespace test_support
