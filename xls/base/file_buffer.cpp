#include "xls/base/file_buffer.h"

#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace xls {
namespace {

constexpr size_t kCacheLine = 64;
#ifdef __linux__
// A large file's bytes go into 2 MB pages where the kernel gives them on request: a handful of
// page faults instead of one per 4 KB, which were most of the time of reading it into fresh memory.
constexpr size_t kLargePage = size_t(2) << 20;
#endif

} // namespace

FileBuffer::FileBuffer(size_t size) : size_(size) {
    if (size == 0) return;
    size_t alignment = kCacheLine;
#ifdef __linux__
    if (size >= kLargePage) alignment = kLargePage;
#endif
    data_ = std::unique_ptr<uint8_t, Free>(static_cast<uint8_t*>(::operator new(size, std::align_val_t(alignment))), Free{alignment});
#ifdef __linux__
    // A kernel without them refuses; the pages are then the usual ones.
    if (alignment == kLargePage) (void)::madvise(data_.get(), size / kLargePage * kLargePage, MADV_HUGEPAGE);
#endif
}

void FileBuffer::Free::operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t(alignment)); }

} // namespace xls
