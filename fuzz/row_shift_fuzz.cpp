// Row shift on hostile payloads: the first byte picks the record kind, the rest is its payload.
// Every outcome but a new payload, a drop or an xls::Error is a bug.

#include "xls/biff/formula_tokens.h"
#include "xls/shift/rewriters.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Built once and shared by all inputs. The marks cover the first row, a run of three, a lone row
// and row 65535, so ranges can start, end or lie wholly on marked rows.
const xls::RowMap& deletion() {
    static const xls::RowMap rows = [] {
        std::vector<bool> d(xls::kMaxRows, false);
        d[0] = d[3] = d[4] = d[5] = d[100] = d[65535] = true;
        return xls::RowMap(d);
    }();
    return rows;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The kind byte must exist; with size 0 the payload length below would wrap.
    if (size < 1) return 0;
    const uint8_t kind = data[0];
    std::span<const uint8_t> payload(data + 1, size - 1);
    // The top bit of the kind sets the last argument, leaving the low five bits to choose the
    // case. Even sheet indexes answer true, odd ones false.
    xls::RowShiftContext ctx(deletion(), [](uint16_t ixti) { return ixti % 2 == 0; }, (kind & 0x80) == 0);
    try {
        switch (kind & 0x1F) {
        case 0: {
            size_t half = payload.size() / 2;
            // The form comes from the whole byte, so the upper bits vary it although the low five
            // are zero here: 0 gives form 0, 32 gives 2 and 64 gives 1.
            xls::FormulaSite site{uint32_t(half), uint32_t(half / 2), xls::FormulaForm(kind % 3), std::nullopt};
            xls::shift_formula(payload.first(half), payload.subspan(half), site, ctx);
            break;
        }
        case 1: xls::shift_formula_cell(payload, ctx); break;
        case 2: {
            auto r = xls::shift_shared_formula(payload, ctx);
            // The split needs a full 30-byte head, and the strict comparison leaves at least one
            // byte for the second part.
            if (r.fate == xls::SharedFormulaFate::Unshare && payload.size() > 30)
                xls::unshare_formula_cell(payload.subspan(0, 30), payload.subspan(30));
            break;
        }
        case 3: xls::shift_array_formula(payload, ctx); break;
        case 4: xls::shift_data_table(payload, ctx); break;
        case 5: xls::shift_merged_cells(payload, ctx); break;
        case 6: xls::shift_hyperlink(payload, ctx); break;
        case 7: xls::shift_hyperlink_tooltip(payload, ctx); break;
        case 8: xls::shift_note(payload, ctx); break;
        case 9: {
            // The anchors are rewritten in place, and the fuzzer's input must not be modified,
            // hence the copy.
            std::vector<uint8_t> drawing(payload.begin(), payload.end());
            xls::shift_drawing_anchors(drawing, ctx);
            break;
        }
        case 10:
        case 11: {
            size_t half = payload.size() / 2;
            xls::Bytes head(payload.begin(), payload.begin() + half);
            std::vector<xls::Bytes> rules = {xls::Bytes(payload.begin() + half, payload.end())};
            // Bit 0 tells 10 from 11 whatever the upper bits are.
            if (kind & 1) xls::shift_conditional_formats12(head, rules, ctx);
            else xls::shift_conditional_formats(head, rules, ctx);
            break;
        }
        case 12: xls::shift_data_validation(payload, ctx); break;
        case 13: xls::shift_row_page_breaks(payload, ctx); break;
        case 14: xls::shift_shared_feature(payload, ctx); break;
        case 15: xls::shift_phonetic_ranges(payload, ctx); break;
        case 16: xls::shift_window(payload, ctx); break;
        case 17: xls::shift_pane(payload, kind & 0x40, ctx); break;
        case 18: xls::shift_selection(payload, ctx); break;
        case 19: xls::shift_defined_name(payload, ctx.elsewhere()); break;
        case 20: xls::shift_chart_link(payload, ctx.elsewhere()); break;
        case 21: {
            xls::Bytes cfex(payload.begin(), payload.end());
            // The copy is edited while the untouched payload serves as the other input.
            xls::set_conditional_format_ext_bounds(cfex, payload, kind & 0x40);
            break;
        }
        // Kinds 22 to 31 land here, with the same bytes passed for both spans.
        default: xls::parse_formula_layout(payload, payload, "fuzz"); break;
        }
    } catch (const xls::Error&) {
    }
    return 0;
}
