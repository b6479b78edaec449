/*
 * Recomputes from a substream's own records what INDEX, DBCELL and DIMENSIONS should say, and
 * compares. check_cell_table first maps header offsets to records and rows to their first cell,
 * then walks the records in stream order to gather used rows, columns and DBCELLs, and last
 * follows the stored offsets through those maps. Mismatches are collected as text, so one run can
 * report several. Offsets here count from the substream's start; bof_offset is added where INDEX
 * is compared.
 */
#pragma once
// An independent check of a worksheet substream's cell table, written from the record layouts
// alone: INDEX points at every DBCELL and at DEFCOLWIDTH, each DBCELL points back at its block's
// first ROW and at each row's first cell, DIMENSIONS covers exactly the cells, and cells stand in
// row and column order. Returns the problems found, empty when there are none.

#include "xls/base/byte_writer.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_support {

// `data` points into the bytes given to raw_records, which must outlive the records and not be
// resized.
struct RawRecord {
    uint16_t type;
    size_t offset;  // of the header
    const uint8_t* data;
    uint16_t length;
};

inline std::vector<RawRecord> raw_records(const xls::Bytes& s) {
    std::vector<RawRecord> out;
    for (size_t pos = 0; pos + 4 <= s.size();) {
        uint16_t len = xls::get_u16(&s[pos + 2]);
        // A header promising more bytes than are left ends the list; the records before it are
        // still returned.
        if (pos + 4 + len > s.size()) break;
        out.push_back({xls::get_u16(&s[pos]), pos, &s[pos + 4], len});
        pos += 4 + len;
    }
    return out;
}

// The types whose data begins with a row and a column, two bytes each; 0x00BD (MULRK) and 0x00BE
// (MULBLANK) hold a run of cells.
inline bool is_cell_type(uint16_t t) {
    switch (t) {
    case 0x0006: case 0x00BD: case 0x00BE: case 0x00D6: case 0x00FD: case 0x0201: case 0x0203:
    case 0x0204: case 0x0205: case 0x027E: return true;
    }
    return false;
}

