#pragma once
// What a batch of row deletions makes of the records of a worksheet substream outside its cell
// table: merged cells, links, comments, the drawing, conditional formats, validations, page breaks,
// features, the view, and the chart links of embedded charts. The rewriting itself is the rewriters';
// this part finds the records, joins their CONTINUEs, keeps the groups (CONDFMT and its CFs, DVAL
// and its DVs, the drawing split over MSODRAWING records) together and puts the results back.

#include "xls/base/byte_writer.h"
#include "xls/biff/records.h"
#include "xls/shift/rewriters.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace xls {

struct OutsideRecord {
    biff::Record record;
    uint8_t depth = 1;  // 1: the sheet's own; 2 and more: inside an embedded chart
};

class SheetRecordShift {
public:
    // `records` in file order; they must outlive this object. Throws what row_shift throws:
    // Unsupported when a structure cannot follow the deletion, Damaged for a broken record.
    SheetRecordShift(std::span<const OutsideRecord> records, const RowShiftContext& ctx);

    // Appends record `i` as it reads after the deletion (nothing when it goes).
    void write(Bytes& out, size_t i) const;

private:
    enum class Fate : uint8_t { Keep, Replace, Drop };
    // Record i (with the CONTINUEs after it, which go) becomes `payload`, split again as needed.
    void replace(size_t i, Bytes payload);
    void drop(size_t i);
    // A rewriter's answer: the new payload, or nullopt when the record goes.
    void replace_or_drop(size_t i, std::optional<Bytes> payload);
    size_t continues_after(size_t i) const;
    bool owner_dropped(size_t i) const;
    Bytes joined_payload(size_t i) const;

    std::span<const OutsideRecord> records_;
    std::vector<Fate> fate_;
    std::vector<Bytes> replaced_;  // whole records, headers included, for Fate::Replace
};

// The message for Error(Unsupported) when the sheet's own records hold a structure that no row
// deletion can keep right (unshiftable_record); nullopt when there is none.
std::optional<std::string> unshiftable_structure(std::span<const OutsideRecord> records);

} // namespace xls
