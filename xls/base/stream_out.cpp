#include "xls/base/stream_out.h"

#include <algorithm>

namespace xls {

void StreamOut::append(std::span<const uint8_t> bytes) {
    if (target_ && !watcher_ && bytes.size() >= piece_) {
        release(true);
        target_->append(bytes);
        held_from_ += bytes.size();
        return;
    }
    put_bytes(*held_, bytes);
}

void StreamOut::overwrite(uint64_t at, std::span<const uint8_t> bytes) {
    // A field that straddles what has gone and what is held is set in two parts.
    if (at < held_from_) {
        const size_t gone = size_t(std::min<uint64_t>(bytes.size(), held_from_ - at));
        target_->overwrite(at, bytes.first(gone));
        bytes = bytes.subspan(gone);
        at += gone;
    }
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), held_->begin() + ptrdiff_t(at - held_from_));
}

bool StreamOut::truncate(uint64_t at) {
    if (at < held_from_) return false;
    held_->resize(size_t(at - held_from_));
    return true;
}

void StreamOut::release(bool everything) {
    uint64_t upto = size();
    if (watcher_) {
        const uint64_t seen = std::clamp(watcher_->watch(*held_, held_from_), held_from_, size());
        if (!everything) upto = seen;
    }
    const size_t n = size_t(upto - held_from_);
    if (n == 0) return;
    target_->append(std::span<const uint8_t>(*held_).first(n));
    held_->erase(held_->begin(), held_->begin() + ptrdiff_t(n));
    held_from_ = upto;
    // A piece held whole (a long string table, a copied sheet) gives its room back.
    if (held_->capacity() > 2 * piece_ && held_->size() < piece_) {
        Bytes smaller;
        smaller.reserve(piece_ + piece_ / 8);
        smaller.assign(held_->begin(), held_->end());
        held_->swap(smaller);
    }
}

} // namespace xls
