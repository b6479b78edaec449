#pragma once
// A whole file's bytes in memory of their own, for the reader that fills every byte. Not zeroed
// first: zeroing a large file's fresh pages costs about as much as reading it. Aligned, because
// the kernel copies into a misaligned buffer at two thirds of the speed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace xls {

class FileBuffer {
public:
    FileBuffer() = default;
    explicit FileBuffer(size_t size);

    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    std::span<uint8_t> bytes() { return {data_.get(), size_}; }
    std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

private:
    struct Free {
        size_t alignment;
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, Free> data_;
    size_t size_ = 0;
};

} // namespace xls
