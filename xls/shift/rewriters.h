#pragma once
// Rewrites what records of a workbook say about the rows of one worksheet after a batch of row
// deletions on it (a RowMap), the way Excel moves them: a row below a deleted row moves up, a
// reference to a deleted row becomes #REF!, a range that loses rows shrinks and one that loses all of
// them goes away. This is the one place that rewrites references in formula tokens.
//
// Every function takes a record's payload (the bytes after the 4-byte record header, CONTINUE
// records already joined by the caller) and gives the new payload; "std::nullopt" means the record
// is to be dropped. Nothing here knows the sheet model or the workbook: the caller decides which
// records to hand in, in which substream, and puts the results back in file order.
//
// Errors: a payload that contradicts itself throws Error(Damaged); a structure that cannot be kept
// consistent under the deletion (part of an array formula deleted, a formula that names the edited
// sheet but cannot be parsed, ...) throws Error(Unsupported) with a Chinese message for the user.
// No function writes a formula it has not fully understood.
//
// Which record goes where: the switches in sheet_shift.cpp (the edited sheet and its embedded
// charts) and copied_substream_shift.cpp (every other substream); NAME in the globals is the
// caller's. ROW, cells, DIMENSIONS, INDEX and DBCELL are the sheet model's own.
// Functions given a record that only names the edited sheet's own rows return it unchanged when
// the context is elsewhere.

#include "xls/base/byte_writer.h"
#include "xls/base/error.h"
#include "xls/shift/row_map.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xls {

// Which rows moved, and how formulas of the substream at hand name the edited sheet.
class RowShiftContext {
public:
    // `xti_names_edited_sheet(ixti)`: whether the EXTERNSHEET entry `ixti` names the edited sheet
    // alone (the workbook's own SUPBOOK, itabFirst == itabLast == the sheet's index). 3D references
    // through any other entry, a range over several sheets included, are left alone, as Excel does.
    // `on_edited_sheet`: the records come from the edited sheet's own substream, so references
    // without a sheet (ptgRef, ptgArea, N forms) name it. False for the globals and other sheets.
    RowShiftContext(const RowMap& rows, std::function<bool(uint16_t ixti)> xti_names_edited_sheet,
                    bool on_edited_sheet)
        : rows_(&rows), xti_(std::move(xti_names_edited_sheet)), on_edited_sheet_(on_edited_sheet) {}

    // The same deletion seen from another substream (the globals, another sheet).
    RowShiftContext elsewhere() const { return RowShiftContext(*rows_, xti_, false); }

    const RowMap& rows() const { return *rows_; }
    bool on_edited_sheet() const { return on_edited_sheet_; }
    bool names_edited_sheet(uint16_t ixti) const { return xti_ && xti_(ixti); }

private:
    const RowMap* rows_;
    std::function<bool(uint16_t)> xti_;
    bool on_edited_sheet_;
};

// How a formula stores the rows of its references.
enum class FormulaForm : uint8_t {
    Cell,      // FORMULA, ARRAY, chart links: every row is a coordinate (N forms aside)
    Relative,  // SHRFMLA, CF, DV: relative rows of N and 3D references are offsets from the site
    Name,      // NAME: relative rows are offsets from wherever the name is used, so they stay
};

// The cell a formula is evaluated at, before and after the deletion. Relative (N) references count
// from it, so both its move and its target's move decide the new offset. Off the edited sheet, or
// for formulas without relative references, old_row == new_row.
struct FormulaSite {
    uint32_t old_row = 0;
    uint32_t new_row = 0;
    FormulaForm form = FormulaForm::Cell;
    // Relative form (CF, DV): plain references with a relative row hold coordinates as seen from
    // the top-left cell of the ranges. When that cell's row was deleted, old_row is the first row
    // that survived and origin_row the old top row.
    std::optional<uint32_t> origin_row;
};

// A parsed-formula pair as records hold it: the token stream and the data after it (rgcb).
struct FormulaBytes {
    Bytes rgce;
    Bytes extra;
};

