// The row shift against LibreOffice: the office builds a workbook (formulas, 3D references, shared
// formulas, merged cells, names, a print area, conditional formats, validation lists), saves it as
// .xls and deletes two rows of it; the references and ranges it then shows must be those our
// rewriting gives for the saved file.

#include "support/test_paths.h"
#include "xls/base/byte_reader.h"
#include "xls/cfb/compound_file.h"
#include "xls/base/file_io.h"
#include "xls/biff/formula_tokens.h"
#include "xls/shift/rewriters.h"
#include "xls/biff/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace xls;

namespace {

namespace rt = xls::biff::rt;

// Turns a workbook saved by the office into lines of text describing its formulas, ranges and
// names after two rows are deleted, and compares them with the lines the office gives for the same
// deletion. read_book collects the sheets, the sheet names and the table that 3D references go
// through; the rewriters then shift the records, and small helpers print the result. A line starts
// with a letter for its kind: F for a formula, C for a conditional format, V for a validated cell,
// M for a merged range, N for a name. Rows and columns standing as bare numbers are zero-based,
// while cell names such as A1 count from one.
struct Record {
    uint16_t type;
    Bytes data;
};

// sheets and sheet_names run in parallel, as do xti_sheets and xti_internal, the latter pair
// indexed by the ixti of a 3D reference. sheets leaves out the globals, so sheets[0] is the first
// sheet.
struct Book {
    std::vector<std::string> sheet_names;
    std::vector<std::pair<uint16_t, uint16_t>> xti_sheets;  // first and last sheet of each EXTERNSHEET entry
    std::vector<bool> xti_internal;
    std::vector<Record> globals;
    std::vector<std::vector<Record>> sheets;
};

// Simpler than a general reader: any BOF starts a new substream and CONTINUE records stay
// separate. The input must therefore have no embedded charts and no record long enough to be
// split.
Book read_book(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto cf = cfb::CompoundFile::parse(file);
    const auto* stream = cf.find_root_stream(u"Workbook");
    if (!stream) throw Error(ErrorKind::NotWorkbook, "no Workbook stream");
    ByteReader r(stream->data, "Workbook");
    Book book;
    std::vector<bool> supbook_internal;
    int substream = -1;
    while (r.remaining() >= 4) {
        Record rec;
        rec.type = r.u16();
        auto body = r.bytes(r.u16());
        rec.data.assign(body.begin(), body.end());
        if (rec.type == rt::Bof) {
            ++substream;
            if (substream > 0) book.sheets.emplace_back();
        }
        if (substream == 0) {
            book.globals.push_back(rec);
            ByteReader g(rec.data, "globals");
            if (rec.type == rt::BoundSheet8) {  // BOUNDSHEET8
                // Skips the stream position and the sheet's state and type to reach the name. Bit
                // 0 of the flags means two bytes per character.
                g.skip(6);
                uint8_t cch = g.u8();
                uint8_t flags = g.u8();
                auto chars = g.bytes(size_t(cch) * ((flags & 1) ? 2 : 1));
                book.sheet_names.emplace_back(chars.begin(), chars.end());  // ASCII names here
            } else if (rec.type == rt::SupBook) {  // SUPBOOK
                g.skip(2);
                // After the sheet count, 0x0401 marks the SUPBOOK that stands for this workbook
                // itself. The flags are gathered in file order because EXTERNSHEET entries refer
                // to them by index.
                supbook_internal.push_back(g.u16() == 0x0401);
            } else if (rec.type == rt::ExternSheet) {  // EXTERNSHEET
                uint16_t n = g.u16();
                for (uint16_t i = 0; i < n; ++i) {
                    uint16_t book_index = g.u16(), first = g.u16(), last = g.u16();
                    // An index with no SUPBOOK read before it counts as external, so such an entry
                    // is never taken for the edited sheet.
                    book.xti_internal.push_back(book_index < supbook_internal.size() && supbook_internal[book_index]);
                    book.xti_sheets.emplace_back(first, last);
                }
            }
        } else if (substream > 0) {
            book.sheets.back().push_back(rec);
        }
        if (rec.type == rt::Eof && substream >= 0 && r.remaining() < 4) break;
    }
    return book;
}

std::string cell_text(uint16_t row, uint16_t col_field) {
    // The two top bits of the field say whether row and column are relative, and they are masked
    // off, so $A$1 and A1 give the same text.
    uint32_t col = col_field & 0x3FFF;
    std::string letters;
    // Letters are base 26 without a zero, hence the c - 1 in each step. Column 27 starts with c =
    // 28: 27 % 26 = 1 gives B, then c = 1 gives A in front of it, so "AB".
    for (uint32_t c = col + 1; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), char('A' + (c - 1) % 26));
    return letters + std::to_string(row + 1);
}

