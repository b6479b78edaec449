// The row shift over every record of the real-world corpus: nothing but xls::Error escapes, nothing
// changes when no row moved, and what comes out of a deletion still parses.

#include "support/test_paths.h"
#include "xls/base/byte_reader.h"
#include "xls/cfb/compound_file.h"
#include "xls/biff/formula_tokens.h"
#include "xls/stream/workbook_stream.h"
#include "support/workbook_stream_of.h"
#include "xls/book/workbook.h"
#include "xls/shift/rewriters.h"
#include "xls/biff/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace xls;

namespace {

namespace rt = xls::biff::rt;

// Reads corpus workbooks into records grouped by substream and runs the row-shift rewriters over
// them twice, first with an identity map and then with one that deletes eight rows. Records that
// stand alone go through shift_record, while conditional formats and drawings, which span several
// records, go through shift_groups. The shared formulas of a substream are collected beforehand,
// because a cell that uses one carries just a pointer to its anchor cell. The later tests work on
// whole workbooks: they open a file, delete a row, save, reopen, and read the moved rows out of
// the raw record bytes. Row numbers in the code are zero-based.
struct Record {
    uint16_t type;
    Bytes data;
};

// The records of each substream with their CONTINUE records joined; substream 0 is the globals.
std::vector<std::vector<Record>> substreams(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<Record>> out;
    try {
        auto cf = cfb::CompoundFile::parse(file);
        const auto* stream = cf.find_root_stream(u"Workbook");
        if (!stream) return out;
        ByteReader r(stream->data, "Workbook");
        int depth = 0;
        while (r.remaining() >= 4) {
            uint16_t type = r.u16();
            uint16_t size = r.u16();
            // A size that runs past the end of the stream stops the reading, and the records
            // gathered so far are kept.
            if (size > r.remaining()) break;
            auto body = r.bytes(size);
            // The short circuit makes depth grow on BOF records alone. A BOF met at depth 0 opens
            // a new substream; a nested one, such as that of a chart embedded in a sheet, stays in
            // the list of its sheet, so index 1 remains the first substream after the globals.
            if (type == rt::Bof && depth++ == 0) out.emplace_back();
            if (out.empty()) break;
            // A CONTINUE has no meaning alone: its bytes belong to the record before it, and a
            // rewriter given just the first piece would see a truncated structure.
            if (type == rt::Continue && !out.back().empty()) {
                out.back().back().data.insert(out.back().back().data.end(), body.begin(), body.end());
            } else {
                out.back().push_back({type, Bytes(body.begin(), body.end())});
            }
            // The clamp keeps a surplus EOF from driving depth negative, which would make the next
            // outermost BOF look nested.
            if (type == rt::Eof && --depth <= 0) depth = 0;
        }
    } catch (const Error&) {
        // A file that fails to parse yields no substreams at all, not a partial list, so the
        // caller passes over it by its size check.
        out.clear();
    }
    return out;
}

using SharedFormulas = std::map<std::pair<uint16_t, uint16_t>, Bytes>;  // SHRFMLA by anchor cell

SharedFormulas shared_formulas(const std::vector<Record>& records) {
    SharedFormulas out;
    // Starts at 1 because an SHRFMLA is recognised by the FORMULA directly before it, whose first
    // two fields, row and column, become the key. An SHRFMLA after some other record is left out.
    for (size_t i = 1; i < records.size(); ++i)
        if (records[i].type == rt::ShrFmla && records[i - 1].type == rt::Formula && records[i - 1].data.size() >= 4)
            out[{get_u16(records[i - 1].data.data()), get_u16(records[i - 1].data.data() + 2)}] = records[i].data;
    return out;
}

// A FORMULA as the sheet model treats it: a cell of a shared formula that cannot stay shared is
// made standalone first.
Bytes shift_cell(const Bytes& formula, const SharedFormulas& shared, const RowShiftContext& ctx) {
    // The tokens begin at byte 22. 0x01 is ptgExp, followed by a two-byte row and a two-byte
    // column of the anchor, so 22 + 1 + 2 + 2 = 27 bytes are needed before offsets 23 and 25 may
    // be read.
    if (formula.size() >= 27 && formula[22] == 0x01) {
        auto it = shared.find({get_u16(&formula[23]), get_u16(&formula[25])});
        // Unsharing comes before the shift, since the cell's own tokens hold no references to
        // move. When the anchor is not in the map, or the formula need not be unshared, the
        // pointer itself is shifted below.
        if (it != shared.end() && shift_shared_formula(it->second, ctx).fate == SharedFormulaFate::Unshare)
            return shift_formula_cell(unshare_formula_cell(formula, it->second), ctx);
    }
    return shift_formula_cell(formula, ctx);
}

// Runs the rewriter of `rec`'s kind; nullopt for a record kind that has none.
std::optional<std::optional<Bytes>> shift_record(const Record& rec, const SharedFormulas& shared, const RowShiftContext& ctx) {
    // The two optional layers say different things: an empty outer value means no rewriter ran,
    // while a filled outer value with an empty inner one means the record disappears with the
    // deleted rows.
    switch (rec.type) {
    case 0x0006: {
        // A record too short to hold a row counts as row 0 here, which leaves the decision about
        // its bytes to shift_cell.
        uint16_t row = rec.data.size() >= 2 ? get_u16(rec.data.data()) : 0;
        if (ctx.on_edited_sheet() && !ctx.rows().row(row)) return std::optional<Bytes>();  // cell goes with its row
        return std::optional<Bytes>(shift_cell(rec.data, shared, ctx));
    }
    case 0x04BC: {
        auto r = shift_shared_formula(rec.data, ctx);
        // Unshare removes the record just as Dropped does: shift_cell has by then given the cells
        // that pointed to it their own copy of the tokens.
        if (r.fate != SharedFormulaFate::Kept) return std::optional<Bytes>();
        return std::optional<Bytes>(r.payload);
    }
    case 0x0221: return shift_array_formula(rec.data, ctx);
    case 0x0236: return shift_data_table(rec.data, ctx);
    case 0x00E5: return shift_merged_cells(rec.data, ctx);
    case 0x01B8: return shift_hyperlink(rec.data, ctx);
    case 0x0800: return shift_hyperlink_tooltip(rec.data, ctx);
    case 0x001C: return std::optional<Bytes>(shift_note(rec.data, ctx));
    case 0x01BE: return shift_data_validation(rec.data, ctx);
    case 0x001B: return shift_row_page_breaks(rec.data, ctx);
    case 0x0868: return shift_shared_feature(rec.data, ctx);
    case 0x00EF: return std::optional<Bytes>(shift_phonetic_ranges(rec.data, ctx));
    case 0x023E: return std::optional<Bytes>(shift_window(rec.data, ctx));
    case 0x0041: return std::optional<Bytes>(shift_pane(rec.data, true, ctx));
    case 0x001D: return std::optional<Bytes>(shift_selection(rec.data, ctx));
    // A defined name sits in the globals and not on a sheet, so its formula is shifted with
    // ctx.elsewhere() in place of ctx. Chart links below are treated likewise.
    case 0x0018: return std::optional<Bytes>(shift_defined_name(rec.data, ctx.elsewhere()));
    case 0x1051: return std::optional<Bytes>(shift_chart_link(rec.data, ctx.elsewhere()));
    default: return std::nullopt;
    }
}

// CONDFMT/CONDFMT12 with their rules, and the sheet's drawing, which go as groups.
void shift_groups(const std::vector<Record>& records, const RowShiftContext& ctx, std::vector<std::string>& changed) {
    Bytes drawing;
    for (size_t i = 0; i < records.size(); ++i) {
        uint16_t t = records[i].type;
        // The pieces of a sheet's drawing are scattered between its other records, and a
        // container's length may reach across several of them, so they are joined before any
        // anchor is moved.
        if (t == 0x00EC) drawing.insert(drawing.end(), records[i].data.begin(), records[i].data.end());
        if (t != 0x01B0 && t != 0x0879) continue;
        uint16_t rule_type = t == 0x01B0 ? 0x01B1 : 0x087A;
        Bytes head = records[i].data;
        std::vector<Bytes> rules;
        // Takes the run of rule records straight after the header and stops at the first record of
        // another type. CONDFMT pairs with CF, CONDFMT12 with CF12.
        for (size_t j = i + 1; j < records.size() && records[j].type == rule_type; ++j) rules.push_back(records[j].data);
        // The shift edits head and rules in place, so the old rules are copied for the comparison;
        // the old header is still in records[i].
        auto before = rules;
        bool kept = t == 0x01B0 ? shift_conditional_formats(head, rules, ctx) : shift_conditional_formats12(head, rules, ctx);
        if (!kept || head != records[i].data || rules != before) changed.push_back("CONDFMT");
    }
    Bytes original = drawing;
    shift_drawing_anchors(drawing, ctx);
    if (drawing != original) changed.push_back("MSODRAWING");
}

// Four digits with leading zeros, one per nibble: 0x04BC gives 0, 4, B, C and so "04BC".
std::string hex(uint16_t v) {
    const char* digits = "0123456789ABCDEF";
    return {digits[v >> 12], digits[(v >> 8) & 15], digits[(v >> 4) & 15], digits[v & 15]};
}

TEST(RowShiftCorpus, EveryRecordSurvivesAndNothingMovesWithoutADeletion) {
    REQUIRE_SHARED_DIR();
    std::vector<bool> deleted(kMaxRows, false);
    // Rows near the top are chosen because small sheets have data there. The set mixes two
    // adjacent rows, a run of five and a single row, and row 0 stays.
    for (uint32_t r : {1u, 2u, 10u, 11u, 12u, 13u, 14u, 40u}) deleted[r] = true;
    const RowMap deletion(deleted), identity;
    // Index 0 is taken to name the edited sheet whatever the workbook's EXTERNSHEET says, so the
    // outcome checks robustness here and not whether the references are the right ones.
    auto first_sheet_only = [](uint16_t ixti) { return ixti == 0; };

    size_t files = 0, records_shifted = 0, refused = 0, changed = 0;
    std::map<std::string, size_t> refusals;
    for (const auto& entry : fs::recursive_directory_iterator(test_support::shared_dir() / "corpus")) {
        if (entry.path().extension() != ".xls") continue;
        auto subs = substreams(entry.path());
        // Fewer than two substreams means an unreadable file or one with no sheet, and it does not
        // count towards the minimum below.
        if (subs.size() < 2) continue;
        ++files;
        for (size_t s = 0; s < subs.size(); ++s) {
            const SharedFormulas shared = shared_formulas(subs[s]);
            for (const RowMap* rows : {&identity, &deletion}) {
                // Substream 1 plays the edited sheet. The others, globals included, run with the
                // flag off, so their own rows stay and just what refers to the edited sheet may
                // move.
                RowShiftContext ctx(*rows, first_sheet_only, s == 1);
                std::vector<std::string> groups_changed;
                try {
                    shift_groups(subs[s], ctx, groups_changed);
                } catch (const Error& e) {
                    // An error ends the groups of this substream for this map, and it is
                    // acceptable only when rows were deleted.
                    EXPECT_TRUE(rows != &identity) << entry.path() << ": " << e.what();
                    EXPECT_NE(e.kind(), ErrorKind::Io) << entry.path();
                    ++refused;
                }
                if (rows == &identity) EXPECT_TRUE(groups_changed.empty()) << entry.path();
                else changed += groups_changed.size();
                for (const Record& rec : subs[s]) {
                    std::optional<std::optional<Bytes>> out;
                    try {
                        // Checked before rewriting, and just where it matters: on the edited sheet
                        // with a real deletion. These go into the tally by record type but not
                        // into refused, so the printed breakdown need not add up to that total.
                        if (auto why = unshiftable_record(rec.type); why && ctx.on_edited_sheet() && rows != &identity) {
                            ++refusals["refused: 0x" + hex(rec.type)];
                            continue;
                        }
                        out = shift_record(rec, shared, ctx);
                    } catch (const Error& e) {
                        // A file the engine cannot keep right is refused, never crashed on; with no
                        // deletion nothing is refused but what is damaged.
                        if (rows == &identity) {
                            EXPECT_EQ(e.kind(), ErrorKind::Damaged) << entry.path() << ": " << e.what();
                        }
                        ++refused;
                        ++refusals[std::string(kind_name(e.kind())) + " on record 0x" + hex(rec.type)];
                        continue;
                    }
                    if (!out) continue;
                    ++records_shifted;
                    if (rows == &identity) {
                        // With no deletion a record must come back byte for byte. The one
                        // exception is a FORMULA with an empty result, which is let through.
                        if (rec.type != 0x0006 || *out) {
                            EXPECT_EQ(*out, std::optional<Bytes>(rec.data)) << entry.path() << " record " << rec.type;
                        }
                        continue;
                    }
                    // A record that went away counts as changed too, since an empty optional
                    // differs from one holding bytes.
                    if (*out != std::optional<Bytes>(rec.data)) ++changed;
                    if (rec.type == rt::Formula && *out) {
                        // The token stream still parses; it keeps its size unless the cell was
                        // made standalone (a dropped cache may also shorten the data after it).
                        size_t cce = get_u16((*out)->data() + 20);
                        // Moving a row overwrites numbers inside tokens of fixed size, so the
                        // token length must not change. A ptgExp cell is exempt, because unsharing
                        // puts a full token list in place of its five bytes.
                        if (rec.data[22] != 0x01) {
                            ASSERT_EQ(cce, get_u16(rec.data.data() + 20));
                        }
                        // Offset 22 + cce splits the tokens from the extra data behind them, and
                        // both halves must still agree for the parse to succeed.
                        EXPECT_NO_THROW(parse_formula_layout(std::span(**out).subspan(22, cce), std::span(**out).subspan(22 + cce), "test"))
                            << entry.path();
                    }
                }
            }
        }
    }
    // These two floors keep the test from passing on an empty or mostly unreadable corpus, where
    // the loops would check nothing.
    EXPECT_GT(files, 300u);
    EXPECT_GT(changed, 1000u) << "the deletion should have moved something in the corpus";
    std::string summary;
    for (const auto& [why, n] : refusals) summary += "  " + std::to_string(n) + " x " + why + "\n";
    std::cout << files << " files, " << records_shifted << " records rewritten, " << changed << " changed, " << refused
              << " refused:\n" << summary;
}

} // namespace