// ---- Formula token streams --------------------------------------------------------------------

// Rewrites one formula. `rgce` never changes size (a reference turned #REF! keeps its size), so the
// caller's cce stays right; `extra` can shrink when a cached rectangle of ptgMemArea goes.
// nullopt: nothing in the formula names a row that moved, keep the bytes as they are.
// Throws Error(Unsupported) when the formula cannot be parsed and rows of the sheet moved.
std::optional<FormulaBytes> shift_formula(std::span<const uint8_t> rgce, std::span<const uint8_t> extra,
                                          FormulaSite site, const RowShiftContext& ctx);
// The same in the tokens' own bytes: `new_extra` gets the data after the tokens only when it
// changed (cached rectangles); false when nothing changed. On a throw the tokens may be half moved.
bool shift_formula_in_place(std::span<uint8_t> rgce, std::span<const uint8_t> extra, FormulaSite site,
                            const RowShiftContext& ctx, std::optional<Bytes>& new_extra);

// ---- Cells and the formulas they share --------------------------------------------------------

// FORMULA: rewrites rgce and rgcb after the fixed part. The row field is left as it is: the caller
// moves the cell (and drops cells of deleted rows before calling). A ptgExp pointing at a shared or
// array formula follows its anchor cell; if that anchor's row is deleted, unshare first (below).
Bytes shift_formula_cell(std::span<const uint8_t> formula, const RowShiftContext& ctx);
// The same on the record's own bytes, which a save copies once.
void shift_formula_cell_in_place(Bytes& formula, const RowShiftContext& ctx);
// The same where the record stands in a save's output; false, the tokens half moved, when it
// would change size (a cached rectangle dropped): then shift a copy.
bool shift_formula_cell_keeping_size(std::span<uint8_t> formula, const RowShiftContext& ctx);


enum class SharedFormulaFate {
    Kept,     // payload holds the moved (possibly shrunk) SHRFMLA
    Dropped,  // every row of its range was deleted: drop it (its cells went with their rows)
    Unshare,  // cannot stay shared: see below
};
struct SharedFormulaShift {
    SharedFormulaFate fate = SharedFormulaFate::Kept;
    Bytes payload;
};

// SHRFMLA: one token stream of N references serves every cell of its range, so it stays shared
// only while the deletion changes every cell's references alike and the anchor cell (the range's
// first row, where the SHRFMLA stands after its FORMULA) survives. Kept: the FORMULA records that
// point at it (ptgExp with the anchor's row and column) stay as they are and shift_formula_cell
// moves their ptgExp to the anchor's new row. Otherwise the fate is Unshare: the caller turns each
// of those FORMULA records into a formula of its own with unshare_formula_cell, shifts that like
// any other FORMULA, and drops the SHRFMLA.
SharedFormulaShift shift_shared_formula(std::span<const uint8_t> shrfmla, const RowShiftContext& ctx);

// A FORMULA whose rgce is ptgExp into `shrfmla`, made standalone: the shared tokens resolved at the
// cell (ptgRefN -> ptgRef, ptgAreaN -> ptgArea, relative flags kept), fShrFmla cleared. Positions
// are those before the deletion; pass the result to shift_formula_cell.
Bytes unshare_formula_cell(std::span<const uint8_t> formula, std::span<const uint8_t> shrfmla);

// ARRAY: range and tokens moved; nullopt when all its rows went. Throws Error(Unsupported) when
// only some of its rows went (Excel refuses to change part of an array).
std::optional<Bytes> shift_array_formula(std::span<const uint8_t> array, const RowShiftContext& ctx);

// TABLE (a what-if data table): like ARRAY; its input cells move too, and a deleted input cell
// throws Error(Unsupported).
std::optional<Bytes> shift_data_table(std::span<const uint8_t> table, const RowShiftContext& ctx);

// ---- Ranges anchored on the sheet -------------------------------------------------------------

