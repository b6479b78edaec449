#include "xls/stream/workbook_stream.h"

#include "xls/biff/formula_record.h"
#include "xls/biff/substream_depth.h"

#include "xls/biff/xl_string.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

namespace xls {

namespace {

constexpr const char* kWhat = "工作簿数据流（Workbook）";


std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

// BOF types of BIFF2, BIFF3 and BIFF4; BIFF5 and later use 0x0809 with a version field.
bool old_bof_type(uint16_t type) { return type == 0x0009 || type == 0x0209 || type == 0x0409; }

SheetKind kind_of(uint8_t dt) {
    switch (dt) {
    case 0x00: return SheetKind::Worksheet;
    case 0x01: return SheetKind::Macro;
    case 0x02: return SheetKind::Chart;
    case 0x06: return SheetKind::VisualBasic;
    default: return SheetKind::Other;
    }
}

// The records whose formulas a save may mark for recalculation and give results.
bool is_formula_or_array(uint16_t type) { return type == biff::rt::Formula || type == biff::rt::Array; }

// Whether a walk of record headers through `bytes` (padding, other writers' leftovers) meets a
// FORMULA or ARRAY, or, when `must_land` and something follows, ends anywhere but at their end.
bool formula_in_walk(std::span<const uint8_t> bytes, bool must_land = true) {
    size_t at = 0;
    while (const auto header = Fields<biff::kRecordHeader>::at(bytes, at)) {
        if (is_formula_or_array(header->u16<0>())) return true;
        at += biff::kRecordHeader + header->u16<2>();
        if (at > bytes.size()) return must_land;
    }
    return must_land && at != bytes.size();
}

void put_copy(Bytes& out, const biff::Record& r) { biff::put_record(out, r.type, r.data); }

// Records Excel writes after SST/EXTSST in the globals; a new SST goes before the first of them.
bool follows_sst(uint16_t type) {
    using namespace biff::rt;
    switch (type) {
    case WebPub: case WOpt: case CrErr: case BookExt: case FeatHdr: case DConn: case Theme:
    case CompressPictures: case Compat12: case GuidTypeLib: case MtrSettings: case ForceFullCalculation:
    case Eof:
        return true;
    default:
        return false;
    }
}

}  // namespace

size_t continue_count(const std::vector<biff::Record>& records, size_t index) {
    return biff::continue_count(records.size(), index, [&](size_t k) -> const biff::Record& { return records[k]; });
}

WorkbookStream WorkbookStream::parse(Bytes stream) {
    WorkbookStream wb;
    wb.stream_ = std::span<const uint8_t>(wb.storage_.emplace<Bytes>(std::move(stream)));
    wb.read();
    return wb;
}

WorkbookStream WorkbookStream::parse_decrypted(Bytes stream) {
    WorkbookStream wb;
    wb.decrypted_ = true;
    wb.stream_ = std::span<const uint8_t>(wb.storage_.emplace<Bytes>(std::move(stream)));
    wb.read();
    return wb;
}

WorkbookStream WorkbookStream::parse(FileBuffer file, size_t offset, size_t size) {
    if (offset > file.size() || size > file.size() - offset)
        throw Error(ErrorKind::Internal, "内部错误：数据流不在给定的字节范围内");
    WorkbookStream wb;
    wb.stream_ = std::as_const(wb.storage_.emplace<FileBuffer>(std::move(file))).bytes().subspan(offset, size);
    wb.read();
    return wb;
}

void WorkbookStream::read() {
    if (stream_.size() > UINT32_MAX) damaged(kWhat, 0, "数据流超过 4 GB");
    parse_globals();
    locate_sheets();
}

void WorkbookStream::parse_globals() {
    std::span<const uint8_t> s = stream_;
    const auto first = Fields<biff::kRecordHeader>::of(s);
    if (!first) damaged(kWhat, 0, "数据流为空");
    uint16_t first_type = first->u16<0>();
    if (old_bof_type(first_type))
        throw Error(ErrorKind::OldFormat, "这是 Excel 2.x/3.0/4.0（BIFF2-4）格式的旧文件，不支持；请先用 Excel 另存为 Excel 97-2003 工作簿");
    biff::RecordCursor cur(s, 0, kWhat);
    biff::Record bof = cur.next();
    if (bof.type != biff::rt::Bof) damaged(kWhat, 0, "开头不是 BOF 记录");
    ByteReader br(bof.data, "BOF 记录", biff::kRecordHeader);
    uint16_t version = br.u16();
    uint16_t dt = br.u16();
    if (version != biff::kBiff8Version)
        throw Error(ErrorKind::OldFormat, version == 0x0500
                                              ? "这是 BIFF5/BIFF7（Excel 5.0/95）格式的旧文件，不支持；请先用 Excel 另存为 Excel 97-2003 工作簿"
                                              : "BOF 版本 " + hex4(version) + " 不是 BIFF8（Excel 97-2003），不支持");
    if (dt != biff::kBofGlobals) damaged(kWhat, 0, "第一个子流不是工作簿全局子流");
    globals_.push_back(bof);

    for (;;) {
        if (cur.at_end()) damaged(kWhat, cur.offset(), "全局子流缺少 EOF 记录");
        biff::Record r = cur.next();
        if (r.type == biff::rt::FilePass && !decrypted_) throw Error(ErrorKind::Encrypted, "文件已加密（有密码保护），不支持；请先在 Excel 中取消密码再保存");
        globals_.push_back(r);
        if (r.type == biff::rt::Eof) break;
    }
    globals_end_ = globals_.back().end();

    for (size_t i = 0; i < globals_.size(); ++i) {
        const biff::Record& r = globals_[i];
        switch (r.type) {
        case biff::rt::CodePage:
            if (const auto f = biff::fields_of<biff::rt::CodePage>(r)) codepage_ = f->u16<0>();
            break;
        case biff::rt::BoundSheet8: {
            ByteReader in(r.data, "BOUNDSHEET8 记录", r.offset + biff::kRecordHeader);
            SheetSubstream sh;
            sh.boundsheet_record = i;
            sh.bof = in.u32();
            sh.info.visibility = uint8_t(in.u8() & 0x03);
            sh.boundsheet_type = in.u8();
            sh.info.kind = kind_of(sh.boundsheet_type);
            sh.info.name = utf16_to_utf8(read_xl_string(in, LengthField::Byte));
            sheets_.push_back(std::move(sh));
            break;
        }
        case biff::rt::Sst:
            if (!sst_record_) sst_record_ = i;
            break;
        case biff::rt::ExtSst:
            if (sst_record_ && !extsst_record_) extsst_record_ = i;  // the one that indexes the SST
            break;
        case biff::rt::RecalcId:
            recalcid_record_ = i;
            break;
        case biff::rt::Name:
            names_.push_back(i);
            break;
        case biff::rt::SupBook: {
            SupBookKind kind = SupBookKind::Other;
            if (const auto f = biff::fields_of<biff::rt::SupBook>(r)) {
                uint16_t cch = f->u16<2>();
                kind = cch == 0x0401 ? SupBookKind::ThisWorkbook : cch == 0x3A01 ? SupBookKind::AddIn : SupBookKind::External;
            }
            supbooks_.push_back(kind);
            break;
        }
        case biff::rt::ExternSheet: {
            std::vector<std::span<const uint8_t>> segs{r.data};
            for (size_t k = 1; k <= continue_count(globals_, i); ++k) segs.push_back(globals_[i + k].data);
            biff::ContinuedReader in(segs, "EXTERNSHEET 记录", r);
            uint16_t n = in.u16();
            xti_.clear();
            xti_.reserve(n);
            for (uint16_t k = 0; k < n; ++k) {
                Xti x;
                x.supbook = in.u16();
                x.first_sheet = int16_t(in.u16());
                x.last_sheet = int16_t(in.u16());
                xti_.push_back(x);
            }
            break;
        }
        default:
            break;
        }
    }

    if (sst_record_) {
        size_t n = continue_count(globals_, *sst_record_);
        strings_ = SharedStringsTable::parse(std::span(globals_).subspan(*sst_record_, n + 1));
    } else {
        strings_ = std::make_unique<SharedStringsTable>();
    }
}

void WorkbookStream::locate_sheets() {
    std::span<const uint8_t> s = stream_;
    for (auto& sh : sheets_) {
        const std::string who = "工作表“" + sh.info.name + "”";
        const auto header = sh.bof < globals_end_ ? std::nullopt : Fields<biff::kRecordHeader>::at(s, sh.bof);
        if (!header || header->u16<0>() != biff::rt::Bof) {
            if (sh.info.kind == SheetKind::VisualBasic) {
                sh.has_substream = false;
                continue;
            }
            damaged(who, sh.bof, "此位置上没有 BOF 记录");
        }
        // Headers only: this walk sees every record of every sheet, so it stays lean.
        biff::RecordCursor cur(s, sh.bof, who.c_str());
        biff::SubstreamDepth depth;
        bool dialog = false;
        for (;;) {
            if (s.size() - cur.offset() < biff::kRecordHeader) damaged(who, cur.offset(), "缺少 EOF 记录");
            const biff::Record r = cur.next();
            if (is_formula_or_array(r.type)) holds_formulas_ = sh.holds_formulas = true;
            const int level = depth.of(r.type);
            if (depth.closed()) {
                sh.end = r.end();
                break;
            }
            if (level == 1) {
                if (r.type == biff::rt::Index) sh.index_records.push_back(r.offset);
                if (r.type == biff::rt::WsBool && r.length >= 1 && (r.data[0] & 0x10)) dialog = true;
            }
        }
        if (dialog && sh.info.kind == SheetKind::Worksheet) sh.info.kind = SheetKind::Dialog;
    }

    std::vector<size_t> order;
    for (size_t i = 0; i < sheets_.size(); ++i)
        if (sheets_[i].has_substream) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sheets_[a].bof < sheets_[b].bof; });

    for (const biff::Record& r : globals_)
        if (is_formula_or_array(r.type)) holds_formulas_ = true;
    pieces_.push_back({StreamPiece::Kind::Globals, 0, 0, globals_end_});
    uint32_t at = globals_end_;
    for (size_t i : order) {
        const auto& sh = sheets_[i];
        if (sh.bof < at) damaged("工作表“" + sh.info.name + "”", sh.bof, "与前一个子流重叠");
        if (sh.bof > at) {
            pieces_.push_back({StreamPiece::Kind::Other, 0, at, sh.bof});
            // A walk of the whole stream that does not land on the sheet's BOF reads it askew.
            if (formula_in_walk(s.subspan(at, sh.bof - at))) holds_formulas_ = true;
        }
        pieces_.push_back({StreamPiece::Kind::Sheet, i, sh.bof, sh.end});
        at = sh.end;
    }
    if (at < s.size()) {
        pieces_.push_back({StreamPiece::Kind::Other, 0, at, uint32_t(s.size())});
        if (formula_in_walk(s.subspan(at), false)) holds_formulas_ = true;
    }
}