namespace {

// The icon set of Excel's NewStyleConditionalFormattings.xls whose threshold is the formula =$T$5,
// in a CF12 that a CFEX extends: the threshold follows its row, or turns #REF! when it goes.
TEST(RowShiftCorpus, ConditionalFormatThresholdsFollowTheirRows) {
    REQUIRE_SHARED_DIR();
    const auto path = test_support::shared_dir() / "corpus" / "poi" / "NewStyleConditionalFormattings.xls";
    auto threshold_ptg = [](const xls::Workbook& book) -> std::optional<std::pair<uint8_t, uint16_t>> {
        const auto stream = test_support::workbook_stream_of(book);
        auto sheet = stream.substream(0);
        xls::biff::RecordCursor cursor(sheet, 0, "test");
        while (!cursor.at_end()) {
            xls::biff::Record r = cursor.next();
            // the last threshold: type 7, cce 7, ptgRef3d (ixti, row, column), then fEqual and 4 unused bytes
            if (r.type != 0x087A || r.data.size() < 15) continue;
            // Read from the end because what comes before varies in length: 1 + 2 + 7 + 1 + 4 = 15
            // bytes. In that tail the ptg is at 3, the ixti at 4 and the row at 6.
            auto tail = r.data.subspan(r.data.size() - 15, 15);
            if (tail[0] == 0x07 && tail[1] == 0x07 && tail[2] == 0x00) return std::pair{tail[3], xls::get_u16(tail.data() + 6)};
        }
        return std::nullopt;
    };
    struct Case { uint32_t row; uint8_t ptg; uint16_t threshold_row; };
    // T5 is row 4. Deleting row 0 moves it to 3; deleting row 4 itself turns ptgRef3d (0x5A) into
    // ptgRefErr3d (0x5C) with the row field left at 4; deleting row 5, below it, changes nothing.
    for (const Case& c : {Case{0, 0x5A, 3}, Case{4, 0x5C, 4}, Case{5, 0x5A, 4}}) {
        // Opened afresh for each case so that deletions do not add up.
        xls::Workbook book = xls::Workbook::open(path);
        ASSERT_EQ(threshold_ptg(book), (std::pair<uint8_t, uint16_t>{0x5A, 4}));
        book.find_worksheet("CF")->delete_row(c.row);
        xls::Bytes saved = book.to_bytes();
        // Reading the saved bytes back puts the writer and the parser under test as well, not just
        // the model in memory.
        xls::Workbook again = xls::Workbook::from_bytes(saved, "out.xls");
        EXPECT_EQ(threshold_ptg(again), (std::pair<uint8_t, uint16_t>{c.ptg, c.threshold_row})) << "row " << c.row + 1;
    }
}

} // namespace