// MERGECELLS: each range moved or shrunk; a range left with one cell or none is gone; nullopt when
// the record has no range left.
std::optional<Bytes> shift_merged_cells(std::span<const uint8_t> mergecells, const RowShiftContext& ctx);

// HLINK and the HLINKTOOLTIP after it: their cell range. nullopt when all its rows went.
std::optional<Bytes> shift_hyperlink(std::span<const uint8_t> hlink, const RowShiftContext& ctx);
std::optional<Bytes> shift_hyperlink_tooltip(std::span<const uint8_t> tooltip, const RowShiftContext& ctx);

// NOTE: the comment's cell. nullopt when that cell's row is deleted: the comment goes, and with it
// its OBJ, TXO and drawing shape (drawing_removal.h).
std::optional<Bytes> shift_note(std::span<const uint8_t> note, const RowShiftContext& ctx);

// The sheet's drawing: the MSODRAWING payloads of the substream concatenated in order (the
// OfficeArtDgContainer they split). Rows of every client anchor (pictures, charts, comment boxes,
// controls) are rewritten in place; sizes do not change, so the caller cuts the bytes back at the
// same record boundaries. "Move and size with cells" anchors lose the rows deleted under them (a
// shape whose rows all went keeps zero height); "move, don't size" ones move by the rows deleted
// above them; "don't move or size" ones stay. Throws Error(Unsupported) on a drawing it cannot walk.
void shift_drawing_anchors(std::span<uint8_t> drawing, const RowShiftContext& ctx);

// CONDFMT and the CF records that follow it, as one group: ranges moved and shrunk, the bounding
// range derived again, rule formulas rewritten as seen from the top-left cell of the ranges.
// Returns false when no range is left: drop the CONDFMT and its CFs.
bool shift_conditional_formats(Bytes& condfmt, std::vector<Bytes>& rules, const RowShiftContext& ctx);
// The same for CONDFMT12 and its CF12 records, the thresholds of colour scales, data bars and
// icon sets (CFVO formulas) included.
bool shift_conditional_formats12(Bytes& condfmt12, std::vector<Bytes>& rules12, const RowShiftContext& ctx);
// CFEX names the bounds of the CONDFMT (or CONDFMT12) with its nID: copy them from that record
// once shifted. When that record went, the CFEX goes with it.
// A CFEX of a CF12 rule is followed by that CF12, whose formulas are seen from the top-left cell of
// the ranges of the CONDFMT (or CONDFMT12) the CFEX names: `condfmt` is that record as read.
void shift_extension_rule12(Bytes& cf12, std::span<const uint8_t> condfmt, bool condfmt12, const RowShiftContext& ctx);
void set_conditional_format_ext_bounds(Bytes& cfex, std::span<const uint8_t> shifted_condfmt, bool condfmt12);

// DV: ranges moved and shrunk, formulas rewritten as seen from the top-left cell of the ranges;
// nullopt when no range is left (never off the edited sheet, where only 3D references move). The caller then lowers DVAL's count with set_validation_count.
std::optional<Bytes> shift_data_validation(std::span<const uint8_t> dv, const RowShiftContext& ctx);
void set_validation_count(Bytes& dval, uint32_t count);

// HORIZONTALPAGEBREAKS: a break on a deleted row goes (Excel keeps manual breaks with their row);
// nullopt when none is left.
std::optional<Bytes> shift_row_page_breaks(std::span<const uint8_t> breaks, const RowShiftContext& ctx);

// FEAT (shared features: protected ranges, ignored formula errors, smart tags): ranges moved and
// shrunk; nullopt when none is left. A FEAT of a table (list object) throws Error(Unsupported).
std::optional<Bytes> shift_shared_feature(std::span<const uint8_t> feat, const RowShiftContext& ctx);

// PHONETICINFO: the ranges whose phonetic guides show; the record stays when none is left.
Bytes shift_phonetic_ranges(std::span<const uint8_t> phonetic, const RowShiftContext& ctx);

