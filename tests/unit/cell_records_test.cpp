// What a constant's record gives formulas, that a record cut short gives nothing (its bytes
// are read before any check, from sheets nobody edited), and that the read refuses what the views
// of cell records would read past; writes in place refuse a computed offset past the bytes checked.

#include "xls/base/byte_writer.h"
#include "xls/sheet/cell_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using xls::cells::CellContent;
using Bytes = std::vector<uint8_t>;
namespace rt = xls::biff::rt;

// Row 1, column `col`, XF 15, then the rest.
Bytes cell(uint16_t col, Bytes rest) {
    rest.insert(rest.begin(), {1, 0, uint8_t(col), 0, 15, 0});
    return rest;
}

TEST(CellRecords, ConstantsAsFormulasReadThemAndShortRecordsNone) {
    const Bytes number = cell(2, {0, 0, 0, 0, 0, 0, 0x04, 0x40});                   // 2.5
    const Bytes rk = cell(2, {0x06, 0, 0, 0});                                         // 1 (integer RK)
    const Bytes mulrk = {1, 0, 2, 0, 15, 0, 0x0A, 0, 0, 0, 15, 0, 0x0E, 0, 0, 0, 3, 0};  // C2 = 2, D2 = 3
    const Bytes sst = cell(2, {7, 0, 0, 0});
    const Bytes label = cell(2, {2, 0, 1, 0x2D, 0x4E, 0x87, 0x65});                   // 中文, two bytes each
    const Bytes boolean = cell(2, {1, 0});
    const Bytes error = cell(2, {0x07, 1});

    struct Case {
        const char* what;
        uint16_t type;
        Bytes data;
        uint32_t column;
        std::optional<CellContent::Kind> kind;
        double number = 0;
    };
    const Case cases[] = {
        {"NUMBER", rt::Number, number, 2, CellContent::Kind::Number, 2.5},
        {"RK", rt::Rk, rk, 2, CellContent::Kind::Number, 1},
        {"MULRK first", rt::MulRk, mulrk, 2, CellContent::Kind::Number, 2},
        {"MULRK second", rt::MulRk, mulrk, 3, CellContent::Kind::Number, 3},
        {"LABELSST", rt::LabelSst, sst, 2, CellContent::Kind::SharedString},
        {"LABEL", rt::Label, label, 2, CellContent::Kind::Text},
        {"BOOLERR true", rt::BoolErr, boolean, 2, CellContent::Kind::Bool, 0},
        {"BOOLERR #DIV/0!", rt::BoolErr, error, 2, CellContent::Kind::Error},
        {"a column the record does not hold", rt::Number, number, 3, std::nullopt},
        {"a column before a MULRK", rt::MulRk, mulrk, 1, std::nullopt},
        {"a column past a MULRK", rt::MulRk, mulrk, 4, std::nullopt},
        {"NUMBER cut short", rt::Number, Bytes(number.begin(), number.end() - 1), 2, std::nullopt},
        {"MULRK cut inside its second cell", rt::MulRk, Bytes(mulrk.begin(), mulrk.end() - 3), 3, std::nullopt},
        {"LABEL text past the record", rt::Label, Bytes(label.begin(), label.end() - 1), 2, std::nullopt},
        {"BOOLERR cut short", rt::BoolErr, Bytes(boolean.begin(), boolean.end() - 1), 2, std::nullopt},
        {"no address", rt::Rk, {1, 0, 2}, 2, std::nullopt},
        {"a FORMULA", rt::Formula, cell(2, Bytes(16, 0)), 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<CellContent> got = xls::cells::content_of(c.type, c.data, c.column);
        ASSERT_EQ(got.has_value(), c.kind.has_value());
        if (!got) continue;
        EXPECT_EQ(got->kind, *c.kind);
        if (got->kind == CellContent::Kind::Number) {
            EXPECT_EQ(got->number, c.number);
        }
    }
    EXPECT_EQ(xls::cells::content_of(rt::LabelSst, sst, 2)->index, 7u);
    EXPECT_EQ(xls::cells::content_of(rt::Label, label, 2)->text, "中文");
    EXPECT_EQ(xls::cells::content_of(rt::BoolErr, boolean, 2)->code, 1);
    EXPECT_EQ(xls::cells::content_of(rt::BoolErr, error, 2)->code, 0x07);
}

} // namespace

