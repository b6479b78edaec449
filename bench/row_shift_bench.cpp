// Rewriting formulas after a row deletion: 65,000 FORMULA records of a trade sheet (a running total
// over the rows above and a 3D reference each), and one shared formula over 65,000 rows, which is
// checked row by row before it may stay shared.

#include "xls/shift/rewriters.h"
#include "bench/best_of.h"

#include <chrono>
#include <cstdio>

using namespace xls;

namespace {

void put_ref16(Bytes& b, uint32_t v) { put_u16(b, uint16_t(v)); }

Bytes formula(uint32_t row) {
    Bytes rgce = {0x25};  // SUM($H$11:H<row>) + Other!A<row>
    put_ref16(rgce, 10);
    put_ref16(rgce, row);
    put_u16(rgce, 7);
    put_u16(rgce, 0xC007);
    rgce.insert(rgce.end(), {0x19, 0x10, 0, 0, 0x3A, 1, 0});
    put_ref16(rgce, row);
    put_u16(rgce, 0xC000);
    rgce.push_back(0x03);
    Bytes f;
    put_u16(f, uint16_t(row));
    put_u16(f, 8);
    put_u16(f, 15);
    f.resize(f.size() + 8);
    put_u16(f, 0);
    put_u32(f, 0);
    put_u16(f, uint16_t(rgce.size()));
    put_bytes(f, rgce);
    return f;
}

} // namespace

int main() {
    std::vector<bool> deleted(kMaxRows, false);
    for (uint32_t r = 11; r < kMaxRows; r += 3) deleted[r] = true;  // a third of the trades merged away
    RowMap rows(deleted);
    RowShiftContext ctx(rows, [](uint16_t ixti) { return ixti == 0; }, true);

    std::vector<Bytes> cells;
    for (uint32_t r = 12; r < 65012; ++r)
        if (!deleted[r]) cells.push_back(formula(r));
    volatile size_t sink = 0;
    double all = best_ms([&] {
        for (const auto& c : cells) sink = sink + shift_formula_cell(c, ctx).size();
    });
    std::printf("%zu FORMULA records: %.1f ms (%.0f ns each)\n", cells.size(), all, all * 1e6 / double(cells.size()));

    Bytes shared;
    put_u16(shared, 100);
    put_u16(shared, 65099);
    shared.insert(shared.end(), {2, 2, 0, 0});
    Bytes rgce = {0x4C, 0x00, 0x00, 0xFF, 0xC0, 0x1E, 1, 0, 0x03};  // (the column to the left)+1
    put_u16(shared, uint16_t(rgce.size()));
    put_bytes(shared, rgce);
    SharedFormulaFate fate{};
    double one = best_ms([&] { fate = shift_shared_formula(shared, ctx).fate; });
    sink = sink + size_t(fate);
    std::printf("shared formula over 65,000 rows: %.1f ms (%s)\n", one, fate == SharedFormulaFate::Kept ? "kept" : "not kept");
    return 0;
}