std::span<const uint8_t> WorkbookStream::substream(size_t sheet) const {
    const auto& sh = sheets_.at(sheet);
    if (!sh.has_substream) return {};
    return std::span<const uint8_t>(stream_).subspan(sh.bof, sh.end - sh.bof);
}

bool WorkbookStream::xti_names_sheet(uint16_t ixti, size_t sheet) const {
    if (ixti >= xti_.size()) return false;
    const Xti& x = xti_[ixti];
    if (x.supbook >= supbooks_.size() || supbooks_[x.supbook] != SupBookKind::ThisWorkbook) return false;
    return x.first_sheet >= 0 && x.first_sheet == x.last_sheet && size_t(x.first_sheet) == sheet;
}

Bytes WorkbookStream::name_data(size_t name) const {
    return biff::joined_data(globals_.size(), names_.at(name), [&](size_t k) -> const biff::Record& { return globals_[k]; });
}

// The drawing group with its CONTINUEs, counts updated, split where it was.
void WorkbookStream::put_drawing_group(Bytes& out, size_t index, std::span<const RemovedShapes> removed) const {
    const size_t parts = 1 + continue_count(globals_, index);
    Bytes joined = biff::joined_data(globals_.size(), index, [&](size_t k) -> const biff::Record& { return globals_[k]; });
    update_drawing_group(joined, removed);
    size_t at = 0;
    for (size_t k = 0; k < parts; ++k) {
        const biff::Record& part = globals_[index + k];
        biff::put_record(out, part.type, std::span<const uint8_t>(joined).subspan(at, part.data.size()));
        at += part.data.size();
    }
}