// OBJ: the formulas of form controls (the linked cell of a check box, option button, scroll bar,
// spinner, list or drop-down, the fill range of a list) and of linked pictures, seen as cell
// coordinates; a linked cell whose row went becomes #REF!, as in Excel. Sizes do not change.
Bytes shift_control_links(std::span<const uint8_t> obj, const RowShiftContext& ctx);

// ---- The sheet's view -------------------------------------------------------------------------

// WINDOW2: the top visible row. PANE: the top row of the lower pane and, when the panes are frozen
// (WINDOW2's fFrozen, given by the caller), the number of frozen rows, which loses the deleted rows
// among them. A top row that was deleted becomes the row that took its place.
Bytes shift_window(std::span<const uint8_t> window2, const RowShiftContext& ctx);
Bytes shift_pane(std::span<const uint8_t> pane, bool frozen, const RowShiftContext& ctx);

// SELECTION: ranges moved and shrunk, the active cell moved to the row that took its place; kept
// valid (the active range holds the active cell; with no range left, the active cell alone).
Bytes shift_selection(std::span<const uint8_t> selection, const RowShiftContext& ctx);

// USERSVIEWBEGIN (a custom view): its top-left pane's rows, the bottom pane's top row and, when
// frozen, the number of frozen rows, as for PANE. The SELECTION and page breaks of the view are
// records of their own; the rows the view hides live in its names (Z_<guid>_.wvu.Rows).
Bytes shift_custom_view(std::span<const uint8_t> view, const RowShiftContext& ctx);

// ---- Formulas elsewhere that name the sheet ---------------------------------------------------

// NAME (globals): print area, print titles, the autofilter's hidden _FilterDatabase and user names,
// through 3D references. Pass ctx.elsewhere(). Throws Error(Unsupported) when _FilterDatabase loses
// every row while the sheet keeps its AUTOFILTERINFO. (AUTOFILTERINFO and AUTOFILTER name only
// columns: the filtered rows live in that name.)
Bytes shift_defined_name(std::span<const uint8_t> name, const RowShiftContext& ctx);

// AI (a chart's series or title link, in a chart substream embedded in any sheet or a chart sheet):
// its formula, through 3D references. Pass ctx.elsewhere().
Bytes shift_chart_link(std::span<const uint8_t> ai, const RowShiftContext& ctx);

// DCONREF (the source range of a pivot cache in the globals, of data consolidation in a sheet): the
// range moved and shrunk when it names the edited sheet, `edited_sheet` (UTF-8), of this workbook
// by name, as the record does; any other DCONREF unchanged. A source given by a name (DCONNAME,
// DCONBIN) follows with its NAME. Throws Error(Unsupported) when every row of the range goes: the
// record has no form for #REF!.
Bytes shift_source_range(std::span<const uint8_t> dconref, std::string_view edited_sheet, const RowShiftContext& ctx);
// A pivot cache's stream (_SX_DB_CUR) whose source range moved: its records no longer match the
// range, and readers that size the source by their count (LibreOffice) would read the old range
// back. The records go and SXDB says none are saved (fSaveData, the count), as for a cache saved
// without its data; the fields and their items stay for the pivot table's view. nullopt when the
// stream does not have that plain shape (every field's items indexed in its list, the records as
// SXDBB alone up to EOF, SXDB naming `stream_id` and counting its fields): it is then kept as it is.
// An encrypted workbook's caches are encrypted with its key: the caller decrypts them first.
std::optional<Bytes> drop_pivot_cache_records(std::span<const uint8_t> cache, uint16_t stream_id);

// ---- What cannot follow -----------------------------------------------------------------------

// A record of the edited sheet that this engine cannot keep consistent under row deletion (pivot
// tables, tables and list objects, query tables, scenarios, data consolidation, ...): the message
// for Error(Unsupported), in Chinese, naming what the sheet holds; nullopt for every other record.
// The table is beside the switch in sheet_shift.cpp.
std::optional<std::string> unshiftable_record(uint16_t record_type);

} // namespace xls
