#pragma once
// Records of one sheet's substream replaced by ones of another size as the sheet is copied, with
// what holds a position inside it moved along: INDEX's DBCELL and DEFCOLWIDTH positions, DBCELL's
// distances to its rows and cells. Where the sheet stands (BOUNDSHEET8) is the save's to set.

#include "xls/base/byte_writer.h"

#include <vector>

namespace xls {

struct SheetSplice {
    size_t at = 0;      // from the sheet's BOF, inside its cell table, on a record boundary
    size_t remove = 0;  // bytes of whole records taken out there
    Bytes insert;       // whole records put in their place
};

// The sheet is `held` from `at` to its end, its BOF at stream position `bof` (INDEX's positions
// already count from there). `splices` sorted by `at`, not overlapping. False, with `held`
// unchanged, when a distance in a DBCELL would no longer fit.
bool splice_sheet(Bytes& held, size_t at, uint64_t bof, const std::vector<SheetSplice>& splices);

} // namespace xls