size_t WorkbookStream::write_globals(StreamOut& stream, std::vector<size_t>& boundsheet_fields, const Edits& edits) const {
    // Records are put into the bytes held; positions are the stream's. Nothing goes to the file
    // before an unchanged SST, so a string table built anew sees its own positions in `out`.
    Bytes& out = stream.bytes();
    std::map<size_t, const Bytes*> replaced;  // globals_ index -> new data
    for (const auto& [name, data] : edits.names) replaced[names_.at(name)] = &data;
    for (const auto& [index, data] : edits.globals) replaced[index] = &data;
    const bool insert_sst = !sst_record_ && strings_->strings_added();
    bool sst_written = false;
    size_t new_sst_offset = 0;
    size_t total_at = 0;
    SharedStringsTable::Layout sst_layout;
    boundsheet_fields.assign(sheets_.size(), 0);
    size_t next_sheet = 0;

    for (size_t i = 0; i < globals_.size(); ++i) {
        const biff::Record& r = globals_[i];
        if (insert_sst && !sst_written && follows_sst(r.type)) {
            total_at = stream.size() + biff::kRecordHeader;
            strings_->write_extsst(out, strings_->write(out));
            sst_written = true;
        }
        if (auto it = replaced.find(i); it != replaced.end()) {
            biff::put_continued_record(out, r.type, *it->second);
            i += continue_count(globals_, i);
            continue;
        }
        if (sst_record_ && i == *sst_record_) {
            new_sst_offset = stream.size();
            total_at = new_sst_offset + biff::kRecordHeader;
            const size_t parts = 1 + continue_count(globals_, i);
            if (strings_->strings_added()) {
                sst_layout = strings_->write(out);
                strings_->write_extsst(out, sst_layout);
            } else {
                // As read, straight from the input (it may be megabytes), with its total set again.
                const uint32_t from = globals_[i].offset, to = globals_[i + parts - 1].end();
                for (size_t k = 0; k < parts; ++k)
                    sst_layout.segment_data_at.push_back(uint32_t(new_sst_offset + (globals_[i + k].offset - from) + biff::kRecordHeader));
                stream.append(std::span<const uint8_t>(stream_).subspan(from, to - from));
                stream.overwrite_u32(total_at, strings_->total_count());
            }
            i += parts - 1;
            continue;
        }
        if (extsst_record_ && i == *extsst_record_) {
            if (strings_->strings_added()) continue;  // a derived one follows the SST
            // Kept as it was while the SST stands where it stood; derived again when it moved.
            if (new_sst_offset == globals_[*sst_record_].offset) put_copy(out, r);
            else strings_->write_extsst(out, sst_layout);
            continue;
        }
        if (r.type == biff::rt::BoundSheet8 && next_sheet < sheets_.size() && sheets_[next_sheet].boundsheet_record == i) {
            boundsheet_fields[next_sheet++] = stream.size() + biff::kRecordHeader;
            put_copy(out, r);
            continue;
        }
        if (r.type == biff::rt::MsoDrawingGroup && !edits.removed_shapes.empty()) {
            put_drawing_group(out, i, edits.removed_shapes);
            i += continue_count(globals_, i);
            continue;
        }
        put_copy(out, r);
        if (edits.full_recalc && recalcid_record_ && i == *recalcid_record_ && biff::long_enough(r))
            WritableFields<8>::of(std::span<uint8_t>(out).last(r.length))->set_u32<4>(0);  // dwBuild: long_enough saw 8
    }
    return total_at;
}

