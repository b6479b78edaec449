#include "xls/shift/sheet_shift.h"

#include "xls/biff/records.h"
#include "xls/shift/drawing_removal.h"
#include "xls/base/error.h"

#include <algorithm>
#include <map>

namespace xls {

namespace {

namespace rt = biff::rt;

constexpr uint16_t kFrozen = 0x0008;  // WINDOW2: panes are frozen

uint16_t type_of(const OutsideRecord& r) { return r.record.type; }
std::span<const uint8_t> payload_of(const OutsideRecord& r) { return r.record.data; }

// Records of structures that no row deletion here keeps right, and what the sheet holds then.
struct Unshiftable {
    uint16_t type;
    const char* what;
};
constexpr Unshiftable kUnshiftable[] = {
    {rt::SxView, "数据透视表"}, {rt::Sxvd, "数据透视表"}, {rt::Sxvi, "数据透视表"}, {rt::SxIvd, "数据透视表"},
    {rt::SxLi, "数据透视表"}, {rt::SxPi, "数据透视表"}, {rt::SxDi, "数据透视表"}, {rt::SxRule, "数据透视表"},
    {rt::SxEx, "数据透视表"}, {rt::SxFilt, "数据透视表"}, {rt::SxDxf, "数据透视表"}, {rt::SxItm, "数据透视表"},
    {rt::SxName, "数据透视表"}, {rt::SxSelect, "数据透视表"}, {rt::SxPair, "数据透视表"}, {rt::SxFmla, "数据透视表"},
    {rt::SxFormat, "数据透视表"}, {rt::SxVdEx, "数据透视表"}, {rt::SxViewEx, "数据透视表"}, {rt::SxTh, "数据透视表"},
    {rt::SxViewEx9, "数据透视表"}, {rt::SxAddl, "数据透视表"}, {rt::SxViewLink, "数据透视表"},
    {rt::FeatHdr11, "表格（列表对象）"}, {rt::Feature11, "表格（列表对象）"}, {rt::List12, "表格（列表对象）"},
    {rt::Feature12, "表格（列表对象）"},
    {rt::Qsi, "外部数据查询区域"}, {rt::QsiSxTag, "外部数据查询区域"}, {rt::DbQueryExt, "外部数据查询区域"},
    {rt::TxtQry, "外部数据查询区域"}, {rt::Qsir, "外部数据查询区域"}, {rt::Qsif, "外部数据查询区域"},
    {rt::Scenario, "方案管理器中的方案"},  // SCENMAN alone (no scenario) names no cell
    // DCON alone names no range
    {rt::DConRef, "合并计算的数据源区域"}, {rt::DConName, "合并计算的数据源区域"}, {rt::DConBin, "合并计算的数据源区域"},
    {rt::SortData, "排序状态"},
    {rt::CellWatch, "监视窗口中的单元格"},
    {rt::WebPub, "网页发布区域"},
    {rt::LRng, "标签区域"},
};

// nID of a CONDFMT or CONDFMT12, which a CFEX names.
std::optional<uint16_t> condition_id(std::span<const uint8_t> payload, bool condfmt12) {
    const auto id = Fields<2>::at(payload, condfmt12 ? 14 : 2);
    if (!id) return std::nullopt;
    return uint16_t(id->u16<0>() >> 1);
}

} // namespace

SheetRecordShift::SheetRecordShift(std::span<const OutsideRecord> records, const RowShiftContext& ctx)
    : records_(records), fate_(records.size(), Fate::Keep), replaced_(records.size()) {
    const RowShiftContext chart_ctx = ctx.elsewhere();
    bool frozen = false;
    // Shifted CONDFMT/CONDFMT12 payloads by (is CONDFMT12, nID); nullopt for those that went.
    std::map<std::pair<bool, uint16_t>, std::optional<Bytes>> conditions;
    std::map<std::pair<bool, uint16_t>, Bytes> conditions_read;
    const std::vector<size_t> drawing = drawing_pieces(records_);
    const NoteRemoval notes = ctx.on_edited_sheet() ? plan_note_removal(records_, drawing, ctx.rows()) : NoteRemoval{};

    // Which record goes to which rewriter. Records not named here keep their bytes: AUTOFILTERINFO
    // and AUTOFILTER name columns only (the filtered rows are in the _FilterDatabase name), TXO no cell.
    for (size_t i = 0; i < records_.size(); ++i) {
        const OutsideRecord& rec = records_[i];
        uint16_t type = type_of(rec);
        if (rec.depth >= 2) {
            if (type == rt::BrAi) replace(i, shift_chart_link(joined_payload(i), chart_ctx));
            continue;
        }
        if (rec.depth != 1) continue;
        switch (type) {
        case rt::MergeCells: replace_or_drop(i, shift_merged_cells(joined_payload(i), ctx)); break;
        case rt::HLink: replace_or_drop(i, shift_hyperlink(joined_payload(i), ctx)); break;
        case rt::HLinkTooltip: replace_or_drop(i, shift_hyperlink_tooltip(joined_payload(i), ctx)); break;
        case rt::Note: replace_or_drop(i, shift_note(joined_payload(i), ctx)); break;
        case rt::HorizontalPageBreaks: replace_or_drop(i, shift_row_page_breaks(joined_payload(i), ctx)); break;
        case rt::Feat: replace_or_drop(i, shift_shared_feature(joined_payload(i), ctx)); break;
        case rt::PhoneticInfo: replace(i, shift_phonetic_ranges(joined_payload(i), ctx)); break;
        case rt::Window2: {
            Bytes p = joined_payload(i);
            const auto grbit = Fields<2>::of(p);
            frozen = grbit && (grbit->u16<0>() & kFrozen);
            replace(i, shift_window(p, ctx));
            break;
        }
        case rt::Pane: replace(i, shift_pane(joined_payload(i), frozen, ctx)); break;
        case rt::UserSViewBegin: replace(i, shift_custom_view(joined_payload(i), ctx)); break;
        case rt::Obj: {
            // CONTINUEs after an OBJ carry the drawing, not the OBJ: the record alone changes.
            Bytes b = shift_control_links(payload_of(rec), ctx);
            if (std::equal(b.begin(), b.end(), payload_of(rec).begin(), payload_of(rec).end())) break;
            replaced_[i].clear();
            biff::put_record(replaced_[i], rt::Obj, b);
            fate_[i] = Fate::Replace;
            break;
        }
        case rt::Selection: replace(i, shift_selection(joined_payload(i), ctx)); break;
        case rt::CondFmt: case rt::CondFmt12: {
            bool is12 = type == rt::CondFmt12;
            uint16_t rule_type = is12 ? rt::Cf12 : rt::Cf;
            Bytes head = joined_payload(i);
            auto id = condition_id(head, is12);
            if (id) conditions_read[{is12, *id}] = head;
            std::vector<size_t> at;
            std::vector<Bytes> rules;
            for (size_t j = i + 1 + continues_after(i); j < records_.size() && records_[j].depth == 1 && type_of(records_[j]) == rule_type;
                 j += 1 + continues_after(j)) {
                at.push_back(j);
                rules.push_back(joined_payload(j));
            }
            bool kept = is12 ? shift_conditional_formats12(head, rules, ctx) : shift_conditional_formats(head, rules, ctx);
            if (id) conditions[{is12, *id}] = kept ? std::optional<Bytes>(head) : std::nullopt;
            if (kept) {
                replace(i, std::move(head));
                for (size_t k = 0; k < at.size(); ++k) replace(at[k], std::move(rules[k]));
            } else {
                drop(i);
                for (size_t j : at) drop(j);
            }
            i = at.empty() ? i : at.back();
            break;
        }
        case rt::DVal: {
            Bytes dval = joined_payload(i);
            uint32_t kept = 0;
            size_t j = i + 1 + continues_after(i);
            for (; j < records_.size() && records_[j].depth == 1 && type_of(records_[j]) == rt::Dv; j += 1 + continues_after(j)) {
                if (auto b = shift_data_validation(joined_payload(j), ctx)) {
                    replace(j, std::move(*b));
                    ++kept;
                } else {
                    drop(j);
                }
            }
            set_validation_count(dval, kept);
            replace(i, std::move(dval));
            i = j - 1;
            break;
        }
        }
    }

    // CFEX records follow the bounds of the conditional format they extend.
    for (size_t i = 0; i < records_.size(); ++i) {
        if (records_[i].depth != 1 || type_of(records_[i]) != rt::CfEx) continue;
        Bytes cfex = joined_payload(i);
        const auto head = Fields<biff::min_length(rt::CfEx)>::of(cfex);
        if (!head) damaged("CFEX 记录", records_[i].record.offset, "数据被截断");
        // nID names a CONDFMT; some writers number CONDFMT12 records alike, so those count too.
        const uint16_t id = head->u16<16>();
        bool of12 = !conditions.count({false, id});
        auto it = conditions.find({of12, id});
        if (it == conditions.end()) continue;
        // A CFEX of a CF12 rule comes before that CF12, which goes or moves with it.
        size_t rule = i + 1 + continues_after(i);
        bool has_rule = (head->u32<12>() & 1) && rule < records_.size() && records_[rule].depth == 1 &&
                        type_of(records_[rule]) == rt::Cf12;
        if (!it->second) {
            drop(i);
            if (has_rule) drop(rule);
            continue;
        }
        set_conditional_format_ext_bounds(cfex, *it->second, of12);
        replace(i, std::move(cfex));
        if (has_rule) {
            Bytes cf12 = joined_payload(rule);
            shift_extension_rule12(cf12, conditions_read.at({of12, id}), of12, ctx);
            replace(rule, std::move(cf12));
        }
    }

    // Comments of deleted rows: their OBJ and TXO go here, their NOTE above, their shapes below.
    for (size_t i : notes.dropped) fate_[i] = Fate::Drop;

    // The drawing is one structure split over records: shift it whole, cut it back in place.
    if (!drawing.empty()) {
        Bytes all;
        std::vector<size_t> sizes;
        for (size_t i : drawing) {
            put_bytes(all, payload_of(records_[i]));
            sizes.push_back(records_[i].record.length);
        }
        shift_drawing_anchors(all, ctx);
        std::vector<Bytes> cut = cut_drawing(all, sizes, notes);
        for (size_t k = 0; k < drawing.size(); ++k) {
            size_t i = drawing[k];
            if (cut[k].empty()) {
                fate_[i] = Fate::Drop;
                continue;
            }
            // A drawing CONTINUE whose record went goes on from an MSODRAWING of its own.
            uint16_t type = type_of(records_[i]);
            if (type == rt::Continue && owner_dropped(i)) type = rt::MsoDrawing;
            replaced_[i].clear();
            biff::put_record(replaced_[i], type, cut[k]);
            fate_[i] = Fate::Replace;
        }
    }
}

// Whether the record a CONTINUE goes on from (the last one before it that is no CONTINUE) goes.
bool SheetRecordShift::owner_dropped(size_t i) const {
    while (i > 0) {
        --i;
        if (records_[i].depth == 1 && type_of(records_[i]) != rt::Continue) return fate_[i] == Fate::Drop;
    }
    return false;
}

// A CONTINUE stands at the depth of the record before it: only BOF and EOF change the depth.
size_t SheetRecordShift::continues_after(size_t i) const {
    return biff::continue_count(records_.size(), i, [&](size_t k) -> const biff::Record& { return records_[k].record; });
}

Bytes SheetRecordShift::joined_payload(size_t i) const {
    return biff::joined_data(records_.size(), i, [&](size_t k) -> const biff::Record& { return records_[k].record; });
}

void SheetRecordShift::replace(size_t i, Bytes payload) {
    uint16_t type = type_of(records_[i]);
    size_t continues = continues_after(i);
    replaced_[i].clear();
    biff::put_continued_record(replaced_[i], type, payload);
    fate_[i] = Fate::Replace;
    for (size_t k = 1; k <= continues; ++k) fate_[i + k] = Fate::Drop;
}

void SheetRecordShift::replace_or_drop(size_t i, std::optional<Bytes> payload) {
    if (payload) replace(i, std::move(*payload));
    else drop(i);
}

void SheetRecordShift::drop(size_t i) {
    for (size_t k = 0; k <= continues_after(i); ++k) fate_[i + k] = Fate::Drop;
}

void SheetRecordShift::write(Bytes& out, size_t i) const {
    switch (fate_[i]) {
    case Fate::Keep: biff::put_record(out, records_[i].record.type, records_[i].record.data); break;
    case Fate::Replace: put_bytes(out, replaced_[i]); break;
    case Fate::Drop: break;
    }
}

std::optional<std::string> unshiftable_record(uint16_t type) {
    for (const Unshiftable& u : kUnshiftable)
        if (u.type == type) return std::string("工作表含有") + u.what + "，删除行后无法保持其正确，因此不能删除行";
    return std::nullopt;
}

std::optional<std::string> unshiftable_structure(std::span<const OutsideRecord> records) {
    for (const OutsideRecord& r : records)
        if (r.depth == 1)
            if (auto why = unshiftable_record(type_of(r))) return why;
    return std::nullopt;
}

} // namespace xls
