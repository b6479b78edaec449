// Any bytes: the compound file reader either refuses them with an Error or gives a model that the
// writer turns into a file the reader takes back unchanged.

#include "xls/cfb/compound_file.h"
#include "xls/base/error.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xls::cfb::CompoundFile first;
    try {
        first = xls::cfb::CompoundFile::parse({data, size});
    } catch (const xls::Error&) {
        return 0;
    }
    const xls::Bytes written = first.serialize();
    const xls::cfb::CompoundFile second = xls::cfb::CompoundFile::parse(written);
    if (second.entries.size() != first.entries.size() || second.major_version != first.major_version) std::abort();
    for (size_t i = 0; i < first.entries.size(); ++i) {
        const auto& a = first.entries[i];
        const auto& b = second.entries[i];
        const bool padded_workbook = b.data.size() == 4096 && a.data.size() < 4096 && xls::cfb::compare_names(a.name, u"Workbook") == 0;
        if (a.name != b.name || a.type != b.type || a.clsid != b.clsid || a.state_bits != b.state_bits ||
            a.created != b.created || a.modified != b.modified || a.children.size() != b.children.size())
            std::abort();
        if (a.data != b.data && !padded_workbook) std::abort();
    }
    if (second.serialize() != written) std::abort();
    return 0;
}