namespace {

// The drop-down of 47701.xls takes its items from =$H$10:$H$13 (ftLbsData of its OBJ); the range
// follows the rows, as Excel moves it, and shrinks when it loses one.
TEST(RowShiftCorpus, ListFillRangesFollowTheirRows) {
    REQUIRE_SHARED_DIR();
    const auto path = test_support::shared_dir() / "corpus" / "poi" / "47701.xls";
    auto fill_rows = [](const xls::Workbook& book) -> std::optional<std::pair<uint16_t, uint16_t>> {
        const auto stream = test_support::workbook_stream_of(book);
        auto sheet = stream.substream(0);
        xls::biff::RecordCursor cursor(sheet, 0, "test");
        while (!cursor.at_end()) {
            xls::biff::Record r = cursor.next();
            if (r.type != 0x005D) continue;
            // Walks the sub-records of the OBJ, each a two-byte type and a two-byte size before
            // its data. Type 0 closes the list.
            for (size_t at = 0; at + 4 <= r.data.size();) {
                // From the start of ftLbsData the token lies at 2 + 2 + 2 + 2 + 4 = 12, its first
                // row at 13 and its last at 15, hence the 17 bytes required.
                uint16_t ft = xls::get_u16(r.data.data() + at), cb = xls::get_u16(r.data.data() + at + 2);
                // ftLbsData: cbFContinued, cbFmla, cce, 4 unused bytes, then ptgArea (rows, columns)
                if (ft == 0x0013 && at + 17 <= r.data.size() && r.data[at + 12] == 0x25)
                    return std::pair{xls::get_u16(r.data.data() + at + 13), xls::get_u16(r.data.data() + at + 15)};
                if (ft == 0) break;
                at += 4 + cb;
            }
        }
        return std::nullopt;
    };
    using Rows = std::pair<uint16_t, uint16_t>;
    struct Case { uint32_t row; Rows after; };
    // H10:H13 is rows 9 to 12. Deleting row 0 moves both ends up; deleting row 9 or 11 shortens
    // the range to 9 to 11, its first row number staying since the next row slides into it;
    // deleting row 13 leaves it alone.
    for (const Case& c : {Case{0, {8, 11}}, Case{9, {9, 11}}, Case{11, {9, 11}}, Case{13, {9, 12}}}) {
        xls::Workbook book = xls::Workbook::open(path);
        ASSERT_EQ(fill_rows(book), (Rows{9, 12}));
        book.worksheet_at(0)->delete_row(c.row);
        xls::Bytes saved = book.to_bytes();
        EXPECT_EQ(fill_rows(xls::Workbook::from_bytes(saved, "out.xls")), c.after) << "row " << c.row + 1;
    }
}

} // namespace

