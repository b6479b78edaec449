// Any bytes: the compound file reader either refuses them with an Error or gives a model that the
// writer turns into a file the reader takes back unchanged. Reading them in place gives the same.

#include "xls/cfb/compound_file.h"
#include "xls/base/error.h"

#include <cstddef>
#include <cstdlib>
#include <optional>

// Only the first parse may refuse. Once it accepts the bytes, an Error from the in-place parse,
// the write or the second read escapes uncaught and ends the run as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xls::cfb::CompoundFile first;
    try {
        first = xls::cfb::CompoundFile::parse({data, size});
    } catch (const xls::Error&) {
        return 0;
    }
    {
        // The in-place parse works on this buffer, which has to outlive it: the entry it names
        // keeps its bytes here instead of in its own data.
        xls::Bytes buffer(data, data + size);
        std::optional<xls::cfb::CompoundFile::InPlace> in_place;
        const xls::cfb::CompoundFile kept = xls::cfb::CompoundFile::parse_in_place(buffer, in_place);
        if (kept.entries.size() != first.entries.size()) std::abort();
        for (size_t i = 0; i < kept.entries.size(); ++i) {
            const bool left = in_place && in_place->entry == i;
            // The size is compared with what remains after the offset, so a huge offset plus size
            // cannot wrap round and pass.
            if (left && (in_place->offset > buffer.size() || in_place->size > buffer.size() - in_place->offset)) std::abort();
            const xls::Bytes data_of_kept = left ? xls::Bytes(buffer.begin() + ptrdiff_t(in_place->offset),
                                                              buffer.begin() + ptrdiff_t(in_place->offset + in_place->size))
                                                 : kept.entries[i].data;
            if (data_of_kept != first.entries[i].data) std::abort();
        }
    }
    const xls::Bytes written = first.serialize();
    const xls::cfb::CompoundFile second = xls::cfb::CompoundFile::parse(written);
    if (second.entries.size() != first.entries.size() || second.major_version != first.major_version) std::abort();
    for (size_t i = 0; i < first.entries.size(); ++i) {
        const auto& a = first.entries[i];
        const auto& b = second.entries[i];
        // A Workbook stream under 4096 bytes may come back as exactly 4096, so its data may then
        // differ; a 100-byte one that returns as 100 bytes is still compared in full.
        const bool padded_workbook = b.data.size() == 4096 && a.data.size() < 4096 && xls::cfb::compare_names(a.name, u"Workbook") == 0;
        if (a.name != b.name || a.type != b.type || a.clsid != b.clsid || a.state_bits != b.state_bits ||
            a.created != b.created || a.modified != b.modified || a.children.size() != b.children.size())
            std::abort();
        if (a.data != b.data && !padded_workbook) std::abort();
    }
    if (second.serialize() != written) std::abort();
    return 0;
}
