#pragma once
// A stream written front to back. Its latest bytes stay in memory, where the writer may still set
// fields in what it has just put; earlier ones go to a target once the writer lets them go, and a
// field among those is set through the target. Without a target everything stays in memory, so
// one writer serves saving to a file and building bytes.

#include "xls/base/byte_writer.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace xls {

class StreamOut {
public:
    struct Target {
        virtual ~Target() = default;
        virtual void append(std::span<const uint8_t> bytes) = 0;
        // `at`: a position in the stream, before what was appended last.
        virtual void overwrite(uint64_t at, std::span<const uint8_t> bytes) = 0;
    };
    // Looks at bytes before they leave memory (walks their records, sets fields): returns the
    // stream position up to which it is done with them. What lies after stays held.
    struct Watcher {
        virtual ~Watcher() = default;
        virtual uint64_t watch(std::span<uint8_t> held, uint64_t held_from) = 0;
    };

    // Everything into `memory`, after what it holds already.
    explicit StreamOut(Bytes& memory) : held_(&memory) {}
    // To `target`, letting go of bytes in pieces of at least `piece` bytes.
    StreamOut(Target& target, size_t piece) : held_(&own_), target_(&target), piece_(piece) { own_.reserve(piece + piece / 8); }
    StreamOut(const StreamOut&) = delete;
    StreamOut& operator=(const StreamOut&) = delete;

    // The bytes still in memory, from held_from() on; append to them freely.
    Bytes& bytes() { return *held_; }
    uint64_t held_from() const { return held_from_; }
    uint64_t size() const { return held_from_ + held_->size(); }

    // Bytes the writer is done with may go to the target, once there are enough of them.
    void let_go() {
        if (target_ && held_->size() >= piece_) release(false);
    }
    // Appends `bytes`. A large piece goes to the target without a copy, after what is held (so the
    // writer must be done with that) when no watcher is set.
    void append(std::span<const uint8_t> bytes);
    void overwrite(uint64_t at, std::span<const uint8_t> bytes);
    void overwrite_u32(uint64_t at, uint32_t v) {
        uint8_t b[4];
        set_u32(b, v);
        overwrite(at, b);
    }
    // Gives everything to the target (the watcher sees it all first).
    void finish() {
        if (target_) release(true);
    }
    // Drops what was appended after `at` (a failed write undone); false when part of it has gone.
    bool truncate(uint64_t at);

    void set_watcher(Watcher* w) { watcher_ = w; }
    // Shows the watcher what is held now, letting nothing go.
    void watch_held() {
        if (watcher_) watcher_->watch(*held_, held_from_);
    }

private:
    void release(bool everything = false);

    Bytes own_;
    Bytes* held_;
    uint64_t held_from_ = 0;
    Target* target_ = nullptr;
    size_t piece_ = 0;
    Watcher* watcher_ = nullptr;
};

// A target that is a byte vector.
class BytesTarget final : public StreamOut::Target {
public:
    explicit BytesTarget(Bytes& bytes) : bytes_(bytes) {}
    void append(std::span<const uint8_t> bytes) override { put_bytes(bytes_, bytes); }
    void overwrite(uint64_t at, std::span<const uint8_t> bytes) override {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin() + ptrdiff_t(at));
    }

private:
    Bytes& bytes_;
};

// A substream a save writes anew, handed down to the stream that places it: it writes itself
// whole, its BOF at stream position `bof` (out.size() when called).
class SubstreamWriter {
public:
    virtual ~SubstreamWriter() = default;
    virtual void write(StreamOut& out, uint32_t bof) const = 0;
};

} // namespace xls
