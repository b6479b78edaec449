#pragma once
// Records of a written Workbook stream replaced by ones of another size, with everything that
// holds a position in the stream moved along: BOUNDSHEET8's substream offsets, INDEX's DBCELL and
// DEFCOLWIDTH offsets, DBCELL's distances to its rows and cells.

#include "xls/base/byte_writer.h"

#include <vector>

namespace xls {

class WorkbookStream;

struct StreamSplice {
    size_t at = 0;      // stream offset, inside a sheet's cell table, on a record boundary
    size_t remove = 0;  // bytes of whole records taken out there
    Bytes insert;       // whole records put in their place
};

// `layout`: `stream` as parsed. `splices` sorted by `at`, not overlapping. False, with `stream`
// unchanged, when a distance in a DBCELL would no longer fit.
bool splice_records(Bytes& stream, const WorkbookStream& layout, const std::vector<StreamSplice>& splices);

} // namespace xls
