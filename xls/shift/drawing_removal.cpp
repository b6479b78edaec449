/*
 * Takes the comments of deleted rows out of a sheet's drawing, in two stages: a plan that changes
 * nothing, then the cut itself. The drawing is spread over several records, so drawing_pieces
 * first picks those out, and plan_note_removal joins their bytes and pairs each doomed NOTE with
 * its OBJ by object id and with its shape by position. cut_drawing then applies the plan to the
 * same joined bytes. Offsets in the plan count from the start of the joined drawing before any
 * cut, so the pieces must keep their order and sizes between the two stages.
 */
#include "xls/shift/drawing_removal.h"

#include "xls/biff/records.h"
#include "xls/base/byte_writer.h"
#include "xls/base/error.h"
#include "xls/shift/rewriter_parts.h"

#include <algorithm>
#include <map>
#include <string>

namespace xls {

namespace {

namespace rt = biff::rt;

constexpr uint16_t kDgContainer = 0xF002, kSpgrContainer = 0xF003, kSpContainer = 0xF004, kSolverContainer = 0xF005;
constexpr uint16_t kFdg = 0xF008, kFsp = 0xF00A, kClientData = 0xF011;
constexpr uint16_t kConnectorRule = 0xF012, kArcRule = 0xF014, kCalloutRule = 0xF017;
constexpr uint16_t kFtCmo = 0x15, kObjComment = 0x19;
// Bounds the recursion of collect_shape_ids, whose depth is otherwise set by the nesting found in
// the data.
constexpr int kMaxDepth = 32;

uint16_t type_of(const OutsideRecord& r) { return r.record.type; }
std::span<const uint8_t> payload_of(const OutsideRecord& r) { return r.record.data; }

// Offsets count from the start of the joined drawing, not from the parent, so they can be used
// directly as cuts and header positions. `end` is exclusive.
struct ArtRecord {
    size_t at;     // of the 8-byte header
    size_t end;
    uint16_t type;
    uint16_t instance;
    bool container;
    size_t body() const { return at + 8; }
};

[[noreturn]] void unreadable(size_t at) {
    throw Error(ErrorKind::Unsupported, "工作表的图形数据不完整，删除行后无法删除批注的图形（偏移 " + std::to_string(at) + "）");
}

// The records directly inside [begin, end) of the drawing.
std::vector<ArtRecord> children(std::span<const uint8_t> d, size_t begin, size_t end) {
    std::vector<ArtRecord> out;
    size_t at = begin;
    // A header: ver and instance, type, length.
    while (const auto h = Fields<8>::at(d.first(end), at)) {
        uint16_t vi = h->u16<0>();
        uint32_t length = h->u32<4>();
        // The header was read inside `end`, so the subtraction cannot go below zero, and a huge
        // length is caught without overflowing a sum. Fewer than 8 bytes left over simply end the
        // walk.
        if (length > end - at - 8) unreadable(at);
        // The low four bits are the version, where 0xF marks a container, and the rest is the
        // instance: 0x0012 is version 2, instance 1.
        out.push_back({at, at + 8 + length, h->u16<2>(), uint16_t(vi >> 4), (vi & 0x000F) == 0x000F});
        at += 8 + length;
    }
    return out;
}

const ArtRecord* child(const std::vector<ArtRecord>& list, uint16_t type) {
    for (const ArtRecord& r : list)
        if (r.type == type) return &r;
    return nullptr;
}

// Gathers ids in stream order at any depth, so shapes inside nested groups are counted as well. A
// shape record too short to hold an id adds nothing.
void collect_shape_ids(std::span<const uint8_t> d, const ArtRecord& container, std::vector<uint32_t>& ids, int depth) {
    if (depth > kMaxDepth) unreadable(container.at);
    for (const ArtRecord& r : children(d, container.body(), container.end)) {
        if (r.container) collect_shape_ids(d, r, ids, depth + 1);
        else if (const auto spid = r.type == kFsp ? Fields<4>::at(d.first(r.end), r.body()) : std::nullopt) ids.push_back(spid->u32<0>());
    }
}

// A shape at the top of the sheet's group: its bytes, its id, and where its client data ends,
// which is where its OBJ record stands in the record stream.
struct TopShape {
    size_t begin, end;
    std::optional<uint32_t> id;
    std::optional<size_t> client_data_end;
};

struct DrawingLayout {
    size_t dg_header = 0, group_header = 0;
    std::optional<size_t> fdg;
    uint32_t drawing_id = 0;
    std::vector<TopShape> shapes;
    std::vector<uint32_t> ids;  // of every shape, in groups too
    std::vector<ArtRecord> rules;
};

DrawingLayout layout_of(std::span<const uint8_t> d) {
    DrawingLayout out;
    auto top = children(d, 0, d.size());
    const ArtRecord* dg = child(top, kDgContainer);
    if (!dg) unreadable(0);
    out.dg_header = dg->at;
    auto inside = children(d, dg->body(), dg->end);
    // The FDG counts only if both of its 4-byte fields are there, since cut_drawing rewrites them
    // at fixed offsets.
    if (const ArtRecord* fdg = child(inside, kFdg); fdg && fdg->end - fdg->body() >= 8) {
        out.fdg = fdg->at;
        out.drawing_id = fdg->instance;
    }
    const ArtRecord* group = child(inside, kSpgrContainer);
    if (!group) unreadable(dg->at);
    out.group_header = group->at;
    // Starts at the drawing container rather than the group, so shapes standing outside the group
    // are included in the ids.
    collect_shape_ids(d, *dg, out.ids, 0);
    for (const ArtRecord& r : children(d, group->body(), group->end)) {
        // Only shapes directly in the group can be cut. A comment's shape inside a nested group is
        // not listed, and plan_note_removal then refuses the deletion.
        if (r.type != kSpContainer) continue;
        TopShape s{r.at, r.end, std::nullopt, std::nullopt};
        for (const ArtRecord& c : children(d, r.body(), r.end)) {
            if (const auto spid = c.type == kFsp ? Fields<4>::at(d.first(c.end), c.body()) : std::nullopt) s.id = spid->u32<0>();
            if (c.type == kClientData) s.client_data_end = c.end;
        }
        out.shapes.push_back(s);
    }
    if (const ArtRecord* solver = child(inside, kSolverContainer))
        for (const ArtRecord& r : children(d, solver->body(), solver->end))
            if (r.type == kConnectorRule || r.type == kArcRule || r.type == kCalloutRule) out.rules.push_back(r);
    return out;
}

// Whether a connector, arc or callout rule names shape `id`.
bool rule_names(std::span<const uint8_t> d, const ArtRecord& rule, uint32_t id) {
    // A connector rule holds three shape ids after its own, at body offsets 4, 8 and 12; the other
    // two kinds hold one, at 4.
    size_t ids = rule.type == kConnectorRule ? 3 : 1;  // after the rule's own id
    for (size_t k = 0; k < ids; ++k) {
        const auto named = Fields<4>::at(d.first(rule.end), rule.body() + 4 + 4 * k);
        if (named && named->u32<0>() == id) return true;
    }
    return false;
}

// ftCmo, the first subrecord of an OBJ: ot (object type) and id.
std::optional<std::pair<uint16_t, uint16_t>> object_kind(std::span<const uint8_t> obj) {
    const auto cmo = Fields<8>::of(obj);  // ft, cb, ot, id
    // An OBJ that does not open with a readable ftCmo gives nullopt and is passed over by the
    // caller, so a comment depending on it ends up refused as having no object.
    if (!cmo || cmo->u16<0>() != kFtCmo) return std::nullopt;
    return std::pair{cmo->u16<4>(), cmo->u16<6>()};
}

}  // namespace

std::vector<size_t> drawing_pieces(std::span<const OutsideRecord> records) {
    std::vector<size_t> out;
    uint16_t owner = 0;
    size_t text_chars = 0, run_bytes = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        // Deeper records neither become pieces nor change `owner`, which is the last record at
        // this depth that was not a CONTINUE.
        if (records[i].depth != 1) continue;
        uint16_t type = type_of(records[i]);
        auto payload = payload_of(records[i]);
        if (type != rt::Continue) {
            owner = type;
            if (type == rt::MsoDrawing) out.push_back(i);
            if (type == rt::TxO) {
                const auto txo = Fields<biff::min_length(rt::TxO)>::of(payload);
                // Text length and run bytes tell how many of the following CONTINUEs belong to the
                // TXO. A TXO too short to read counts as having neither.
                text_chars = txo ? txo->u16<10>() : 0;
                run_bytes = txo ? txo->u16<12>() : 0;
            }
            continue;
        }
        if (owner == rt::TxO && text_chars > 0) {
            // Text: a flags byte, then characters of one or two bytes.
            size_t each = !payload.empty() && (payload[0] & 1) ? 2 : 1;
            size_t n = payload.empty() ? 0 : (payload.size() - 1) / each;
            // With 10 characters, a CONTINUE of 7 bytes and flag 0 takes 6, and one of 9 bytes and
            // flag 1 takes the other 4. An empty one still counts as one character so the count
            // goes down, and the min keeps it from wrapping below zero.
            text_chars -= std::min(text_chars, std::max<size_t>(n, 1));
        } else if (owner == rt::TxO && run_bytes > 0) {
            run_bytes -= std::min(run_bytes, std::max<size_t>(payload.size(), 1));
        } else if (owner == rt::MsoDrawing || owner == rt::Obj || owner == rt::TxO) {
            // Reached after a TXO only once its text and runs are used up; from then on a CONTINUE
            // goes on with the drawing.
            out.push_back(i);
        }
    }
    return out;
}