// The views read a type's fields without a check up to cell_min_length: the read's check must
// refuse every record shorter than that, or a hostile sheet reads past a record.
TEST(CellRecords, TheReadRefusesEveryRecordShorterThanItsViewReads) {
    for (uint16_t type : {rt::Number, rt::Rk, rt::LabelSst, rt::Label, rt::RString, rt::BoolErr, rt::Formula, rt::MulRk,
                          rt::MulBlank, rt::Blank}) {
        const size_t least = xls::cells::cell_min_length(type);
        Bytes data(least, 0);
        data[2] = 2;  // column C; a run of one cell ends there too
        if (type == rt::MulRk || type == rt::MulBlank) data[least - 2] = 2;
        auto record = [&](size_t length) { return xls::biff::Record{0, type, uint16_t(length), {data.data(), length}}; };
        EXPECT_EQ(xls::cells::checked_last_column(record(least)), 2) << std::hex << type;
        EXPECT_THROW(xls::cells::checked_last_column(record(least - 1)), xls::Error) << std::hex << type;
    }
}

TEST(CellRecords, FieldsAreGivenOnlyWhereTheBytesHoldThem) {
    const Bytes bytes = {1, 2, 3, 4, 5};
    EXPECT_EQ(xls::Fields<4>::of(bytes)->u32<0>(), 0x04030201u);
    EXPECT_EQ(xls::Fields<4>::at(bytes, 1)->u16<2>(), 0x0504);
    EXPECT_FALSE(xls::Fields<6>::of(bytes));
    EXPECT_FALSE(xls::Fields<4>::at(bytes, 2));
    EXPECT_EQ(xls::Fields<1>::at(bytes, 4)->u8<0>(), 5);
    EXPECT_FALSE(xls::Fields<1>::at(bytes, 5));
    EXPECT_FALSE(xls::Fields<1>::at(bytes, 6));  // past the end: no span is made there
}

// Offsets computed at run time: a field that ends past the length the view was made with is damage
// and leaves every byte as it was; one that ends at the last byte is written.
TEST(CellRecords, AWriteAtAComputedOffsetPastTheCheckedLengthThrowsAndWritesNothing) {
    struct Case { const char* field; size_t at; bool fits; };
    const Case cases[] = {
        {"u16", 8, true},   {"u16", 9, false},  {"u16", 10, false}, {"u16", SIZE_MAX - 1, false},
        {"u32", 6, true},   {"u32", 7, false},  {"f64", 2, true},   {"f64", 3, false},
        {"bytes", 7, true}, {"bytes", 8, false}, {"bytes", SIZE_MAX, false},
    };
    for (const Case& c : cases) {
        Bytes record(12, 0xAA);
        // A view over the first ten bytes: the two after them stand for the next record.
        xls::WritableBytes view(std::span<uint8_t>(record).first(10), "测试记录");
        const Bytes three = {1, 2, 3};
        auto write = [&] {
            if (std::string_view(c.field) == "u16") view.set_u16(c.at, 0x0102);
            else if (std::string_view(c.field) == "u32") view.set_u32(c.at, 0x01020304);
            else if (std::string_view(c.field) == "f64") view.set_f64(c.at, 1.5);
            else view.set_bytes(c.at, three);
        };
        if (c.fits) {
            write();
            EXPECT_NE(record, Bytes(12, 0xAA)) << c.field << " at " << c.at;
            EXPECT_EQ(record[10], 0xAA) << c.field << " at " << c.at;
            EXPECT_EQ(record[11], 0xAA) << c.field << " at " << c.at;
            continue;
        }
        try {
            write();
            ADD_FAILURE() << c.field << " at " << c.at << " was written";
        } catch (const xls::Error& e) {
            EXPECT_EQ(e.kind(), xls::ErrorKind::Damaged) << c.field << " at " << c.at;
            EXPECT_NE(std::string(e.what()).find("测试记录"), std::string::npos) << e.what();
        }
        EXPECT_EQ(record, Bytes(12, 0xAA)) << c.field << " at " << c.at;
    }
}
