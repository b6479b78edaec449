// Compound file reading and writing of a 16 MB workbook container, against a plain copy of the
// same bytes: the container's own cost is what lies above the copy.

#include "xls/cfb/compound_file.h"
#include "bench/best_of.h"

#include <chrono>
#include <cstdio>
#include <cstring>

using xls::Bytes;
using xls::cfb::CompoundFile;
using xls::cfb::Entry;
using xls::cfb::EntryType;

namespace {

constexpr int kRounds = 20;

// The root goes in first because the loop below adds the streams to `entries[0].children`. The
// version given here picks the sector size in the file format: 512 bytes for 3, 4096 for 4.
CompoundFile sixteen_megabytes(uint16_t major) {
    CompoundFile cf;
    cf.major_version = major;
    Entry root;
    root.name = u"Root Entry";
    root.type = EntryType::Root;
    cf.entries.push_back(root);
    // Both storage paths of the format are exercised: the workbook's 16,777,216 bytes fill
    // ordinary sectors, while the three small streams fall below the 4096-byte cutoff and go to
    // the mini stream.
    const std::pair<const char16_t*, size_t> streams[] = {
        {u"Workbook", 16u << 20}, {u"\x05SummaryInformation", 4000}, {u"\x05DocumentSummaryInformation", 400}, {u"\x01" u"CompObj", 100}};
    for (auto [name, size] : streams) {
        Entry e;
        e.name = name;
        e.data.resize(size);
        for (size_t i = 0; i < size; ++i) e.data[i] = uint8_t(i * 13);
        // Children are indices into `entries`, so the size is taken before the push, when it
        // equals the index the new entry will get: 1 for Workbook, 4 for CompObj.
        cf.entries[0].children.push_back(cf.entries.size());
        cf.entries.push_back(std::move(e));
    }
    return cf;
}

} // namespace

int main() {
    for (uint16_t major : {3, 4}) {
        const CompoundFile model = sixteen_megabytes(major);
        const Bytes file = model.serialize();
        // Volatile, so that each round's result counts as used and the optimizer cannot drop the
        // work being timed.
        volatile size_t sink_total = 0;

        const double copy = best_ms([&] { Bytes c(file.begin(), file.end()); sink_total = sink_total + c.size(); }, kRounds);
        const double parse = best_ms([&] { sink_total = sink_total + CompoundFile::parse(file).entries.size(); }, kRounds);
        const double serialize = best_ms([&] { sink_total = sink_total + model.serialize().size(); }, kRounds);
        const double write = best_ms([&] {
            model.write([&](std::span<const uint8_t> piece) { sink_total = sink_total + piece.size(); });
        }, kRounds);
        std::printf("version %u, %.1f MB: copy %.2f ms | parse %.2f ms | serialize %.2f ms | write to a sink %.2f ms\n",
                    unsigned(major), double(file.size()) / (1 << 20), copy, parse, serialize, write);
    }
}
