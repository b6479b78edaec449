/*
 * Works out what a row deletion does to the records it is given and settles one of three fates for
 * each: kept byte for byte, replaced by new bytes, or dropped. The constructor does this in three
 * passes: first single records and groups such as CONDFMT with its rules, then CFEX, which needs
 * the conditional formats already shifted, and last the drawing, joined over its records and cut
 * apart again. In the first two passes a payload reaches its rewriter with its CONTINUE records
 * joined on, and replace() splits the result. write() only emits the settled bytes of one index,
 * so calling it in index order keeps the record order.
 */
#include "xls/sheet_record_shift.h"

#include "xls/biff_records.h"
#include "xls/error.h"

#include <algorithm>
#include <map>

namespace xls {

namespace {

namespace rt {
using namespace biff::rt;
constexpr uint16_t HLinkTooltip = 0x0800;
constexpr uint16_t CfEx = 0x087B;
constexpr uint16_t ChartLink = 0x1051;  // AI
}  // namespace rt

constexpr size_t kMaxData = 8224;
constexpr uint16_t kFrozen = 0x0008;  // WINDOW2: panes are frozen

uint16_t type_of(const OutsideRecord& r) { return get_u16(r.bytes.data()); }
std::span<const uint8_t> payload_of(const OutsideRecord& r) { return r.bytes.subspan(4); }

// nID of a CONDFMT or CONDFMT12, which a CFEX names.
std::optional<uint16_t> condition_id(std::span<const uint8_t> payload, bool condfmt12) {
    // CONDFMT12 puts a 12-byte header in front of the same fields, so the id moves from offset 2
    // to 14.
    size_t at = condfmt12 ? 14 : 2;
    if (payload.size() < at + 2) return std::nullopt;
    // The lowest bit is a flag of its own: a stored 7 is id 3.
    return uint16_t(get_u16(payload.data() + at) >> 1);
}

} // namespace

SheetRecordShift::SheetRecordShift(std::span<const OutsideRecord> records, const RowShiftContext& ctx)
    : records_(records), fate_(records.size(), Fate::Keep), replaced_(records.size()) {
    const RowShiftContext chart_ctx = ctx.elsewhere();
    // Set by WINDOW2 and read by PANE, so it relies on WINDOW2 standing first in the stream.
    bool frozen = false;
    // Shifted CONDFMT/CONDFMT12 payloads by (is CONDFMT12, nID); nullopt for those that went.
    std::map<std::pair<bool, uint16_t>, std::optional<Bytes>> conditions;
    const std::vector<size_t> drawing = drawing_records();

    for (size_t i = 0; i < records_.size(); ++i) {
        const OutsideRecord& rec = records_[i];
        uint16_t type = type_of(rec);
        // Depth 1 is the sheet itself; deeper records belong to nested substreams, where only
        // chart links are rewritten.
        if (rec.depth >= 2) {
            if (type == rt::ChartLink) replace(i, shift_chart_link(joined_payload(i), chart_ctx));
            continue;
        }
        if (rec.depth != 1) continue;
        switch (type) {
        case rt::MergeCells:
            if (auto b = shift_merged_cells(joined_payload(i), ctx)) replace(i, std::move(*b)); else drop(i);
            break;
        case rt::HLink:
            if (auto b = shift_hyperlink(joined_payload(i), ctx)) replace(i, std::move(*b)); else drop(i);
            break;
        case rt::HLinkTooltip:
            if (auto b = shift_hyperlink_tooltip(joined_payload(i), ctx)) replace(i, std::move(*b)); else drop(i);
            break;
        case rt::Note: replace(i, shift_note(joined_payload(i), ctx)); break;
        case rt::HorizontalPageBreaks:
            if (auto b = shift_row_page_breaks(joined_payload(i), ctx)) replace(i, std::move(*b)); else drop(i);
            break;
        case rt::Feat:
            if (auto b = shift_shared_feature(joined_payload(i), ctx)) replace(i, std::move(*b)); else drop(i);
            break;
        case rt::PhoneticInfo: replace(i, shift_phonetic_ranges(joined_payload(i), ctx)); break;
        case rt::Window2: {
            Bytes p = joined_payload(i);
            frozen = p.size() >= 2 && (get_u16(p.data()) & kFrozen);
            replace(i, shift_window(p, ctx));
            break;
        }
        case rt::Pane: replace(i, shift_pane(joined_payload(i), frozen, ctx)); break;
        case rt::Selection: replace(i, shift_selection(joined_payload(i), ctx)); break;
        case rt::CondFmt: case rt::CondFmt12: {
            bool is12 = type == rt::CondFmt12;
            uint16_t rule_type = is12 ? rt::Cf12 : rt::Cf;
            Bytes head = joined_payload(i);
            auto id = condition_id(head, is12);
            std::vector<size_t> at;
            std::vector<Bytes> rules;
            // Rules count only while they follow without a gap; each step also passes the rule's
            // own CONTINUE records.
            for (size_t j = i + 1 + continues_after(i); j < records_.size() && records_[j].depth == 1 && type_of(records_[j]) == rule_type;
                 j += 1 + continues_after(j)) {
                at.push_back(j);
                rules.push_back(joined_payload(j));
            }
            bool kept = is12 ? shift_conditional_formats12(head, rules, ctx) : shift_conditional_formats(head, rules, ctx);
            // Stored as a copy before head is moved away below, since the CFEX pass needs the
            // shifted bounds.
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
            // DVAL states how many DV records follow: with three and one dropped it becomes 2. The
            // record stays even when the count is 0.
            set_validation_count(dval, kept);
            replace(i, std::move(dval));
            // The loop's ++i then lands on the first record after the last DV.
            i = j - 1;
            break;
        }
        }
    }

    // CFEX records follow the bounds of the conditional format they extend.
    for (size_t i = 0; i < records_.size(); ++i) {
        if (records_[i].depth != 1 || type_of(records_[i]) != rt::CfEx) continue;
        Bytes cfex = joined_payload(i);
        if (cfex.size() < 18) throw Error(ErrorKind::Damaged, "CFEX 记录已损坏: 数据被截断");
        bool is12 = get_u32(cfex.data() + 12) & 1;
        auto it = conditions.find({is12, get_u16(cfex.data() + 16)});
        if (it == conditions.end()) continue;
        if (!it->second) {
            drop(i);
            continue;
        }
        set_conditional_format_ext_bounds(cfex, *it->second, is12);
        replace(i, std::move(cfex));
    }

    // The drawing is one structure split over records: shift it whole, cut it back in place.
    if (!drawing.empty()) {
        Bytes all;
        // A drawing element may start in one record and end in the next, so anchors can be found
        // reliably only in the joined bytes.
        for (size_t i : drawing) put_bytes(all, payload_of(records_[i]));
        shift_drawing_anchors(all, ctx);
        size_t at = 0;
        for (size_t i : drawing) {
            const auto& rec = records_[i].bytes;
            Bytes b(rec.begin(), rec.begin() + 4);
            // Each record takes back as many bytes as it held, under its old header: pieces of 100
            // and 40 bytes get 0 to 99 and 100 to 139. Shifting must therefore not change the
            // total length.
            b.insert(b.end(), all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(at + rec.size() - 4));
            at += rec.size() - 4;
            // Set directly, not through replace(), which would drop the CONTINUE records that hold
            // drawing pieces of their own.
            fate_[i] = Fate::Replace;
            replaced_[i] = std::move(b);
        }
    }
}

// The drawing is split over MSODRAWING records and CONTINUE records: those after an MSODRAWING or
// an OBJ, and those after a TXO beyond the ones that hold its text and its formatting runs.
std::vector<size_t> SheetRecordShift::drawing_records() const {
    std::vector<size_t> out;
    // Type of the last record that was not a CONTINUE; it tells whose data a CONTINUE carries.
    uint16_t owner = 0;
    size_t text_chars = 0, run_bytes = 0;
    for (size_t i = 0; i < records_.size(); ++i) {
        if (records_[i].depth != 1) continue;
        uint16_t type = type_of(records_[i]);
        auto payload = payload_of(records_[i]);
        if (type != rt::Continue) {
            owner = type;
            if (type == rt::MsoDrawing) out.push_back(i);
            if (type == rt::TxO) {
                // A TXO too short for both counts is taken to have no text or runs, so its
                // CONTINUEs count as drawing.
                text_chars = payload.size() >= 14 ? get_u16(payload.data() + 10) : 0;
                run_bytes = payload.size() >= 14 ? get_u16(payload.data() + 12) : 0;
            }
            continue;
        }
        if (owner == rt::TxO && text_chars > 0) {
            // Text: a flags byte, then characters of one or two bytes.
            size_t each = !payload.empty() && (payload[0] & 1) ? 2 : 1;
            size_t n = payload.empty() ? 0 : (payload.size() - 1) / each;
            // At least one character is taken off per CONTINUE, even an empty one, and min keeps
            // the unsigned count from wrapping. A flags byte of 1 and 21 bytes in all make 10
            // characters.
            text_chars -= std::min(text_chars, std::max<size_t>(n, 1));
        } else if (owner == rt::TxO && run_bytes > 0) {
            run_bytes -= std::min(run_bytes, std::max<size_t>(payload.size(), 1));
        } else if (owner == rt::MsoDrawing || owner == rt::Obj || owner == rt::TxO) {
            out.push_back(i);
        }
    }
    return out;
}

size_t SheetRecordShift::continues_after(size_t i) const {
    size_t n = 0;
    while (i + 1 + n < records_.size() && records_[i + 1 + n].depth == records_[i].depth && type_of(records_[i + 1 + n]) == rt::Continue) ++n;
    return n;
}

Bytes SheetRecordShift::joined_payload(size_t i) const {
    Bytes p;
    for (size_t k = 0; k <= continues_after(i); ++k) put_bytes(p, payload_of(records_[i + k]));
    return p;
}

// Puts the whole new payload in slot i, split where needed, and drops the old CONTINUE slots so
// that their bytes are not written twice. A payload of 9000 bytes becomes a record of 8224 and a
// CONTINUE of 776; an empty one still gets a header with size 0.
void SheetRecordShift::replace(size_t i, Bytes payload) {
    uint16_t type = type_of(records_[i]);
    size_t continues = continues_after(i);
    Bytes& out = replaced_[i];
    out.clear();
    size_t at = 0;
    do {
        size_t n = std::min(kMaxData, payload.size() - at);
        put_u16(out, at == 0 ? type : rt::Continue);
        put_u16(out, uint16_t(n));
        out.insert(out.end(), payload.begin() + ptrdiff_t(at), payload.begin() + ptrdiff_t(at + n));
        at += n;
    } while (at < payload.size());
    fate_[i] = Fate::Replace;
    for (size_t k = 1; k <= continues; ++k) fate_[i + k] = Fate::Drop;
}

void SheetRecordShift::drop(size_t i) {
    for (size_t k = 0; k <= continues_after(i); ++k) fate_[i + k] = Fate::Drop;
}

void SheetRecordShift::write(Bytes& out, size_t i) const {
    switch (fate_[i]) {
    case Fate::Keep: put_bytes(out, records_[i].bytes); break;
    case Fate::Replace: put_bytes(out, replaced_[i]); break;
    case Fate::Drop: break;
    }
}

// Gives the reason for the first depth 1 record that unshiftable_record() objects to, or nothing
// when there is none. Nested records are not asked about.
std::optional<std::string> unshiftable_structure(std::span<const OutsideRecord> records) {
    for (const OutsideRecord& r : records)
        if (r.depth == 1)
            if (auto why = unshiftable_record(type_of(r))) return why;
    return std::nullopt;
}

} // namespace xls