// `bof_offset`: where the substream stands in its stream (INDEX offsets are absolute).
inline std::vector<std::string> check_cell_table(const xls::Bytes& s, uint32_t bof_offset) {
    std::vector<std::string> problems;
    auto recs = raw_records(s);
    std::map<size_t, const RawRecord*> by_offset;
    std::map<uint16_t, size_t> first_cell_of_row;
    for (const auto& r : recs) {
        by_offset[r.offset] = &r;
        if (is_cell_type(r.type)) first_cell_of_row.emplace(xls::get_u16(r.data), r.offset);
    }
    auto at = [&](size_t offset) -> const RawRecord* {
        auto it = by_offset.find(offset);
        return it == by_offset.end() ? nullptr : it->second;
    };
    const RawRecord* index = nullptr;
    const RawRecord* dims = nullptr;
    const RawRecord* defcol = nullptr;
    std::vector<const RawRecord*> dbcells;
    std::set<uint32_t> used_rows;
    std::set<uint32_t> row_records;
    uint32_t col_min = UINT32_MAX, col_max = 0;
    int depth = 0;
    std::pair<uint32_t, uint32_t> last_cell{0, 0};
    bool any_cell = false;
    for (const auto& r : recs) {
        if (r.type == 0x0809) ++depth;
        if (r.type == 0x000A) --depth;
        // Depth 1 is the sheet itself. An embedded chart brings its own BOF and EOF, and its
        // records must not count as the sheet's.
        if (depth != 1) continue;
        if (r.type == 0x020B) index = &r;
        if (r.type == 0x0200) dims = &r;
        if (r.type == 0x0055) defcol = &r;
        if (r.type == 0x00D7) dbcells.push_back(&r);
        if (r.type == 0x0208) {
            row_records.insert(xls::get_u16(r.data));
            // Bit 0x80 marks a row with a format of its own, which counts as used even without
            // cells.
            if (xls::get_u16(r.data + 12) & 0x80) used_rows.insert(xls::get_u16(r.data));
        }
        if (is_cell_type(r.type)) {
            uint32_t row = xls::get_u16(r.data), c0 = xls::get_u16(r.data + 2), c1 = c0;
            if (r.type == 0x00BD || r.type == 0x00BE) c1 = xls::get_u16(r.data + r.length - 2);
            // last_cell holds the end of the previous run, so overlaps and duplicates fail too:
            // after C to E (2 to 4), a cell at D gives 3 <= 4.
            if (any_cell && std::pair{row, c0} <= last_cell) problems.push_back("cells out of order at row " + std::to_string(row));
            last_cell = {row, c1};
            any_cell = true;
            used_rows.insert(row);
            col_min = std::min(col_min, c0);
            col_max = std::max(col_max, c1);
            if (!row_records.count(row)) problems.push_back("cell before its ROW record, row " + std::to_string(row));
        }
    }
    if (dims) {
        uint32_t r0 = xls::get_u32(dims->data), r1 = xls::get_u32(dims->data + 4);
        uint32_t c0 = xls::get_u16(dims->data + 8), c1 = xls::get_u16(dims->data + 10);
        uint32_t want_r0 = used_rows.empty() ? 0 : *used_rows.begin();
        uint32_t want_r1 = used_rows.empty() ? 0 : *used_rows.rbegin() + 1;
        // Ends are one past the last: cells B3 to D5 want 2:5 1:4. Formatted rows without any cell
        // want columns 0:1.
        uint32_t want_c0 = col_min == UINT32_MAX ? 0 : col_min, want_c1 = col_min == UINT32_MAX ? (used_rows.empty() ? 0 : 1) : col_max + 1;
        if (r0 != want_r0 || r1 != want_r1 || c0 != want_c0 || c1 != want_c1)
            problems.push_back("DIMENSIONS " + std::to_string(r0) + ":" + std::to_string(r1) + " " + std::to_string(c0) + ":" +
                               std::to_string(c1));
    }
    if (index) {
        size_t n = (index->length - 16) / 4;
        if (n != dbcells.size()) problems.push_back("INDEX lists " + std::to_string(n) + " DBCELLs, there are " + std::to_string(dbcells.size()));
        for (size_t i = 0; i < n && i < dbcells.size(); ++i)
            if (xls::get_u32(index->data + 16 + 4 * i) != bof_offset + dbcells[i]->offset) problems.push_back("INDEX entry " + std::to_string(i));
        if (defcol && xls::get_u32(index->data + 12) != bof_offset + defcol->offset) problems.push_back("INDEX ibXF");
        // INDEX spans the ROW records present, so an empty row without a format counts here though
        // not in DIMENSIONS.
        uint32_t r0 = row_records.empty() ? 0 : *row_records.begin(), r1 = row_records.empty() ? 0 : *row_records.rbegin() + 1;
        if (xls::get_u32(index->data + 4) != r0 || xls::get_u32(index->data + 8) != r1) problems.push_back("INDEX row range");
    }
    for (const RawRecord* d : dbcells) {
        size_t first_row = d->offset - xls::get_u32(d->data);
        const RawRecord* row = at(first_row);
        if (!row || row->type != 0x0208) {
            problems.push_back("DBCELL at " + std::to_string(d->offset) + " does not point at a ROW");
            continue;
        }
        // The offsets form a chain starting at the second ROW's header, 20 bytes (4 of header, 16
        // of data) after the first. With ROWs at 100 and 120, an offset of 20 leads to the first
        // row's cell at 140; if that is a lone 18-byte NUMBER, the next offset is 18, leading to
        // 158.
        size_t pos = first_row + 20;
        size_t n = (d->length - 4) / 2;
        for (size_t i = 0; i < n; ++i) {
            const RawRecord* rr = at(first_row + 20 * i);
            if (!rr || rr->type != 0x0208) {
                problems.push_back("DBCELL block row " + std::to_string(i) + " is not a ROW");
                break;
            }
            pos += xls::get_u16(d->data + 4 + 2 * i);
            const RawRecord* c = at(pos);
            uint16_t row_number = xls::get_u16(rr->data);
            auto fc = first_cell_of_row.find(row_number);
            // A row without cells in this block has nothing to point at: its offset still moves
            // pos but is not compared.
            bool row_has_cells = fc != first_cell_of_row.end() && fc->second > first_row && fc->second < d->offset;
            if (row_has_cells && (!c || !is_cell_type(c->type) || xls::get_u16(c->data) != row_number))
                problems.push_back("DBCELL offset of row " + std::to_string(row_number));
        }
    }
    return problems;
}

} // namespace test_support
