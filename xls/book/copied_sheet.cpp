#include "xls/book/copied_sheet.h"

#include "xls/base/byte_writer.h"
#include "xls/biff/formula_record.h"
#include "xls/biff/substream_depth.h"
#include "xls/book/formula_cache_bytes.h"
#include "xls/shift/copied_substream_shift.h"
#include "xls/stream/sheet_splice.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace xls {

namespace {

namespace rt = biff::rt;
namespace bf = biff::formula;

// The sheet stands in `held` from `at` to its end with its BOF at stream position `bof`: its
// FORMULA records given their new caches, STRING records put in, taken out or replaced, and its
// positions following them. Returns how many formulas kept their old cache because the positions
// could not follow.
size_t put_new_caches(Bytes& held, size_t at, uint32_t bof, const FormulaCaches* caches) {
    if (!caches) return 0;
    // The FORMULA records of the sheet's own cell table; of a cell stored twice, the last counts.
    std::map<uint32_t, size_t> formula_at;
    {
        const std::span<const uint8_t> sheet_bytes = std::span<const uint8_t>(held).subspan(at);
        biff::RecordCursor cursor(sheet_bytes, 0, "工作表");
        biff::SubstreamDepth depth;
        while (auto r = cursor.try_next()) {
            const auto f = Fields<bf::kTokensAt>::of(r->data);
            if (depth.of(r->type) == 1 && r->type == rt::Formula && f)
                formula_at[key_of(f->u16<bf::kRowAt>(), f->u16<bf::kColumnAt>())] = r->offset;
            if (depth.closed()) break;
        }
    }
    std::vector<SheetSplice> splices;
    std::vector<std::pair<size_t, std::array<uint8_t, 8>>> old_values;  // of formulas whose STRING moves
    const size_t sheet_size = held.size() - at;
    for (const auto& [key, offset] : formula_at) {
        const std::optional<FormulaCache> cache = caches->at(row_of_key(key), column_of_key(key));
        if (!cache) continue;
        const RunParts p = parts_of(std::span<const uint8_t>(held).subspan(at), offset, sheet_size);
        // The walk above took FORMULA records of 22 bytes and more alone.
        auto formula = biff::FormulaRecordOut::of(std::span<uint8_t>(held).subspan(at + offset));
        const size_t old_size = p.string_end - p.string_at;
        if (cache->string.size() == old_size) {
            WritableBytes(std::span<uint8_t>(held).subspan(at), "工作表").set_bytes(p.string_at, cache->string);
        } else {
            old_values.emplace_back(offset, std::array<uint8_t, 8>{});
            formula->get_bytes<biff::kRecordHeader + bf::kValueAt>(std::span<uint8_t, 8>(old_values.back().second));
            splices.push_back(SheetSplice{p.string_at, old_size, Bytes(cache->string.begin(), cache->string.end())});
        }
        formula->set_bytes<biff::kRecordHeader + bf::kValueAt>(std::span<const uint8_t, 8>(cache->value));
    }
    std::sort(splices.begin(), splices.end(), [](const SheetSplice& a, const SheetSplice& b) { return a.at < b.at; });
    // The FORMULA records stand before their splices, so the values above stay where they are;
    // where the positions cannot follow, those formulas keep their old caches.
    if (splice_sheet(held, at, bof, splices)) return 0;
    for (const auto& [offset, old] : old_values)
        biff::FormulaRecordOut::of(std::span<uint8_t>(held).subspan(at + offset))
            ->set_bytes<biff::kRecordHeader + bf::kValueAt>(std::span<const uint8_t, 8>(old));
    return old_values.size();
}

}  // namespace

std::optional<Bytes> copied_sheet_now(std::span<const uint8_t> substream, uint32_t bof, const std::string& name,
                                      std::span<const RowShiftContext> elsewhere, const FormulaCaches* caches, size_t& kept) {
    kept = 0;
    if (elsewhere.empty() && !caches) return std::nullopt;
    Bytes now(substream.begin(), substream.end());
    for (const RowShiftContext& ctx : elsewhere) shift_references_in_place(now, ctx, name);
    kept = put_new_caches(now, 0, bof, caches);
    if (std::equal(now.begin(), now.end(), substream.begin(), substream.end())) return std::nullopt;
    return now;
}

} // namespace xls
