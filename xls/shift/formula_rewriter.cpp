// The formula half of rewriters.h: references in token streams follow the deleted rows.

#include "xls/base/byte_reader.h"
#include "xls/base/byte_writer.h"
#include "xls/biff/formula_tokens.h"
#include "xls/shift/row_map.h"
#include "xls/shift/rewriters.h"

#include <algorithm>
#include <array>

namespace xls {

namespace {

constexpr uint8_t kErrRef = 0x17;          // #REF!

uint8_t as_error(uint8_t id, uint8_t error_base) { return uint8_t(ptg::class_bits(id) | (error_base & 0x1F)); }

bool carries_cell_location(uint8_t eptg) {
    // Natural-language labels that point at cells (the "Lel" and SxName forms do not).
    return eptg != 0x01 && eptg != 0x10 && eptg != 0x1D;
}

// Moves the references of a token stream where it stands: no reference changes size. Only cached
// rectangles (ptgMemArea) can change the data after the tokens; then it is rebuilt into extra().
class FormulaShifter {
public:
    FormulaShifter(std::span<uint8_t> rgce, std::span<const uint8_t> extra, FormulaSite site,
                   const RowShiftContext& ctx)
        : rgce_(rgce), tokens_(rgce, "公式"), extra_in_(extra), site_(site), ctx_(ctx) {}

    // Whether anything changed.
    bool run() {
        // Checked whole before anything moves, so that a stream that cannot be read stays as it was.
        // The tokens of most formulas fit in a few; they are kept from the check for the move.
        bool caches_rectangles = false;
        std::array<FormulaToken, 16> few;
        size_t count = 0;
        try {
            FormulaTokenReader check(rgce_, extra_in_, "公式");
            while (auto t = check.next()) {
                caches_rectangles = caches_rectangles || ptg::base_id(t->id) == ptg::MemArea;
                if (count < few.size()) few[count] = *t;
                ++count;
            }
        } catch (const Error& e) {
            throw Error(ErrorKind::Unsupported, std::string("删除行时遇到无法解析的公式，无法保证它仍然正确：") + e.what());
        }
        if (!caches_rectangles && count <= few.size()) {
            for (size_t i = 0; i < count; ++i) shift_token(few[i]);
            return changed_;
        }
        const FormulaLayout layout = parse_formula_layout(rgce_, extra_in_, "公式");
        std::vector<Refers> refers(layout.tokens.size(), Refers::Nothing);
        for (size_t i = 0; i < layout.tokens.size(); ++i) refers[i] = shift_token(layout.tokens[i]);
        if (!caches_rectangles) return changed_;

        Bytes& extra = extra_.emplace();
        size_t copied = 0;
        for (size_t i = 0; i < layout.tokens.size(); ++i) {
            const FormulaToken& t = layout.tokens[i];
            if (ptg::base_id(t.id) != ptg::MemArea) continue;
            extra.insert(extra.end(), extra_in_.begin() + copied, extra_in_.begin() + t.extra_offset);
            copied = t.extra_offset + t.extra_size;
            shift_mem_area(layout, i, refers, extra);
        }
        extra.insert(extra.end(), extra_in_.begin() + copied, extra_in_.end());
        return changed_;
    }
    // The data after the tokens as it now reads; none when it stays as it was.
    std::optional<Bytes>& extra() { return extra_; }

private:
    enum class Refers { Nothing, EditedSheet, Elsewhere };

    uint16_t u16(size_t at) const { return tokens_.u16(at); }
    void set16(size_t at, uint16_t v) {
        if (u16(at) != v) { tokens_.set_u16(at, v); changed_ = true; }
    }
    void set_id(size_t at, uint8_t id) {
        if (tokens_.u8(at) != id) { tokens_.set_u8(at, id); changed_ = true; }
    }