NoteRemoval plan_note_removal(std::span<const OutsideRecord> records, std::span<const size_t> pieces, const RowMap& rows) {
    NoteRemoval plan;
    if (rows.identity()) return plan;
    // Comments of deleted rows, by their object id.
    std::map<uint16_t, std::string> gone;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].depth != 1 || type_of(records[i]) != rt::Note) continue;
        auto p = payload_of(records[i]);
        const auto note = Fields<8>::of(p);  // rw, col, grbit, idObj
        if (!note) damaged("NOTE 记录", records[i].record.offset, "数据被截断");
        uint16_t row = note->u16<0>(), col = note->u16<2>();
        if (rows.row(row)) continue;
        // Doubles as a work list: an entry is erased once its object and shape are found, and
        // whatever is left at the end is refused by its cell name.
        gone[note->u16<6>()] = cell_name(row, col);
        plan.dropped.push_back(i);
    }
    if (gone.empty()) return plan;
    auto refuse = [](const std::string& cell, const std::string& why) -> void {
        throw Error(ErrorKind::Unsupported, "单元格 " + cell + " 的批注随其所在行删除时" + why);
    };

    Bytes drawing;
    std::vector<size_t> position(records.size(), 0);  // drawing bytes before each record
    for (size_t i = 0, p = 0; i < records.size(); ++i) {
        position[i] = drawing.size();
        // `p` moves only on a match, so `pieces` must be in ascending order; the binary search
        // further down relies on this too.
        if (p < pieces.size() && pieces[p] == i) {
            put_bytes(drawing, payload_of(records[i]));
            ++p;
        }
    }
    if (drawing.empty()) refuse(gone.begin()->second, "找不到工作表的图形数据");
    DrawingLayout layout = layout_of(drawing);
    plan.fdg = layout.fdg;
    // Cut shapes are direct children of the group, which lies in the drawing container, so these
    // two are the only containers whose length changes.
    plan.shrunk_headers = {layout.dg_header, layout.group_header};
    plan.shapes.drawing_id = layout.drawing_id;
    plan.shapes.ids_before = layout.ids;
    std::vector<uint32_t> removed_ids;

    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].depth != 1 || type_of(records[i]) != rt::Obj) continue;
        auto kind = object_kind(payload_of(records[i]));
        if (!kind || kind->first != kObjComment) continue;
        auto note = gone.find(kind->second);
        if (note == gone.end()) continue;
        auto shape = std::find_if(layout.shapes.begin(), layout.shapes.end(),
                                  [&](const TopShape& s) { return s.client_data_end == position[i]; });
        if (shape == layout.shapes.end()) refuse(note->second, "找不到它在图形数据中的形状");
        // Two OBJs with no drawing bytes between them have the same position and would claim the
        // same shape.
        if (std::find(plan.cuts.begin(), plan.cuts.end(), std::pair{shape->begin, shape->end}) != plan.cuts.end())
            refuse(note->second, "发现它的形状同时属于另一个对象");
        // Cutting a shape that a rule still names would leave the rule pointing at nothing, so the
        // deletion is refused instead.
        if (shape->id) {
            for (const ArtRecord& rule : layout.rules)
                if (rule_names(drawing, rule, *shape->id)) refuse(note->second, "其他图形的连接规则仍引用它的形状");
            removed_ids.push_back(*shape->id);
        }
        plan.cuts.emplace_back(shape->begin, shape->end);
        // Its OBJ, and the TXO with the text after the shape's text box, stand inside the shape's bytes.
        for (size_t j = i; j < records.size() && position[j] <= shape->end; ++j) {
            // Take a shape at 120 to 198 whose client data ends at 190: its OBJ stands at 190, its
            // TXO and text at 198, and all are dropped. A record at 120 comes before the shape's
            // bytes and stays, and the next shape's OBJ lies beyond 198.
            if (records[j].depth != 1 || position[j] <= shape->begin) continue;
            uint16_t t = type_of(records[j]);
            bool piece = std::binary_search(pieces.begin(), pieces.end(), j);
            // Drawing pieces are not dropped here, as they may also hold bytes of other shapes;
            // cut_drawing shortens them and may leave them empty.
            if (!piece && (t == rt::Obj || t == rt::TxO || t == rt::Continue)) plan.dropped.push_back(j);
        }
        gone.erase(note);
    }
    if (!gone.empty()) refuse(gone.begin()->second, "找不到它的对象记录（OBJ）");

    // cut_drawing walks the cuts in step with the bytes and needs them in ascending order.
    std::sort(plan.cuts.begin(), plan.cuts.end());
    std::sort(plan.dropped.begin(), plan.dropped.end());
    plan.dropped.erase(std::unique(plan.dropped.begin(), plan.dropped.end()), plan.dropped.end());
    for (uint32_t id : layout.ids) {
        auto it = std::find(removed_ids.begin(), removed_ids.end(), id);
        // Takes out one occurrence for each removed shape, so if another shape carries the same
        // id, that id stays in the list.
        if (it != removed_ids.end()) removed_ids.erase(it);
        else plan.shapes.ids_after.push_back(id);
    }
    return plan;
}