namespace {

// The records of bytes as they leave memory, from `from` on, walked as a cursor over the finished
// stream would walk them: a record is taken once its header and data are all there.
class RecordWalk {
public:
    explicit RecordWalk(uint64_t from) : next_(from) {}

    template <class Fn>
    uint64_t walk(std::span<uint8_t> held, uint64_t held_from, Fn&& fn) {
        for (;;) {
            const size_t at = size_t(next_ - held_from);
            const auto header = Fields<biff::kRecordHeader>::of(held.subspan(at));  // next_ never passes the bytes held
            if (!header) break;
            const uint16_t length = header->u16<2>();
            if (held.size() - at - biff::kRecordHeader < length) break;
            fn(header->u16<0>(), held.subspan(at + biff::kRecordHeader, length));
            next_ += biff::kRecordHeader + length;
        }
        return next_;
    }
    uint64_t position() const { return next_; }

private:
    uint64_t next_;
};

// What the save derives from the new stream's records before they leave memory: the number of
// string cells (for the SST's total), and the marks that make formulas compute on load.
struct SaveWatcher final : StreamOut::Watcher {
    std::optional<RecordWalk> strings;   // from the end of the globals
    uint32_t string_cells = 0;
    std::optional<RecordWalk> formulas;  // through the sheet being written, when recalculating

    uint64_t watch(std::span<uint8_t> held, uint64_t held_from) override {
        auto count = [this](uint16_t type) {
            if (type == biff::rt::LabelSst) ++string_cells;
        };
        // Every FORMULA and ARRAY, of the sheets written and of those copied alike.
        auto mark = [](uint16_t type, std::span<uint8_t> data) { biff::mark_for_recalculation(type, data); };
        if (strings && formulas && strings->position() == formulas->position()) {
            // A sheet's records walked once for both.
            const uint64_t upto = strings->walk(held, held_from, [&](uint16_t type, std::span<uint8_t> data) {
                count(type);
                mark(type, data);
            });
            formulas.emplace(upto);
            return upto;
        }
        uint64_t upto = held_from + held.size();
        if (strings) upto = std::min(upto, strings->walk(held, held_from, [&](uint16_t type, std::span<uint8_t>) { count(type); }));
        if (formulas) upto = std::min(upto, formulas->walk(held, held_from, mark));
        return upto;
    }
};

}  // namespace