    Refers shift_token(const FormulaToken& t) {
        const size_t at = t.offset;
        switch (ptg::base_id(t.id)) {
        case ptg::Ref:
        case ptg::RefN:
        case ptg::Area:
        case ptg::AreaN:
        case ptg::Ref3d:
        case ptg::Area3d: {
            const uint8_t base = ptg::base_id(t.id);
            const ptg::ReferenceFields fields = ptg::reference_fields(base);
            if (fields.three_d ? !ctx_.names_edited_sheet(u16(at + 1)) : !ctx_.on_edited_sheet()) return Refers::Elsewhere;
            const bool relative_as_offset = fields.three_d ? site_.form == FormulaForm::Relative : base == ptg::RefN || base == ptg::AreaN;
            if (fields.corners == 1) shift_ref(at, fields.first, relative_as_offset);
            else shift_area(at, fields, relative_as_offset);
            return Refers::EditedSheet;
        }
        case ptg::Name:
        case ptg::NameX:
            return Refers::Elsewhere;  // what a name covers is not known here
        case ptg::Exp:
        case ptg::Tbl:
            if (ctx_.on_edited_sheet()) {
                auto row = ctx_.rows().row(u16(at + 1));
                if (!row)
                    throw Error(ErrorKind::Unsupported,
                                "删除的行中有共享公式、数组公式或模拟运算表的首单元格，无法保持其余单元格的公式正确");
                set16(at + 1, uint16_t(*row));
            }
            return Refers::Nothing;
        case ptg::Extended:
            if (ctx_.on_edited_sheet() && carries_cell_location(t.sub))
                throw Error(ErrorKind::Unsupported, "工作表含有自然语言公式（按标签引用单元格），删除行后无法保持其正确");
            return Refers::Nothing;
        default:
            return Refers::Nothing;
        }
    }

    // Where a row field points, seen from the site, before the deletion. Offsets count from the
    // site; relative coordinates of a relative formula count from the ranges' top-left cell.
    uint32_t target(uint16_t field, bool offset, bool relative) const {
        if (offset) return (site_.old_row + int16_t(field)) & 0xFFFFu;
        if (relative && site_.form == FormulaForm::Relative && site_.origin_row)
            return (site_.old_row + field - *site_.origin_row) & 0xFFFFu;
        return field;
    }
    uint16_t encode(uint32_t row, bool offset) const { return uint16_t(offset ? row - site_.new_row : row); }

    // `relative_as_offset`: relative rows of this token are offsets (N forms; 3D in relative formulas).
    void shift_ref(size_t id_at, ptg::CornerAt corner, bool relative_as_offset) {
        const ReferenceCorner c = corner_of(rgce_, id_at, corner);
        bool offset = relative_as_offset && c.row_relative();
        if (c.row_relative() && site_.form == FormulaForm::Name) return;
        auto row = ctx_.rows().row(target(c.row, offset, c.row_relative()));
        if (!row) {
            uint8_t id = rgce_[id_at];
            set_id(id_at, as_error(id, ptg::base_id(id) >= ptg::Ref3d ? ptg::RefErr3d : ptg::RefErr));
            return;
        }
        set16(id_at + corner.row, encode(*row, offset));
    }

    void shift_area(size_t id_at, const ptg::ReferenceFields& fields, bool relative_as_offset) {
        const ReferenceCorner first_corner = corner_of(rgce_, id_at, fields.first), last_corner = corner_of(rgce_, id_at, fields.last);
        bool off_first = relative_as_offset && first_corner.row_relative();
        bool off_last = relative_as_offset && last_corner.row_relative();
        if ((first_corner.row_relative() || last_corner.row_relative()) && site_.form == FormulaForm::Name) return;
        uint32_t first = target(first_corner.row, off_first, first_corner.row_relative());
        uint32_t last = target(last_corner.row, off_last, last_corner.row_relative());
        auto rows = moved_rows(ctx_.rows(), first, last);
        if (!rows) {
            uint8_t id = rgce_[id_at];
            set_id(id_at, as_error(id, ptg::base_id(id) >= ptg::Ref3d ? ptg::AreaErr3d : ptg::AreaErr));
            return;
        }
        set16(id_at + fields.first.row, encode(rows->first, off_first));
        set16(id_at + fields.last.row, encode(rows->second, off_last));
    }

