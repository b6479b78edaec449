#include "xls/biff/drawing_group.h"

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
    if (d.size() < 8 || get_u16(d.data() + 2) != kDggContainer) return std::nullopt;
    size_t end = 8 + std::min<size_t>(get_u32(d.data() + 4), d.size() - 8);
    for (size_t at = 8; end - at >= 8;) {
        size_t length = get_u32(d.data() + at + 4);
        if (length > end - at - 8) return std::nullopt;
        if (get_u16(d.data() + at + 2) == kFdgg) return std::pair{at + 8, at + 8 + length};
        at += 8 + length;
    }
    return std::nullopt;
}

uint32_t max_in_cluster(const std::vector<uint32_t>& ids, uint32_t cluster) {
    uint32_t best = 0;
    for (uint32_t id : ids)
        if (id / kIdsPerCluster == cluster) best = std::max(best, id % kIdsPerCluster);
    return best;
}

}  // namespace

uint32_t lowered_last_id(uint32_t last, uint32_t max_before, uint32_t max_after) {
    uint32_t drop = max_before - std::min(max_before, max_after);
    return last >= drop ? last - drop : last;
}

void update_drawing_group(std::span<uint8_t> drawing_group, std::span<const RemovedShapes> removed) {
    auto body = fdgg_body(drawing_group);
    if (!body || body->second - body->first < 16) return;  // nothing to keep in step
    uint8_t* fdgg = drawing_group.data() + body->first;
    // FDGG: spidMax, cidcl, cspSaved, cdgSaved, then cidcl - 1 IDCLs (dgid, cspidCur).
    size_t total = 0;
    for (const RemovedShapes& r : removed) total += r.removed();
    uint32_t saved = get_u32(fdgg + 8);
    set_u32(fdgg + 8, uint32_t(saved - std::min<size_t>(saved, total)));
    size_t clusters = std::min<size_t>(get_u32(fdgg + 4) > 0 ? get_u32(fdgg + 4) - 1 : 0, (body->second - body->first - 16) / 8);
    for (size_t k = 0; k < clusters; ++k) {
        uint8_t* idcl = fdgg + 16 + 8 * k;
        uint32_t cluster = uint32_t(k + 1);  // IDCL k holds ids from (k + 1) * 1024
        for (const RemovedShapes& r : removed) {
            if (r.removed() == 0 || get_u32(idcl) != r.drawing_id) continue;
            set_u32(idcl + 4, lowered_last_id(get_u32(idcl + 4), max_in_cluster(r.ids_before, cluster), max_in_cluster(r.ids_after, cluster)));
        }
    }
}

}  // namespace xls
