#pragma once
// The drawing group of the globals (MSODRAWINGGROUP) keeps counts of the shapes every sheet's
// drawing holds; when a sheet's drawing loses shapes, those counts follow.

#include <cstdint>
#include <span>
#include <vector>

namespace xls {

// What one sheet's drawing lost: its drawing id (the FDG's instance) and the shape ids it held
// before and holds after.
struct RemovedShapes {
    uint32_t drawing_id = 0;
    std::vector<uint32_t> ids_before;
    std::vector<uint32_t> ids_after;
    size_t removed() const { return ids_before.size() - ids_after.size(); }
};

// Rewrites in place, in the MSODRAWINGGROUP payload (its CONTINUEs joined), the total of saved
// shapes (FDGG cspSaved) and the last shape id of each cluster owned by such a drawing (IDCL
// cspidCur), which drops when its largest shape went, by as much as that largest id dropped, so
// that a writer counting "next free" and one counting "last used" both stay right. FDGG's spidMax
// stays: an upper bound over every drawing, still one.
void update_drawing_group(std::span<uint8_t> drawing_group, std::span<const RemovedShapes> removed);

// A last-used shape id (FDG spidCur, IDCL cspidCur) as the shapes left in its scope imply it.
uint32_t lowered_last_id(uint32_t last, uint32_t max_before, uint32_t max_after);

}  // namespace xls