    // A cached result of a subexpression: its rectangles follow the rows when every reference in
    // the subexpression is to the edited sheet; when some are elsewhere (or unknown, through a
    // name) the cache is dropped (ptgMemNoMem asks the reader to evaluate it).
    void shift_mem_area(const FormulaLayout& layout, size_t index, const std::vector<Refers>& refers, Bytes& extra) {
        const FormulaToken& t = layout.tokens[index];
        const size_t end = t.offset + t.size + u16(t.offset + 5);
        bool edited = false, elsewhere = false;
        for (size_t j = index + 1; j < layout.tokens.size() && layout.tokens[j].offset < end; ++j) {
            edited = edited || refers[j] == Refers::EditedSheet;
            elsewhere = elsewhere || refers[j] == Refers::Elsewhere;
        }
        auto cache = extra_in_.subspan(t.extra_offset, t.extra_size);
        if (!edited) {
            extra.insert(extra.end(), cache.begin(), cache.end());
            return;
        }
        if (elsewhere) {
            set_id(t.offset, as_error(t.id, ptg::MemNoMem));
            changed_ = true;
            return;
        }
        Bytes kept;
        ByteReader in(cache, "公式的 PtgMemArea");
        uint16_t count = in.u16(), left = 0;
        for (uint16_t k = 0; k < count; ++k) {
            const uint16_t first = in.u16(), last = in.u16();
            const std::span<const uint8_t> columns = in.bytes(4);
            auto rows = moved_rows(ctx_.rows(), first, last);
            if (!rows) continue;
            put_u16(kept, uint16_t(rows->first));
            put_u16(kept, uint16_t(rows->second));
            kept.insert(kept.end(), columns.begin(), columns.end());
            ++left;
        }
        if (left == 0) {
            // Every rectangle went: the subexpression now evaluates to #REF!.
            set_id(t.offset, as_error(t.id, ptg::MemErr));
            tokens_.set_u8(t.offset + 1, kErrRef);
            changed_ = true;
            return;
        }
        size_t at = extra.size();
        put_u16(extra, left);
        put_bytes(extra, kept);
        if (!std::equal(extra.begin() + at, extra.end(), cache.begin(), cache.end())) changed_ = true;
    }

    std::span<uint8_t> rgce_;
    WritableBytes tokens_;
    std::span<const uint8_t> extra_in_;
    std::optional<Bytes> extra_;
    FormulaSite site_;
    const RowShiftContext& ctx_;
    bool changed_ = false;
};

} // namespace

std::optional<FormulaBytes> shift_formula(std::span<const uint8_t> rgce, std::span<const uint8_t> extra,
                                          FormulaSite site, const RowShiftContext& ctx) {
    if (ctx.rows().identity()) return std::nullopt;
    Bytes moved(rgce.begin(), rgce.end());
    FormulaShifter shifter(moved, extra, site, ctx);
    if (!shifter.run()) return std::nullopt;
    std::optional<Bytes>& new_extra = shifter.extra();
    return FormulaBytes{std::move(moved), new_extra ? std::move(*new_extra) : Bytes(extra.begin(), extra.end())};
}

bool shift_formula_in_place(std::span<uint8_t> rgce, std::span<const uint8_t> extra, FormulaSite site,
                            const RowShiftContext& ctx, std::optional<Bytes>& new_extra) {
    new_extra.reset();
    if (ctx.rows().identity()) return false;
    FormulaShifter shifter(rgce, extra, site, ctx);
    const bool changed = shifter.run();
    if (changed) new_extra = std::move(shifter.extra());
    return changed;
}

} // namespace xls
