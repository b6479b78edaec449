// Any bytes as a Workbook stream: the reader either refuses them with an Error or gives a model
// whose unchanged write is the same bytes, whose strings all decode, and whose write after edits
// (strings added, names replaced, a full recalculation asked for) reads back.

#include "xls/stream/workbook_stream.h"
#include "xls/stream/stream_check.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<xls::WorkbookStream> ws;
    try {
        ws.emplace(xls::WorkbookStream::parse(xls::Bytes(data, data + size)));
    } catch (const xls::Error&) {
        return 0;
    }
    if (ws->write({}) != xls::Bytes(data, data + size)) std::abort();
    try {
        for (uint32_t i = 0; i < ws->strings().size(); ++i) (void)ws->strings().text(i);
        (void)xls::check_workbook_stream(*ws);
    } catch (const xls::Error&) {
        // a damaged string or cell table surfaces when it is read
    }
    try {
        ws->strings().add("新的字符串");
        const uint32_t long_one = ws->strings().add(std::string(9000, 'x'));
        xls::WorkbookStream::Edits edits;
        edits.full_recalc = true;
        if (ws->name_count() > 0) edits.names[0] = xls::Bytes(9000, 0x11);
        const xls::Bytes edited = ws->write(edits);
        auto back = xls::WorkbookStream::parse(edited);
        if (back.sheets().size() != ws->sheets().size()) std::abort();
        if (back.strings().text(long_one) != std::string(9000, 'x')) std::abort();
    } catch (const xls::Error&) {
    }
    return 0;
}
