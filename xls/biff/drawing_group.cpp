/*
 * Finds the FDGG record in the drawing group's bytes and edits its counts in place, so the payload
 * keeps its length. The search returns offsets because it reads const bytes, while the update
 * needs a writable span over them. The saved total is lowered first, then the cluster entries of
 * drawings that lost shapes.
 */
#include "xls/biff/drawing_group.h"

#include "xls/base/byte_reader.h"
#include "xls/base/byte_writer.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace xls {

namespace {

constexpr uint16_t kDggContainer = 0xF000, kFdgg = 0xF006;
constexpr uint32_t kIdsPerCluster = 1024;

// The FDGG record's body in the drawing group: [offset, end).
std::optional<std::pair<size_t, size_t>> fdgg_body(std::span<const uint8_t> d) {
    // Each record's header: ver and instance, type, length.
    const auto container = Fields<8>::of(d);
    if (!container || container->u16<2>() != kDggContainer) return std::nullopt;
    // A container length past the data is cut to what is there; a child record that overruns this
    // end stops the search instead.
    size_t end = 8 + std::min<size_t>(container->u32<4>(), d.size() - 8);
    for (size_t at = 8; const auto h = Fields<8>::at(d.first(end), at);) {
        size_t length = h->u32<4>();
        if (length > end - at - 8) return std::nullopt;
        if (h->u16<2>() == kFdgg) return std::pair{at + 8, at + 8 + length};
        at += 8 + length;
    }
    return std::nullopt;
}

// Largest offset within the cluster, 0 when it holds no ids: 2050 counts as 2 in cluster 2.
uint32_t max_in_cluster(const std::vector<uint32_t>& ids, uint32_t cluster) {
    uint32_t best = 0;
    for (uint32_t id : ids)
        if (id / kIdsPerCluster == cluster) best = std::max(best, id % kIdsPerCluster);
    return best;
}

}  // namespace

// With last 7, max_before 6 and max_after 4, the drop is 2 and the result 5. A larger max_after
// gives no drop.
uint32_t lowered_last_id(uint32_t last, uint32_t max_before, uint32_t max_after) {
    uint32_t drop = max_before - std::min(max_before, max_after);
    return last >= drop ? last - drop : last;
}

void update_drawing_group(std::span<uint8_t> drawing_group, std::span<const RemovedShapes> removed) {
    auto body = fdgg_body(drawing_group);
    const std::span<uint8_t> fdgg = body ? drawing_group.subspan(body->first, body->second - body->first) : std::span<uint8_t>();
    // FDGG: spidMax, cidcl, cspSaved, cdgSaved, then cidcl - 1 IDCLs (dgid, cspidCur).
    auto head = WritableFields<16>::of(fdgg);
    if (!head) return;  // nothing to keep in step
    size_t total = 0;
    for (const RemovedShapes& r : removed) total += r.removed();
    uint32_t saved = head->u32<8>();
    // Capped at the stored count, so the subtraction stops at 0.
    head->set_u32<8>(uint32_t(saved - std::min<size_t>(saved, total)));
    // Bounded by the whole entries present too: cidcl 10 in a 32-byte body gives 2.
    size_t clusters = std::min<size_t>(head->u32<4>() > 0 ? head->u32<4>() - 1 : 0, (fdgg.size() - 16) / 8);
    for (size_t k = 0; k < clusters; ++k) {
        auto idcl = WritableFields<8>::at(fdgg, 16 + 8 * k);
        if (!idcl) break;
        uint32_t cluster = uint32_t(k + 1);  // IDCL k holds ids from (k + 1) * 1024
        for (const RemovedShapes& r : removed) {
            if (r.removed() == 0 || idcl->u32<0>() != r.drawing_id) continue;
            idcl->set_u32<4>(lowered_last_id(idcl->u32<4>(), max_in_cluster(r.ids_before, cluster),
                                             max_in_cluster(r.ids_after, cluster)));
        }
    }
}

}  // namespace xls