// `piece_sizes` are the sizes before the cut and must not add up to more than the drawing. Headers
// and FDG are changed first, while the planned offsets still match the bytes.
std::vector<Bytes> cut_drawing(std::span<const uint8_t> drawing, std::span<const size_t> piece_sizes, const NoteRemoval& removal) {
    Bytes d(drawing.begin(), drawing.end());
    size_t removed = 0;
    for (const auto& [b, e] : removal.cuts) removed += e - b;
    WritableBytes art(d, "图形数据");
    // The length stands 4 bytes into the header. Both containers enclose all cuts, so both shrink
    // by the full total: cuts 120 to 200 and 300 to 360 turn a length of 900 into 760.
    for (size_t h : removal.shrunk_headers) art.set_u32(h + 4, uint32_t(art.u32(h + 4) - removed));
    if (removal.fdg) {
        // FDG: csp (shapes in the drawing, the group's own included), spidCur (last id given).
        const size_t csp = *removal.fdg + 8, last_id = csp + 4;
        const RemovedShapes& s = removal.shapes;
        // The min keeps a stored count smaller than the number of removed shapes from wrapping
        // below zero.
        art.set_u32(csp, uint32_t(art.u32(csp) - std::min<size_t>(art.u32(csp), s.removed())));
        auto max_of = [](const std::vector<uint32_t>& v) { return v.empty() ? 0u : *std::max_element(v.begin(), v.end()); };
        art.set_u32(last_id, lowered_last_id(art.u32(last_id), max_of(s.ids_before), max_of(s.ids_after)));
    }
    std::vector<Bytes> out;
    size_t at = 0, cut = 0;
    for (size_t size : piece_sizes) {
        Bytes piece;
        for (size_t k = at; k < at + size; ++k) {
            while (cut < removal.cuts.size() && removal.cuts[cut].second <= k) ++cut;
            // `cut` is not reset between pieces, so a cut may cross a boundary. With pieces of 150
            // and 100 bytes and a cut of 120 to 200, the first keeps 120 bytes and the second its
            // last 50.
            if (cut < removal.cuts.size() && removal.cuts[cut].first <= k) continue;
            piece.push_back(d[k]);
        }
        at += size;
        out.push_back(std::move(piece));
    }
    return out;
}

}  // namespace xls
