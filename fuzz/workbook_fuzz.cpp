// Any bytes as a whole .xls file: Workbook either refuses them with an Error or opens them; every
// worksheet then reads, takes the edits the merge makes (hide a column, write cells, delete rows)
// or refuses them with an Error, and what is saved opens again with the same sheets.

#include "xls/error.h"
#include "xls/workbook.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<xls::Workbook> wb;
    try {
        wb.emplace(xls::Workbook::from_bytes({data, size}, "fuzz.xls"));
    } catch (const xls::Error&) {
        return 0;
    }
    for (size_t i = 0; i < wb->sheets().size(); ++i) {
        try {
            xls::Worksheet* ws = wb->worksheet_at(i);
            if (!ws) continue;
            size_t cells = 0;
            ws->for_each_cell([&](uint32_t, uint32_t, const xls::CellValue&) { ++cells; });
            ws->hide_column(2);
            ws->set_number(10, 7, 1.5);
            ws->set_text(11, 3, "合并");
            if (auto last = ws->last_used_row(); last && *last > 0) ws->delete_row(*last / 2);
        } catch (const xls::Error&) {
        }
    }
    xls::Bytes saved;
    try {
        saved = wb->to_bytes();
    } catch (const xls::Error& e) {
        if (e.kind() != xls::ErrorKind::Unsupported) std::abort();
        return 0;
    }
    try {
        auto back = xls::Workbook::from_bytes(saved, "saved.xls");
        if (back.sheets().size() != wb->sheets().size()) std::abort();
    } catch (const xls::Error&) {
        std::abort();  // what was saved must open
    }
    return 0;
}
