// The sheet model on hostile substreams: the first 8 bytes choose edits, the rest is the substream.
// Parsing may refuse with xls::Error; once parsed, reads never fail, edits and the write fail only
// with xls::Error, and whatever the write gives parses again. Anything else is a bug.

#include "xls/base/error.h"
#include "xls/sheet/sheet_model.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Strings : public xls::SharedStrings {
public:
    size_t size() const override { return texts.size(); }
    std::string text(uint32_t i) const override {
        if (i >= texts.size()) throw xls::Error(xls::ErrorKind::Damaged, "SST index");
        return texts[i];
    }
    uint32_t add(std::string_view s) override {
        texts.emplace_back(s);
        return uint32_t(texts.size() - 1);
    }
    void count_reference(int) override {}
    std::vector<std::string> texts{"a", "开"};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint8_t* edits = data;
    std::span<const uint8_t> substream(data + 8, size - 8);
    Strings strings;
    std::unique_ptr<xls::SheetModel> model;
    try {
        model = xls::SheetModel::parse(substream, "s", strings);
    } catch (const xls::Error&) {
        return 0;
    }
    size_t cells = 0;
    try {
        model->for_each_cell([&](uint32_t, uint32_t, const xls::CellValue&) { ++cells; });
    } catch (const xls::Error& e) {
        if (e.kind() != xls::ErrorKind::Damaged) std::abort();  // a LABELSST past the SST's end
    }
    uint32_t last = model->last_used_row().value_or(0);
    for (int i = 0; i < 8; ++i) {
        uint8_t e = edits[i];
        uint32_t row = (e >> 3) % 4 == 0 ? last : e >> 2, col = e & 0x0F;
        try {
            switch (e & 3) {
            case 0: model->set_number(row, col, e); break;
            case 1: model->set_text(row, col, "开仓"); break;
            case 2: model->hide_column(col); break;
            case 3: model->delete_row(row); break;
            }
            (void)model->cell(row, col);
        } catch (const xls::Error&) {
        }
    }
    xls::Bytes out;
    try {
        model->write(out, xls::SheetWriteContext(1000, [](uint16_t ixti) { return ixti == 0; }));
    } catch (const xls::Error&) {
        return 0;
    }
    try {
        Strings again_strings;
        again_strings.texts = strings.texts;
        auto again = xls::SheetModel::parse(out, "s", again_strings);
        (void)again->last_used_row();
    } catch (const xls::Error&) {
        std::abort();  // what the model writes it must read
    }
    return 0;
}
