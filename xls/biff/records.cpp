#include "xls/biff/records.h"

#include "xls/base/byte_writer.h"

#include <algorithm>

namespace xls::biff {

const char* record_name(uint16_t type) {
    switch (type) {
    case rt::Formula: return "FORMULA";
    case rt::Eof: return "EOF";
    case rt::CalcCount: return "CALCCOUNT";
    case rt::CalcMode: return "CALCMODE";
    case rt::Precision: return "PRECISION";
    case rt::RefMode: return "REFMODE";
    case rt::Delta: return "DELTA";
    case rt::Iteration: return "ITERATION";
    case rt::Protect: return "PROTECT";
    case rt::Password: return "PASSWORD";
    case rt::Header: return "HEADER";
    case rt::Footer: return "FOOTER";
    case rt::ExternCount: return "EXTERNCOUNT";
    case rt::ExternSheet: return "EXTERNSHEET";
    case rt::Name: return "NAME";
    case rt::WinProtect: return "WINPROTECT";
    case rt::VerticalPageBreaks: return "VERTICALPAGEBREAKS";
    case rt::HorizontalPageBreaks: return "HORIZONTALPAGEBREAKS";
    case rt::Note: return "NOTE";
    case rt::Selection: return "SELECTION";
    case rt::Date1904: return "DATE1904";
    case rt::ExternName: return "EXTERNNAME";
    case rt::LeftMargin: return "LEFTMARGIN";
    case rt::RightMargin: return "RIGHTMARGIN";
    case rt::TopMargin: return "TOPMARGIN";
    case rt::BottomMargin: return "BOTTOMMARGIN";
    case rt::PrintHeaders: return "PRINTHEADERS";
    case rt::PrintGridlines: return "PRINTGRIDLINES";
    case rt::FilePass: return "FILEPASS";
    case rt::Font: return "FONT";
    case rt::Continue: return "CONTINUE";
    case rt::Window1: return "WINDOW1";
    case rt::Backup: return "BACKUP";
    case rt::Pane: return "PANE";
    case rt::CodePage: return "CODEPAGE";
    case rt::Pls: return "PLS";
    case rt::DefColWidth: return "DEFCOLWIDTH";
    case rt::WriteAccess: return "WRITEACCESS";
    case rt::Obj: return "OBJ";
    case rt::Uncalced: return "UNCALCED";
    case rt::SaveRecalc: return "SAVERECALC";
    case rt::ObjProtect: return "OBJPROTECT";
    case rt::ColInfo: return "COLINFO";
    case rt::Guts: return "GUTS";
    case rt::WsBool: return "WSBOOL";
    case rt::GridSet: return "GRIDSET";
    case rt::HCenter: return "HCENTER";
    case rt::VCenter: return "VCENTER";
    case rt::BoundSheet8: return "BOUNDSHEET8";
    case rt::WriteProtect: return "WRITEPROT";
    case rt::Country: return "COUNTRY";
    case rt::HideObj: return "HIDEOBJ";
    case rt::Sort: return "SORT";
    case rt::Palette: return "PALETTE";
    case rt::Sync: return "SYNC";
    case rt::LPr: return "LPR";
    case rt::DxGCol: return "DXGCOL";
    case rt::FnGroupName: return "FNGROUPNAME";
    case rt::FilterMode: return "FILTERMODE";
    case rt::BuiltInFnGroupCount: return "BUILTINFNGROUPCOUNT";
    case rt::AutoFilterInfo: return "AUTOFILTERINFO";
    case rt::AutoFilter: return "AUTOFILTER";
    case rt::Scl: return "SCL";
    case rt::Setup: return "SETUP";
    case rt::ScenMan: return "SCENMAN";
    case rt::SxView: return "SXVIEW";
    case rt::MulRk: return "MULRK";
    case rt::MulBlank: return "MULBLANK";
    case rt::Mms: return "MMS";
    case rt::RString: return "RSTRING";
    case rt::DbCell: return "DBCELL";
    case rt::BookBool: return "BOOKBOOL";
    case rt::ScenProtect: return "SCENPROTECT";
    case rt::Xf: return "XF";
    case rt::InterfaceHdr: return "INTERFACEHDR";
    case rt::InterfaceEnd: return "INTERFACEEND";
    case rt::MergeCells: return "MERGECELLS";
    case rt::BkHim: return "BKHIM";
    case rt::MsoDrawingGroup: return "MSODRAWINGGROUP";
    case rt::MsoDrawing: return "MSODRAWING";
    case rt::MsoDrawingSelection: return "MSODRAWINGSELECTION";
    case rt::PhoneticInfo: return "PHONETICINFO";
    case rt::Sst: return "SST";
    case rt::LabelSst: return "LABELSST";
    case rt::ExtSst: return "EXTSST";
    case rt::RrTabId: return "RRTABID";
    case rt::UsesElfs: return "USESELFS";
    case rt::Dsf: return "DSF";
    case rt::CondFmt: return "CONDFMT";
    case rt::Cf: return "CF";
    case rt::DVal: return "DVAL";
    case rt::Excel9File: return "EXCEL9FILE";
    case rt::RecalcId: return "RECALCID";
    case rt::TxO: return "TXO";
    case rt::HLink: return "HLINK";
    case rt::CodeName: return "CODENAME";
    case rt::SupBook: return "SUPBOOK";
    case rt::Prot4Rev: return "PROT4REV";
    case rt::Prot4RevPass: return "PROT4REVPASS";
    case rt::ObProj: return "OBPROJ";
    case rt::Dv: return "DV";
    case rt::Dimensions: return "DIMENSIONS";
    case rt::Blank: return "BLANK";
    case rt::Number: return "NUMBER";
    case rt::Label: return "LABEL";
    case rt::BoolErr: return "BOOLERR";
    case rt::String: return "STRING";
    case rt::Row: return "ROW";
    case rt::Index: return "INDEX";
    case rt::Array: return "ARRAY";
    case rt::DefaultRowHeight: return "DEFAULTROWHEIGHT";
    case rt::Table: return "TABLE";
    case rt::Window2: return "WINDOW2";
    case rt::Rk: return "RK";
    case rt::Style: return "STYLE";
    case rt::Format: return "FORMAT";
    case rt::ShrFmla: return "SHRFMLA";
    case rt::HLinkTooltip: return "HLINKTOOLTIP";
    case rt::Bof: return "BOF";
    case rt::SheetExt: return "SHEETEXT";
    case rt::BookExt: return "BOOKEXT";
    case rt::FeatHdr: return "FEATHDR";
    case rt::Feat: return "FEAT";
    case rt::Theme: return "THEME";
    case rt::MtrSettings: return "MTRSETTINGS";
    case rt::CompressPictures: return "COMPRESSPICTURES";
    case rt::Compat12: return "COMPAT12";
    case rt::Dxf: return "DXF";
    case rt::TableStyles: return "TABLESTYLES";
    case rt::StyleExt: return "STYLEEXT";
    case rt::XfCrc: return "XFCRC";
    case rt::XfExt: return "XFEXT";
    case rt::ForceFullCalculation: return "FORCEFULLCALCULATION";
    case rt::WebPub: return "WEBPUB";
    case rt::WOpt: return "WOPT";
    case rt::CrErr: return "CRERR";
    case rt::DConn: return "DCONN";
    case rt::GuidTypeLib: return "GUIDTYPELIB";
    case rt::ClrtClient: return "CLRTCLIENT";
    case rt::CondFmt12: return "CONDFMT12";
    case rt::Cf12: return "CF12";
    case rt::DConRef: return "DCONREF";
    case rt::DConName: return "DCONNAME";
    case rt::Scenario: return "SCENARIO";
    case rt::Sxvd: return "SXVD";
    case rt::Sxvi: return "SXVI";
    case rt::SxIvd: return "SXIVD";
    case rt::SxLi: return "SXLI";
    case rt::SxPi: return "SXPI";
    case rt::SxDi: return "SXDI";
    case rt::SxRule: return "SXRULE";
    case rt::SxEx: return "SXEX";
    case rt::SxFilt: return "SXFILT";
    case rt::SxDxf: return "SXDXF";
    case rt::SxItm: return "SXITM";
    case rt::SxName: return "SXNAME";
    case rt::SxSelect: return "SXSELECT";
    case rt::SxPair: return "SXPAIR";
    case rt::SxFmla: return "SXFMLA";
    case rt::SxFormat: return "SXFORMAT";
    case rt::SxVdEx: return "SXVDEX";
    case rt::LRng: return "LRNG";
    case rt::UserSViewBegin: return "USERSVIEWBEGIN";
    case rt::Qsi: return "QSI";
    case rt::DConBin: return "DCONBIN";
    case rt::QsiSxTag: return "QSISXTAG";
    case rt::DbQueryExt: return "DBQUERYEXT";
    case rt::TxtQry: return "TXTQRY";
    case rt::Qsir: return "QSIR";
    case rt::Qsif: return "QSIF";
    case rt::SxViewEx: return "SXVIEWEX";
    case rt::SxTh: return "SXTH";
    case rt::SxViewEx9: return "SXVIEWEX9";
    case rt::SxViewLink: return "SXVIEWLINK";
    case rt::SxAddl: return "SXADDL";
    case rt::CellWatch: return "CELLWATCH";
    case rt::FeatHdr11: return "FEATHDR11";
    case rt::Feature11: return "FEATURE11";
    case rt::List12: return "LIST12";
    case rt::Feature12: return "FEATURE12";
    case rt::CfEx: return "CFEX";
    case rt::SortData: return "SORTDATA";
    case rt::BrAi: return "BRAI";
    default: return nullptr;
    }
}

namespace {

constexpr uint16_t kKnownTypes[] = {
    rt::Formula, rt::Eof, rt::CalcCount, rt::CalcMode, rt::Precision, rt::RefMode, rt::Delta, rt::Iteration,
    rt::Protect, rt::Password, rt::Header, rt::Footer, rt::ExternSheet, rt::Name, rt::WinProtect,
    rt::VerticalPageBreaks, rt::HorizontalPageBreaks, rt::Note, rt::Selection, rt::Date1904, rt::ExternName,
    rt::LeftMargin, rt::RightMargin, rt::TopMargin, rt::BottomMargin, rt::PrintHeaders, rt::PrintGridlines,
    rt::FilePass, rt::Font, rt::Continue, rt::Window1, rt::Backup, rt::Pane, rt::CodePage, rt::Pls,
    rt::DefColWidth, rt::ExternCount, rt::WriteAccess, rt::Obj, rt::Uncalced, rt::SaveRecalc, rt::ObjProtect,
    rt::ColInfo, rt::Guts, rt::WsBool, rt::GridSet, rt::HCenter, rt::VCenter, rt::BoundSheet8,
    rt::WriteProtect, rt::Country, rt::HideObj, rt::Sort, rt::Palette, rt::Sync, rt::LPr, rt::DxGCol,
    rt::FnGroupName, rt::FilterMode, rt::BuiltInFnGroupCount, rt::AutoFilterInfo, rt::AutoFilter, rt::Scl,
    rt::Setup, rt::ScenMan, rt::SxView, rt::MulRk, rt::MulBlank, rt::Mms, rt::RString, rt::DbCell,
    rt::BookBool, rt::ScenProtect, rt::Xf, rt::InterfaceHdr, rt::InterfaceEnd, rt::MergeCells, rt::BkHim,
    rt::MsoDrawingGroup, rt::MsoDrawing, rt::MsoDrawingSelection, rt::PhoneticInfo, rt::Sst, rt::LabelSst,
    rt::ExtSst, rt::RrTabId, rt::UsesElfs, rt::Dsf, rt::CondFmt, rt::Cf, rt::DVal, rt::Excel9File,
    rt::RecalcId, rt::TxO, rt::HLink, rt::CodeName, rt::SupBook, rt::Prot4Rev, rt::Prot4RevPass, rt::ObProj,
    rt::Dv, rt::Dimensions, rt::Blank, rt::Number, rt::Label, rt::BoolErr, rt::String, rt::Row, rt::Index,
    rt::Array, rt::DefaultRowHeight, rt::Table, rt::Window2, rt::Rk, rt::Style, rt::Format, rt::ShrFmla,
    rt::HLinkTooltip, rt::Bof, rt::SheetExt, rt::BookExt, rt::FeatHdr, rt::Feat, rt::Theme, rt::MtrSettings,
    rt::CompressPictures, rt::Compat12, rt::Dxf, rt::TableStyles, rt::StyleExt, rt::XfCrc, rt::XfExt,
    rt::ForceFullCalculation, rt::WebPub, rt::WOpt, rt::CrErr, rt::DConn, rt::GuidTypeLib, rt::ClrtClient,
    rt::CondFmt12, rt::Cf12, rt::DConRef, rt::DConName, rt::Scenario, rt::Sxvd, rt::Sxvi, rt::SxIvd, rt::SxLi,
    rt::SxPi, rt::SxDi, rt::SxRule, rt::SxEx, rt::SxFilt, rt::SxDxf, rt::SxItm, rt::SxName, rt::SxSelect,
    rt::SxPair, rt::SxFmla, rt::SxFormat, rt::SxVdEx, rt::LRng, rt::UserSViewBegin, rt::Qsi, rt::DConBin,
    rt::QsiSxTag, rt::DbQueryExt, rt::TxtQry, rt::Qsir, rt::Qsif, rt::SxViewEx, rt::SxTh, rt::SxViewEx9,
    rt::SxViewLink, rt::SxAddl, rt::CellWatch, rt::FeatHdr11, rt::Feature11, rt::List12, rt::Feature12,
    rt::CfEx, rt::SortData, rt::BrAi,
};

}  // namespace

std::span<const uint16_t> known_record_types() {
    return kKnownTypes;
}

void put_record(Bytes& out, uint16_t type, std::span<const uint8_t> data) {
    put_u16(out, type);
    put_u16(out, uint16_t(data.size()));
    put_bytes(out, data);
}

void put_continued_record(Bytes& out, uint16_t type, std::span<const uint8_t> data) {
    size_t first = std::min(data.size(), kMaxRecordData);
    put_record(out, type, data.first(first));
    for (size_t at = first; at < data.size(); at += kMaxRecordData)
        put_record(out, rt::Continue, data.subspan(at, std::min(kMaxRecordData, data.size() - at)));
}

Record RecordCursor::next_long_enough() {
    Record r = next();
    if (!long_enough(r)) {
        const char* name = record_name(r.type);
        damaged(what_, r.offset, std::string(name ? name : "未知") + " 记录过短");
    }
    return r;
}

void bad_record(std::span<const uint8_t> stream, size_t offset, const char* what) {
    if (stream.size() > UINT32_MAX) damaged(what, 0, "数据流过大");
    if (offset > stream.size() || stream.size() - offset < kRecordHeader) damaged(what, offset, "记录头被截断");
    damaged(what, offset, "记录数据被截断");
}

ContinuedReader::ContinuedReader(std::span<const std::span<const uint8_t>> segments, const char* what,
                                 size_t stream_offset)
    : segs_(segments), what_(what), stream_offset_(stream_offset) {}

ContinuedReader::ContinuedReader(std::span<const std::span<const uint8_t>> segments, const char* what,
                                 const Record& first)
    : ContinuedReader(segments, what, size_t(first.offset) + kRecordHeader) {}

void ContinuedReader::seek(Position p) {
    if (p.segment >= segs_.size() || p.offset > segs_[p.segment].size()) fail("位置超出记录");
    seg_ = p.segment;
    off_ = p.offset;
}

bool ContinuedReader::settle() {
    while (seg_ < segs_.size() && off_ >= segs_[seg_].size()) {
        if (seg_ + 1 >= segs_.size()) return false;
        ++seg_;
        off_ = 0;
    }
    return seg_ < segs_.size();
}

bool ContinuedReader::at_end() const {
    for (size_t s = seg_; s < segs_.size(); ++s)
        if ((s == seg_ ? segs_[s].size() - std::min(off_, segs_[s].size()) : segs_[s].size()) > 0) return false;
    return true;
}

uint8_t ContinuedReader::u8() {
    if (!settle()) fail("数据被截断");
    return segs_[seg_][off_++];
}

uint16_t ContinuedReader::u16() {
    uint16_t lo = u8();
    return uint16_t(lo | u8() << 8);
}

uint32_t ContinuedReader::u32() {
    uint32_t lo = u16();
    return lo | uint32_t(u16()) << 16;
}

void ContinuedReader::skip(size_t n) {
    while (n > 0) {
        if (!settle()) fail("数据被截断");
        size_t take = std::min(n, segs_[seg_].size() - off_);
        off_ += take;
        n -= take;
    }
}

void ContinuedReader::copy(size_t n, std::vector<uint8_t>& out) {
    while (n > 0) {
        if (!settle()) fail("数据被截断");
        size_t take = std::min(n, segs_[seg_].size() - off_);
        auto part = segs_[seg_].subspan(off_, take);
        out.insert(out.end(), part.begin(), part.end());
        off_ += take;
        n -= take;
    }
}

void ContinuedReader::chars(size_t count, bool high_byte, std::u16string& out) { walk_chars(count, high_byte, &out); }

void ContinuedReader::skip_chars(size_t count, bool high_byte) { walk_chars(count, high_byte, nullptr); }

void ContinuedReader::walk_chars(size_t count, bool high_byte, std::u16string* out) {
    while (count > 0) {
        if (seg_ >= segs_.size()) fail("字符串被截断");
        size_t avail = segs_[seg_].size() - off_;
        size_t width = high_byte ? 2 : 1;
        if (avail < width) {
            // The rest of this record cannot hold a character: the string goes on in the next
            // one, which starts with its own flags byte.
            if (seg_ + 1 >= segs_.size()) fail("字符串被截断");
            ++seg_;
            off_ = 0;
            if (segs_[seg_].empty()) fail("续记录为空");
            high_byte = (segs_[seg_][off_++] & 0x01) != 0;
            continue;
        }
        size_t take = std::min(count, avail / width);
        if (out) {
            const uint8_t* p = segs_[seg_].data() + off_;
            for (size_t i = 0; i < take; ++i)
                out->push_back(high_byte ? char16_t(p[2 * i] | p[2 * i + 1] << 8) : char16_t(p[i]));
        }
        off_ += take * width;
        count -= take;
    }
}

void ContinuedReader::fail(const std::string& why) const {
    // The segments are the data of consecutive records, each after a header of its own.
    size_t at = stream_offset_ + off_;
    for (size_t s = 0; s < seg_ && s < segs_.size(); ++s) at += segs_[s].size() + kRecordHeader;
    damaged(what_, at, why);
}

}  // namespace xls::biff
