#pragma once
// A comment goes with the cell it is anchored in: when that cell's row is deleted, its NOTE, its
// OBJ, its TXO (with the CONTINUEs holding the text) and its shape in the sheet's drawing (the
// OfficeArtSpContainer that the OBJ follows) go, as Excel does. The drawing keeps its counts (FDG
// csp and spidCur) and its containers their lengths; the other shapes keep their ids.

#include "xls/base/byte_writer.h"
#include "xls/biff/drawing_group.h"
#include "xls/shift/row_map.h"
#include "xls/shift/sheet_shift.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace xls {

// The records of a sheet that carry its drawing: MSODRAWING and the CONTINUEs that go on with
// the drawing (not those holding a TXO's text or formatting runs). Indices into `records`.
std::vector<size_t> drawing_pieces(std::span<const OutsideRecord> records);

struct NoteRemoval {
    std::vector<size_t> dropped;                      // NOTE, OBJ, TXO and text CONTINUE records
    std::vector<std::pair<size_t, size_t>> cuts;      // [begin, end) of the joined drawing, in order
    std::vector<size_t> shrunk_headers;               // containers around the cuts (record offsets)
    std::optional<size_t> fdg;                        // offset of the FDG record in the drawing
    RemovedShapes shapes;
    bool empty() const { return dropped.empty(); }
};

// Which records and drawing bytes go with the comments of deleted rows. `pieces` as drawing_pieces
// gives them. Throws Error(Unsupported) naming the cell when a comment's object or shape cannot
// be found, or another shape's rule names its shape.
NoteRemoval plan_note_removal(std::span<const OutsideRecord> records, std::span<const size_t> pieces, const RowMap& rows);

// The joined drawing after the removal, cut back into pieces of the sizes given: container lengths
// and the FDG updated, the cut bytes gone; an empty piece is a record that goes.
std::vector<Bytes> cut_drawing(std::span<const uint8_t> drawing, std::span<const size_t> piece_sizes, const NoteRemoval& removal);

}  // namespace xls
