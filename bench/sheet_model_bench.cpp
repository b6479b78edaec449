// The worksheet model on a sheet of 65,000 rows x 14 columns (about 900,000 cells, laid out as
// Excel writes them): parsing it, reading every cell, deleting 30,000 rows at one place and saving,
// and the merge's own pattern (read two rows, write the lower one, delete the upper one).

#include "xls/sheet/sheet_model.h"
#include "bench/best_of.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using xls::Bytes;

namespace {

// A string table that stores nothing, so that the timings hold next to no string work. The indexes
// used by statement_sheet (at most 6) stay below the size reported here.
class Strings : public xls::SharedStrings {
public:
    size_t size() const override { return 1000; }
    std::string text(uint32_t i) const override { return i % 2 ? "开" : "平"; }
    uint32_t add(std::string_view) override { return 1; }
    void count_reference(int) override {}
};

// Appends one BIFF record: type, payload length, payload. The length field has 16 bits, so data
// must stay below 65,536 bytes.
void record(Bytes& out, uint16_t type, const Bytes& data) {
    xls::put_u16(out, type);
    xls::put_u16(out, uint16_t(data.size()));
    xls::put_bytes(out, data);
}

// Per row: A text, B..C RK run (MULRK), D text, E..F numbers, G number, H integer (RK), I..L
// numbers, M blank, N text.
Bytes statement_sheet(uint32_t rows) {
    Bytes s, d;
    record(s, 0x0809, {0x00, 0x06, 0x10, 0x00, 0xBB, 0x0D, 0xCC, 0x07, 0xC1, 0x00, 0x01, 0x00, 0x06, 0x04, 0x00, 0x00});
    // INDEX: 16 fixed bytes and one 4-byte slot per block of 32 rows, left zero. 65,000 rows make
    // 2032 blocks and 8144 bytes, which still fits the 8224-byte limit of a BIFF8 record.
    record(s, 0x020B, Bytes(16 + 4 * ((rows + 31) / 32), 0));
    record(s, 0x0055, {8, 0});
    d.clear();
    // DIMENSIONS: the row and column ends are one past the last used, hence rows and 14 as they
    // are.
    xls::put_u32(d, 0), xls::put_u32(d, rows), xls::put_u16(d, 0), xls::put_u16(d, 14), xls::put_u16(d, 0);
    record(s, 0x0200, d);
    for (uint32_t b = 0; b < rows; b += 32) {
        uint32_t e = std::min(rows, b + 32);
        size_t first_row = s.size();
        // A block's ROW records all come before its first cell; the DBCELL offsets below count on
        // this order.
        for (uint32_t r = b; r < e; ++r) {
            d.clear();
            for (uint16_t v : {uint16_t(r), uint16_t(0), uint16_t(14), uint16_t(255), uint16_t(0), uint16_t(0), uint16_t(0x0100), uint16_t(15)}) xls::put_u16(d, v);
            record(s, 0x0208, d);
        }
        std::vector<size_t> starts;
        for (uint32_t r = b; r < e; ++r) {
            starts.push_back(s.size());
            auto cell = [&](uint16_t c) {
                d.clear();
                xls::put_u16(d, uint16_t(r)), xls::put_u16(d, c), xls::put_u16(d, 15);
            };
            cell(0), xls::put_u32(d, r % 7), record(s, 0x00FD, d);
            // MULRK holds the first column, a format and RK value for each cell, then the last
            // column. In an RK value bit 1 marks an integer kept from bit 2 up, so 2 << 2 | 2
            // stores 2.
            cell(1), xls::put_u16(d, uint32_t(r) << 2 | 2), xls::put_u16(d, 0), xls::put_u16(d, 15), xls::put_u32(d, 2 << 2 | 2), xls::put_u16(d, 2),
                record(s, 0x00BD, d);
            cell(3), xls::put_u32(d, r % 2), record(s, 0x00FD, d);
            for (uint16_t c = 4; c <= 6; ++c) cell(c), xls::put_f64(d, r * 0.5 + c), record(s, 0x0203, d);
            cell(7), xls::put_u32(d, uint32_t(r % 9 + 1) << 2 | 2), record(s, 0x027E, d);
            for (uint16_t c = 8; c <= 11; ++c) cell(c), xls::put_f64(d, r * 0.25 + c), record(s, 0x0203, d);
            cell(12), record(s, 0x0201, d);
            cell(13), xls::put_u32(d, 3), record(s, 0x00FD, d);
        }
        d.clear();
        // DBCELL: first the distance back to the block's first ROW record, then one offset per
        // row. The first offset counts from the second ROW record, 20 bytes on (4 of header, 16 of
        // data), the others from the previous row's first cell. In a full block the cells begin 32
        // * 20 = 640 bytes in, so the first offset is 620.
        xls::put_u32(d, uint32_t(s.size() - first_row));
        size_t from = first_row + 20;
        for (size_t st : starts) xls::put_u16(d, uint16_t(st - from)), from = st;
        record(s, 0x00D7, d);
    }
    record(s, 0x023E, {0xB6, 0x06, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    record(s, 0x000A, {});
    return s;
}

} // namespace

int main() {
    const Bytes sheet = statement_sheet(65000);
    Strings strings;
    std::printf("sheet substream: %.1f MB, 65000 rows x 14 columns\n", sheet.size() / 1e6);

    // The model is created and destroyed inside the lambda, so releasing it is timed as well.
    std::printf("parse:                                %8.2f ms\n",
                best_ms([&] { auto m = xls::SheetModel::parse(sheet, "成交明细", strings); }));

    auto model = xls::SheetModel::parse(sheet, "成交明细", strings);
    double sum = 0;
    // Three rounds of 910,000 reads each; the sum gives the reads a use.
    std::printf("read every cell (cell()):             %8.2f ms\n", best_ms([&] {
                    for (uint32_t r = 0; r < 65000; ++r)
                        for (uint32_t c = 0; c < 14; ++c) sum += model->cell(r, c).number;
                }, 3));

    Bytes out;
    std::printf("write untouched:                      %8.2f ms\n", best_ms([&] {
                    out.clear();
                    model->write(out, {4096});
                }));

    std::printf("parse, delete 30000 rows at 10, write: %8.2f ms\n", best_ms([&] {
                    // Deleting changes the model, so each round needs a freshly parsed one and the
                    // parse is part of the time. Every deletion moves the next row up to index 10,
                    // and 35,000 rows are left to write.
                    auto m = xls::SheetModel::parse(sheet, "成交明细", strings);
                    for (int i = 0; i < 30000; ++i) m->delete_row(10);
                    out.clear();
                    m->write(out, {4096});
                }));

    std::printf("merge pattern over 30000 pairs, write: %8.2f ms\n", best_ms([&] {
                    auto m = xls::SheetModel::parse(sheet, "成交明细", strings);
                    uint32_t row = 10;
                    for (int i = 0; i < 30000; ++i) {
                        // Column 6 holds r * 0.5 + 6 and is never negative, so same is true
                        // throughout and i % 3 alone picks the branch: 20,000 merges and 10,000
                        // steps down.
                        bool same = m->cell(row, 6).number >= 0 && m->cell(row + 1, 6).number >= 0;
                        if (same && i % 3 != 2) {
                            m->set_number(row + 1, 7, m->cell(row, 7).number + m->cell(row + 1, 7).number);
                            m->set_number(row + 1, 10, m->cell(row, 10).number + m->cell(row + 1, 10).number);
                            m->set_number(row + 1, 11, m->cell(row, 11).number + m->cell(row + 1, 11).number);
                            // The deletion moves the merged row up to row, so the cursor stays and
                            // the next pass adds to the same sum. In column 7, rows 10 and 11 hold
                            // 2 and 3 and give 5; the next pass adds the 4 of the old row 12 to
                            // make 9; the third moves on.
                            m->delete_row(row);
                        } else {
                            ++row;
                        }
                    }
                    out.clear();
                    m->write(out, {4096});
                }));
    return sum == 0.5 ? 1 : 0;
}