// The references of a token stream, in order, as the office's formula text shows them.
std::string references(std::span<const uint8_t> rgce, const Book& book) {
    std::vector<std::string> out;
    // Names just the first sheet of an entry, which suffices for references to a single sheet. An
    // index out of range throws from at().
    auto sheet_of = [&](uint16_t ixti) { return book.sheet_names.at(book.xti_sheets.at(ixti).first) + "!"; };
    for (const auto& t : parse_formula_layout(rgce, {}, "test").tokens) {
        // Steps over the token's id byte to its operands.
        const uint8_t* p = rgce.data() + t.offset + 1;
        // base_id folds the reference, value and array variants of a token into one, so a single
        // case serves the three.
        switch (ptg::base_id(t.id)) {
        case ptg::Ref: out.push_back(cell_text(get_u16(p), get_u16(p + 2))); break;
        case ptg::Area:
            // An area stores both rows before both columns, so the corners are paired from offsets
            // 0 and 4, then 2 and 6. The 3D forms put a two-byte ixti in front, which moves each
            // offset by two.
            out.push_back(cell_text(get_u16(p), get_u16(p + 4)) + ":" + cell_text(get_u16(p + 2), get_u16(p + 6)));
            break;
        case ptg::Ref3d: out.push_back(sheet_of(get_u16(p)) + cell_text(get_u16(p + 2), get_u16(p + 4))); break;
        case ptg::Area3d:
            out.push_back(sheet_of(get_u16(p)) + cell_text(get_u16(p + 2), get_u16(p + 6)) + ":" +
                          cell_text(get_u16(p + 4), get_u16(p + 8)));
            break;
        case ptg::RefErr: case ptg::AreaErr: case ptg::RefErr3d: case ptg::AreaErr3d: out.push_back("#REF!"); break;
        default: break;
        }
    }
    std::string joined;
    for (const auto& s : out) {
        if (!joined.empty()) joined += ";";
        joined += s;
    }
    return joined;
}

// Takes row and column from the record itself, so a caller must have stored the moved row there
// first.
std::string formula_line(const std::string& sheet, const Bytes& formula, const Book& book) {
    size_t cce = get_u16(&formula[20]);
    return "F " + sheet + " " + std::to_string(get_u16(&formula[0])) + " " + std::to_string(get_u16(&formula[2])) + " " +
           references(std::span(formula).subspan(22, cce), book);
}

std::string range_text(const uint8_t* ref8) {
    return cell_text(get_u16(ref8), get_u16(ref8 + 4)) + ":" + cell_text(get_u16(ref8 + 2), get_u16(ref8 + 6));
}

// DV: the list source (formula 1) and the cells it serves.
void validation_lines(const Bytes& dv, const Book& book, std::vector<std::string>& out) {
    ByteReader r(dv, "DV");
    r.skip(4);
    // Four strings come first, the titles and texts of the prompt and the error message. Their
    // lengths vary, so they have to be walked to find the formulas.
    for (int i = 0; i < 4; ++i) {
        uint16_t cch = r.u16();
        uint8_t flags = r.u8();
        r.skip(size_t(cch) * ((flags & 1) ? 2 : 1));
    }
    size_t cce1 = r.u16();
    r.skip(2);
    std::string refs = references(r.bytes(cce1), book);
    size_t cce2 = r.u16();
    r.skip(2 + cce2);
    uint16_t count = r.u16();
    for (uint16_t k = 0; k < count; ++k) {
        uint16_t r1 = r.u16(), r2 = r.u16(), c1 = r.u16(), c2 = r.u16();
        // One line per cell makes the comparison independent of how either side cuts the area into
        // ranges. The counters are wider than the 16-bit bounds, so a range ending at 65535 still
        // ends the loop.
        for (uint32_t row = r1; row <= r2; ++row)
            for (uint32_t col = c1; col <= c2; ++col)
                out.push_back("V Data " + std::to_string(row) + " " + std::to_string(col) + " " + refs);
    }
}