void WorkbookStream::copy_sheet(StreamOut& out, size_t sheet, const Bytes* now) const {
    const auto& sh = sheets_[sheet];
    const uint32_t bof = uint32_t(out.size());
    Bytes& held = out.bytes();
    const size_t at = held.size();
    if (now) held.insert(held.end(), now->begin(), now->end());
    else held.insert(held.end(), stream_.begin() + sh.bof, stream_.begin() + sh.end);
    // INDEX holds absolute positions (DEFCOLWIDTH, every DBCELL): they move with the sheet.
    const uint32_t delta = bof - sh.bof;  // wraps when the sheet moved towards the start
    if (delta == 0) return;
    auto move = [&](size_t index_at) {
        const auto head = checked_data(held, at + index_at, biff::kRecordHeader, "INDEX 记录");
        const auto data = checked_data(held, at + index_at + biff::kRecordHeader, get_u16(head.data() + 2), "INDEX 记录");
        move_index_positions(data, [&](uint32_t v) { return v + delta; });
    };
    if (!now) {
        for (uint32_t index_at : sh.index_records) move(index_at - sh.bof);
        return;
    }
    // The records changed: the sheet's own INDEX records where they stand now.
    biff::RecordCursor cursor(*now, 0, "工作表");
    biff::SubstreamDepth depth;
    while (auto r = cursor.try_next()) {
        if (depth.of(r->type) == 1 && r->type == biff::rt::Index) move(r->offset);
        if (depth.closed()) break;
    }
}

Bytes WorkbookStream::write(const Edits& edits) const {
    Bytes bytes;
    bytes.reserve(stream_.size() + stream_.size() / 16 + 4096);
    StreamOut out(bytes);
    write(edits, out);
    return bytes;
}

void WorkbookStream::write(const Edits& edits, StreamOut& out) const {
    auto check_size = [&] {
        if (out.size() > UINT32_MAX) throw Error(ErrorKind::Unsupported, "工作簿过大：数据流超过 4 GB");
    };
    SaveWatcher watcher;  // from the end of the globals
    struct Unwatch {
        StreamOut& out;
        ~Unwatch() { out.set_watcher(nullptr); }
    } unwatch{out};

    std::vector<size_t> boundsheet_fields;
    std::vector<uint32_t> new_bof(sheets_.size(), 0);
    size_t sst_total_at = 0;
    bool cells_rewritten = strings_->strings_added();
    for (const auto& piece : pieces_) {
        switch (piece.kind) {
        case StreamPiece::Kind::Globals:
            sst_total_at = write_globals(out, boundsheet_fields, edits);
            if (sst_total_at) watcher.strings.emplace(out.size());
            out.set_watcher(&watcher);
            break;
        case StreamPiece::Kind::Other:
            out.append(std::span<const uint8_t>(stream_).subspan(piece.begin, piece.end - piece.begin));
            break;
        case StreamPiece::Kind::Sheet: {
            check_size();
            const uint32_t bof = uint32_t(out.size());
            new_bof[piece.sheet] = bof;
            if (edits.full_recalc && holds_formulas_) watcher.formulas.emplace(bof);
            if (piece.sheet < edits.written.size() && edits.written[piece.sheet]) {
                edits.written[piece.sheet]->write(out, bof);
                cells_rewritten = true;
            } else {
                const auto now = edits.copied.find(piece.sheet);
                copy_sheet(out, piece.sheet, now == edits.copied.end() ? nullptr : &now->second);
            }
            out.watch_held();
            watcher.formulas.reset();
            break;
        }
        }
        out.let_go();
    }
    check_size();
    out.watch_held();
    // Edits add and remove string cells; the total is counted again rather than followed, since some
    // writers (Gnumeric) store the unique count there. POI takes a zero total for a table without
    // strings and then trips over them, so a table that keeps strings counts at least one.
    if (sst_total_at && cells_rewritten) {
        uint32_t total = watcher.string_cells;
        if (total == 0 && strings_->size() > 0) total = 1;
        out.overwrite_u32(sst_total_at, total);
    }
    for (size_t k = 0; k < sheets_.size(); ++k) {
        if (!boundsheet_fields[k]) continue;
        out.overwrite_u32(boundsheet_fields[k], sheets_[k].has_substream ? new_bof[k] : sheets_[k].bof);
    }
}

}  // namespace xls