namespace {

// The twelve custom views of the first sheet of 49931.xls (rows of the top-left pane, the bottom
// pane's top row): they follow a deleted row as the sheet's own view does.
TEST(RowShiftCorpus, CustomViewsFollowTheirRows) {
    REQUIRE_SHARED_DIR();
    using View = std::tuple<uint16_t, uint16_t, uint16_t>;
    auto views = [](const xls::Workbook& book) {
        std::vector<View> out;
        const auto stream = test_support::workbook_stream_of(book);
        auto sheet = stream.substream(0);
        xls::biff::RecordCursor cursor(sheet, 0, "test");
        while (!cursor.at_end()) {
            xls::biff::Record r = cursor.next();
            // The last field read starts at 62 and takes two bytes, so 64 is the least size that
            // holds the three.
            if (r.type == rt::UserSViewBegin && r.data.size() >= 64)
                out.emplace_back(xls::get_u16(r.data.data() + 36), xls::get_u16(r.data.data() + 38), xls::get_u16(r.data.data() + 62));
        }
        return out;
    };
    // Marks a view without a bottom pane. It is no row number and must come through the deletion
    // unchanged.
    constexpr uint16_t none = 0xFFFF;
    xls::Workbook book = xls::Workbook::open(test_support::shared_dir() / "corpus" / "poi" / "49931.xls");
    ASSERT_EQ(views(book), (std::vector<View>{{0, 42, none}, {0, 12, none}, {0, 40, none}, {0, 12, none}, {0, 12, none}, {0, 0, 19},
                                              {0, 2, none}, {0, 8, none}, {0, 0, 78}, {0, 0, 16}, {0, 41, none}, {0, 0, 56}}));
    // Row 2 goes, so 42 becomes 41 and 19 becomes 18, while 0 stays. The view ending at row 2
    // itself keeps 2: it settles on the row that slides into that place, where a range ending
    // there would shrink to 1.
    book.worksheet_at(0)->delete_row(2);
    xls::Bytes saved = book.to_bytes();
    EXPECT_EQ(views(xls::Workbook::from_bytes(saved, "out.xls")),
              (std::vector<View>{{0, 41, none}, {0, 11, none}, {0, 39, none}, {0, 11, none}, {0, 11, none}, {0, 0, 18},
                                 {0, 2, none}, {0, 7, none}, {0, 0, 77}, {0, 0, 15}, {0, 40, none}, {0, 0, 55}}));
}

} // namespace