bool office_available() {
    // Both modules must import, uno to drive the office and xlrd for reading .xls; a failed import
    // gives a non-zero exit status.
    return fs::exists("/usr/bin/python3") && std::system("/usr/bin/python3 -c 'import uno, xlrd' >/dev/null 2>&1") == 0;
}

TEST(RowShiftAgainstLibreOffice, ReferencesRangesAndNamesFollowAsInTheOffice) {
    REQUIRE_LINUX_PROGRAMS();
    if (!office_available()) {
        if (test_support::running_in_ci()) FAIL() << "LibreOffice with python3-uno is needed";
        GTEST_SKIP() << "no LibreOffice with python3-uno";
    }
    // A random suffix keeps runs going on at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("sm-row-shift-lo-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    std::string script = (test_support::source_dir() / "tests" / "oracle" / "row_shift_lo.py").string();
    // The script has to leave before.xls and after.txt in the directory, the two inputs of
    // everything below.
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + dir.string() + "'").c_str()), 0);

    Book book = read_book(dir / "before.xls");
    ASSERT_EQ(book.sheet_names, (std::vector<std::string>{"Data", "Other"}));
    std::vector<bool> deleted(kMaxRows, false);
    deleted[5] = deleted[6] = true;  // rows 6 and 7
    RowMap rows(deleted);
    auto names_data = [&](uint16_t ixti) {
        // An entry names the edited sheet just when it is internal and covers sheet 0 alone; the
        // same numbers under an external SUPBOOK mean a sheet of another workbook.
        return ixti < book.xti_sheets.size() && book.xti_internal[ixti] && book.xti_sheets[ixti] == std::pair<uint16_t, uint16_t>{0, 0};
    };

    std::vector<std::string> ours;
    size_t shared_seen = 0;
    for (size_t s = 0; s < book.sheets.size(); ++s) {
        const std::string& sheet = book.sheet_names[s];
        RowShiftContext ctx(rows, names_data, s == 0);
        // Shared formulas: each SHRFMLA follows the FORMULA of its anchor cell.
        std::map<std::pair<uint16_t, uint16_t>, Bytes> shared;
        // Collected before any cell is visited, since the cells below look their formula up by
        // anchor row and column.
        for (size_t i = 1; i < book.sheets[s].size(); ++i)
            if (book.sheets[s][i].type == rt::ShrFmla && book.sheets[s][i - 1].type == rt::Formula) {
                const Bytes& anchor = book.sheets[s][i - 1].data;
                shared[{get_u16(&anchor[0]), get_u16(&anchor[2])}] = book.sheets[s][i].data;
            }
        shared_seen += shared.size();
        for (size_t i = 0; i < book.sheets[s].size(); ++i) {
            const Record& rec = book.sheets[s][i];
            if (rec.type == rt::CondFmt) {  // CONDFMT and the CF records after it
                Bytes head = rec.data;
                std::vector<Bytes> rules;
                for (size_t j = i + 1; j < book.sheets[s].size() && book.sheets[s][j].type == rt::Cf; ++j)
                    rules.push_back(book.sheets[s][j].data);
                // Edits head and rules in place, so the range count at byte 12 and the ranges from
                // byte 14 on are those after the deletion. False means nothing is left, and no
                // line is written.
                if (shift_conditional_formats(head, rules, ctx)) {
                    std::string ranges;
                    for (size_t k = 0; k < get_u16(&head[12]); ++k)
                    {
                        if (k) ranges += ",";
                        ranges += range_text(&head[14 + k * 8]);
                    }
                    ours.push_back("C " + sheet + " " + ranges);
                }
            }
            if (rec.type == rt::Dv) {
                if (auto dv = shift_data_validation(rec.data, ctx)) validation_lines(*dv, book, ours);
            }
            if (rec.type == rt::MergeCells) {
                auto merged = shift_merged_cells(rec.data, ctx);
                if (!merged) continue;
                for (size_t k = 0; k < get_u16(merged->data()); ++k) {
                    const uint8_t* m = merged->data() + 2 + k * 8;
                    ours.push_back("M " + sheet + " " + std::to_string(get_u16(m)) + " " + std::to_string(get_u16(m + 2)) + " " +
                                   std::to_string(get_u16(m + 4)) + " " + std::to_string(get_u16(m + 6)));
                }
            }
            if (rec.type != 0x0006) continue;
            uint16_t row = get_u16(&rec.data[0]);
            // Cells change rows on the edited sheet alone; on the other one just their references
            // may change.
            auto new_row = ctx.on_edited_sheet() ? rows.row(row) : std::optional<uint32_t>(row);
            if (!new_row) continue;  // the cell went with its row
            Bytes own = rec.data;
            if (rec.data[22] == 0x01) {  // ptgExp: a cell of a shared formula
                const Bytes& shr = shared.at({get_u16(&rec.data[23]), get_u16(&rec.data[25])});
                auto fate = shift_shared_formula(shr, ctx);
                // A cell that survives still uses the formula, so it cannot have been dropped.
                ASSERT_NE(fate.fate, SharedFormulaFate::Dropped);
                if (fate.fate == SharedFormulaFate::Kept) {
                    // The cell keeps pointing at its (moved) anchor, and reads the moved tokens.
                    Bytes moved = shift_formula_cell(rec.data, ctx);
                    EXPECT_EQ(get_u16(&moved[23]), get_u16(&fate.payload[0]));
                    // The new row goes in before unsharing: relative references in a shared
                    // formula are offsets from the cell, and the payload's tokens already fit the
                    // moved cells.
                    set_u16(moved.data(), uint16_t(*new_row));
                    ours.push_back(formula_line(sheet, unshare_formula_cell(moved, fate.payload), book));
                    continue;
                }
                // The opposite order from the branch above: the tokens are worked out at the old
                // row, from the old shared formula, and then shifted like those of an ordinary
                // cell.
                own = unshare_formula_cell(rec.data, shr);
            }
            Bytes moved = shift_formula_cell(own, ctx);
            set_u16(moved.data(), uint16_t(*new_row));
            ours.push_back(formula_line(sheet, moved, book));
        }
    }
    EXPECT_GT(shared_seen, 0u) << "the office wrote no shared formula: that path went untested";

    for (const Record& rec : book.globals) {
        if (rec.type != 0x0018) continue;
        // A name lives on no sheet, so the edited-sheet flag is false and its references are
        // judged through names_data.
        Bytes name = shift_defined_name(rec.data, RowShiftContext(rows, names_data, false));
        uint8_t cch = name[3];
        size_t cce = get_u16(&name[4]);
        // The characters start at 15, after a 14-byte header and one flags byte. Bit 0x0020 marks
        // a built-in name, stored as a one-byte code in place of text, with 0x06 for the print
        // area.
        std::string text = (get_u16(&name[0]) & 0x0020) && name[15] == 0x06 ? "Print_Area"
                                                                             : std::string(name.begin() + 15, name.begin() + 15 + cch);
        ours.push_back("N " + text + " " + references(std::span(name).subspan(15 + cch, cce), book));
    }

    std::ifstream truth_file(dir / "after.txt");
    // A set, because the two sides list their lines in different orders.
    std::set<std::string> theirs;
    for (std::string line; std::getline(truth_file, line);)
        if (!line.empty()) theirs.insert(line);
    // The office drops a merged range whose top-left cell's row went (H7:I8 here); Excel keeps
    // what is left of it, as we do.
    std::set<std::string> mine(ours.begin(), ours.end());
    // H7:I8 is rows 6 to 7, columns 7 to 8. With rows 5 and 6 gone, row 7 becomes 5, which leaves
    // "5 5 7 8". Expecting the erase to succeed checks that our side did keep this remainder.
    EXPECT_TRUE(mine.erase("M Data 5 5 7 8"));
    EXPECT_EQ(mine, theirs);
    fs::remove_all(dir);
}

} // namespace
