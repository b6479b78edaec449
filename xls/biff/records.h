#pragma once
// BIFF8 records of the Workbook stream: a 2-byte type, a 2-byte length, then the data. Data longer
// than one record carries on in CONTINUE records, and strings split there repeat their flags byte.

#include "xls/base/byte_reader.h"
#include "xls/base/byte_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace xls::biff {

namespace rt {
constexpr uint16_t Formula = 0x0006;
constexpr uint16_t Eof = 0x000A;
constexpr uint16_t CalcCount = 0x000C;
constexpr uint16_t CalcMode = 0x000D;
constexpr uint16_t Precision = 0x000E;
constexpr uint16_t RefMode = 0x000F;
constexpr uint16_t Delta = 0x0010;
constexpr uint16_t Iteration = 0x0011;
constexpr uint16_t Protect = 0x0012;
constexpr uint16_t Password = 0x0013;
constexpr uint16_t Header = 0x0014;
constexpr uint16_t Footer = 0x0015;
constexpr uint16_t ExternSheet = 0x0017;
constexpr uint16_t Name = 0x0018;
constexpr uint16_t WinProtect = 0x0019;
constexpr uint16_t VerticalPageBreaks = 0x001A;
constexpr uint16_t HorizontalPageBreaks = 0x001B;
constexpr uint16_t Note = 0x001C;
constexpr uint16_t Selection = 0x001D;
constexpr uint16_t Date1904 = 0x0022;
constexpr uint16_t ExternName = 0x0023;
constexpr uint16_t LeftMargin = 0x0026;
constexpr uint16_t RightMargin = 0x0027;
constexpr uint16_t TopMargin = 0x0028;
constexpr uint16_t BottomMargin = 0x0029;
constexpr uint16_t PrintHeaders = 0x002A;
constexpr uint16_t PrintGridlines = 0x002B;
constexpr uint16_t FilePass = 0x002F;
constexpr uint16_t Font = 0x0031;
constexpr uint16_t Continue = 0x003C;
constexpr uint16_t Window1 = 0x003D;
constexpr uint16_t Backup = 0x0040;
constexpr uint16_t Pane = 0x0041;
constexpr uint16_t CodePage = 0x0042;
constexpr uint16_t Pls = 0x004D;
constexpr uint16_t DefColWidth = 0x0055;
constexpr uint16_t ExternCount = 0x0016;
constexpr uint16_t WriteAccess = 0x005C;
constexpr uint16_t Obj = 0x005D;
constexpr uint16_t Uncalced = 0x005E;
constexpr uint16_t SaveRecalc = 0x005F;
constexpr uint16_t ObjProtect = 0x0063;
constexpr uint16_t ColInfo = 0x007D;
constexpr uint16_t Guts = 0x0080;
constexpr uint16_t WsBool = 0x0081;
constexpr uint16_t GridSet = 0x0082;
constexpr uint16_t HCenter = 0x0083;
constexpr uint16_t VCenter = 0x0084;
constexpr uint16_t BoundSheet8 = 0x0085;
constexpr uint16_t WriteProtect = 0x0086;
constexpr uint16_t Country = 0x008C;
constexpr uint16_t HideObj = 0x008D;
constexpr uint16_t Sort = 0x0090;
constexpr uint16_t Palette = 0x0092;
constexpr uint16_t Sync = 0x0097;
constexpr uint16_t LPr = 0x0098;
constexpr uint16_t DxGCol = 0x0099;
constexpr uint16_t FnGroupName = 0x009A;
constexpr uint16_t FilterMode = 0x009B;
constexpr uint16_t BuiltInFnGroupCount = 0x009C;
constexpr uint16_t AutoFilterInfo = 0x009D;
constexpr uint16_t AutoFilter = 0x009E;
constexpr uint16_t Scl = 0x00A0;
constexpr uint16_t Setup = 0x00A1;
constexpr uint16_t ScenMan = 0x00AE;
constexpr uint16_t SxView = 0x00B0;
constexpr uint16_t MulRk = 0x00BD;
constexpr uint16_t MulBlank = 0x00BE;
constexpr uint16_t Mms = 0x00C1;
constexpr uint16_t RString = 0x00D6;
constexpr uint16_t DbCell = 0x00D7;
constexpr uint16_t BookBool = 0x00DA;
constexpr uint16_t ScenProtect = 0x00DD;
constexpr uint16_t Xf = 0x00E0;
constexpr uint16_t InterfaceHdr = 0x00E1;
constexpr uint16_t InterfaceEnd = 0x00E2;
constexpr uint16_t MergeCells = 0x00E5;
constexpr uint16_t BkHim = 0x00E9;
constexpr uint16_t MsoDrawingGroup = 0x00EB;
constexpr uint16_t MsoDrawing = 0x00EC;
constexpr uint16_t MsoDrawingSelection = 0x00ED;
constexpr uint16_t PhoneticInfo = 0x00EF;
constexpr uint16_t Sst = 0x00FC;
constexpr uint16_t LabelSst = 0x00FD;
constexpr uint16_t ExtSst = 0x00FF;
constexpr uint16_t RrTabId = 0x013D;
constexpr uint16_t UsesElfs = 0x0160;
constexpr uint16_t Dsf = 0x0161;
constexpr uint16_t CondFmt = 0x01B0;
constexpr uint16_t Cf = 0x01B1;
constexpr uint16_t DVal = 0x01B2;
constexpr uint16_t Excel9File = 0x01C0;
constexpr uint16_t RecalcId = 0x01C1;
constexpr uint16_t TxO = 0x01B6;
constexpr uint16_t HLink = 0x01B8;
constexpr uint16_t CodeName = 0x01BA;
constexpr uint16_t SupBook = 0x01AE;
constexpr uint16_t Prot4Rev = 0x01AF;
constexpr uint16_t Prot4RevPass = 0x01BC;
constexpr uint16_t ObProj = 0x01D3;
constexpr uint16_t Dv = 0x01BE;
constexpr uint16_t Dimensions = 0x0200;
constexpr uint16_t Blank = 0x0201;
constexpr uint16_t Number = 0x0203;
constexpr uint16_t Label = 0x0204;
constexpr uint16_t BoolErr = 0x0205;
constexpr uint16_t String = 0x0207;
constexpr uint16_t Row = 0x0208;
constexpr uint16_t Index = 0x020B;
constexpr uint16_t Array = 0x0221;
constexpr uint16_t DefaultRowHeight = 0x0225;
constexpr uint16_t Table = 0x0236;
constexpr uint16_t Window2 = 0x023E;
constexpr uint16_t Rk = 0x027E;
constexpr uint16_t Style = 0x0293;
constexpr uint16_t Format = 0x041E;
constexpr uint16_t ShrFmla = 0x04BC;
constexpr uint16_t HLinkTooltip = 0x0800;
constexpr uint16_t Bof = 0x0809;
constexpr uint16_t SheetExt = 0x0862;
constexpr uint16_t BookExt = 0x0863;
constexpr uint16_t FeatHdr = 0x0867;
constexpr uint16_t Feat = 0x0868;
constexpr uint16_t Theme = 0x0896;
constexpr uint16_t MtrSettings = 0x089A;
constexpr uint16_t CompressPictures = 0x089B;
constexpr uint16_t Compat12 = 0x088C;
constexpr uint16_t Dxf = 0x088D;
constexpr uint16_t TableStyles = 0x088E;
constexpr uint16_t StyleExt = 0x0892;
constexpr uint16_t XfCrc = 0x087C;
constexpr uint16_t XfExt = 0x087D;
constexpr uint16_t ForceFullCalculation = 0x08A3;
constexpr uint16_t WebPub = 0x0801;
constexpr uint16_t WOpt = 0x080B;
constexpr uint16_t CrErr = 0x0865;
constexpr uint16_t DConn = 0x0876;
constexpr uint16_t GuidTypeLib = 0x0897;
constexpr uint16_t ClrtClient = 0x105C;
constexpr uint16_t CondFmt12 = 0x0879;
constexpr uint16_t Cf12 = 0x087A;
constexpr uint16_t DConRef = 0x0051;
constexpr uint16_t DConName = 0x0052;
constexpr uint16_t Scenario = 0x00AF;
constexpr uint16_t Sxvd = 0x00B1;
constexpr uint16_t Sxvi = 0x00B2;
constexpr uint16_t SxIvd = 0x00B4;
constexpr uint16_t SxLi = 0x00B5;
constexpr uint16_t SxPi = 0x00B6;
constexpr uint16_t SxDi = 0x00C5;
constexpr uint16_t SxRule = 0x00F0;
constexpr uint16_t SxEx = 0x00F1;
constexpr uint16_t SxFilt = 0x00F2;
constexpr uint16_t SxDxf = 0x00F4;
constexpr uint16_t SxItm = 0x00F5;
constexpr uint16_t SxName = 0x00F6;
constexpr uint16_t SxSelect = 0x00F7;
constexpr uint16_t SxPair = 0x00F8;
constexpr uint16_t SxFmla = 0x00F9;
constexpr uint16_t SxFormat = 0x00FB;
constexpr uint16_t SxVdEx = 0x0100;
constexpr uint16_t LRng = 0x015F;
constexpr uint16_t UserSViewBegin = 0x01AA;
constexpr uint16_t Qsi = 0x01AD;
constexpr uint16_t DConBin = 0x01B5;
constexpr uint16_t QsiSxTag = 0x0802;
constexpr uint16_t DbQueryExt = 0x0803;
constexpr uint16_t TxtQry = 0x0805;
constexpr uint16_t Qsir = 0x0806;
constexpr uint16_t Qsif = 0x0807;
constexpr uint16_t SxViewEx = 0x080C;
constexpr uint16_t SxTh = 0x080D;
constexpr uint16_t SxViewEx9 = 0x0810;
constexpr uint16_t SxViewLink = 0x0858;
constexpr uint16_t SxAddl = 0x0864;
constexpr uint16_t CellWatch = 0x086C;
constexpr uint16_t FeatHdr11 = 0x0871;
constexpr uint16_t Feature11 = 0x0872;
constexpr uint16_t List12 = 0x0877;
constexpr uint16_t Feature12 = 0x0878;
constexpr uint16_t CfEx = 0x087B;
constexpr uint16_t SortData = 0x0895;
constexpr uint16_t BrAi = 0x1051;
}  // namespace rt

// Short name of a record type for developer output ("BOF", "SST"); nullptr when not known.
const char* record_name(uint16_t type);
// Every id of `rt`, for the test that keeps record_name and rt in step.
std::span<const uint16_t> known_record_types();

constexpr size_t kMaxRecordData = 8224;
constexpr size_t kRecordHeader = 4;

// BOF types (dt) and the BIFF8 version.
constexpr uint16_t kBiff8Version = 0x0600;
constexpr uint16_t kBofGlobals = 0x0005;
constexpr uint16_t kBofVbModule = 0x0006;
constexpr uint16_t kBofWorksheet = 0x0010;
constexpr uint16_t kBofChart = 0x0020;
constexpr uint16_t kBofMacro = 0x0040;
constexpr uint16_t kBofWorkspace = 0x0100;

// One record in place: `offset` is where its header stands in the stream.
struct Record {
    uint32_t offset = 0;
    uint16_t type = 0;
    uint16_t length = 0;
    std::span<const uint8_t> data;

    uint32_t end() const { return offset + uint32_t(kRecordHeader) + length; }
};

// Damaged at `offset`: the stream too large to address, the header or the data cut short. The cold
// half of record_at and RecordCursor::next.
[[noreturn]] void bad_record(std::span<const uint8_t> stream, size_t offset, const char* what);

// The record at `offset`, checked against the stream's end.
inline Record record_at(std::span<const uint8_t> stream, size_t offset, const char* what) {
    // Offsets are 32-bit in the format; a stream beyond that cannot be addressed by its own records.
    if (stream.size() <= UINT32_MAX && offset <= stream.size() && stream.size() - offset >= kRecordHeader) {
        const uint8_t* p = stream.data() + offset;
        const uint16_t length = get_u16(p + 2);
        if (stream.size() - offset - kRecordHeader >= length)
            return Record{uint32_t(offset), get_u16(p), length, {p + kRecordHeader, length}};
    }
    bad_record(stream, offset, what);
}

// Walks record headers over a stream, from `start`. Damaged when a header or its data would run past
// the end. Records longer than 8224 bytes are accepted when they fit: some writers make them.
// Inline: every cell of a sheet goes through here, several times per open and save.
class RecordCursor {
public:
    RecordCursor(std::span<const uint8_t> stream, size_t start, const char* what)
        : stream_(stream), limit_(stream.size() > UINT32_MAX ? 0 : stream.size()), pos_(std::min(start, limit_)),
          what_(what) {}

    bool at_end() const { return pos_ >= stream_.size(); }
    size_t offset() const { return pos_; }
    // Damaged when fewer than 4 bytes remain or the data is cut short.
    Record next() {
        if (auto r = try_next()) return *r;
        bad_record(stream_, pos_, what_);
    }
    // next(), also Damaged ("<NAME> 记录过短") when the record is shorter than min_length: for a
    // reader that takes the record's fields and cannot do without them.
    Record next_long_enough();
    // For walks over a stream this engine laid out itself: nullopt at the end or where a record is
    // cut short, so the walk stops there.
    std::optional<Record> try_next() {
        // pos_ never passes limit_, so the differences cannot wrap.
        const size_t left = limit_ - pos_;
        if (left < kRecordHeader) return std::nullopt;
        const uint8_t* p = stream_.data() + pos_;
        const uint16_t length = get_u16(p + 2);
        if (left - kRecordHeader < length) return std::nullopt;
        Record r{uint32_t(pos_), get_u16(p), length, {p + kRecordHeader, length}};
        pos_ += kRecordHeader + length;
        return r;
    }
    // The record at the cursor without moving; nullopt at the end.
    std::optional<Record> peek() const {
        if (at_end()) return std::nullopt;
        return record_at(stream_, pos_, what_);
    }

private:
    std::span<const uint8_t> stream_;
    size_t limit_;  // the stream's size, 0 for one too large to address
    size_t pos_;
    const char* what_;
};

namespace detail {
// Past the highest type with a minimum length.
constexpr size_t kMinLengthTypes = 0x0880;

constexpr std::array<uint8_t, kMinLengthTypes> min_lengths() {
    // Only the fields a reader of ours takes from a record of that type.
    std::array<uint8_t, kMinLengthTypes> t{};
    t[rt::CodePage] = 2;   // cv
    t[rt::Window2] = 2;    // grbit
    t[rt::DxGCol] = 2;     // dxgCol
    t[rt::DbCell] = 4;     // dbRtrw
    t[rt::SupBook] = 4;    // ctab, cch
    t[rt::ExtSst] = 2;     // dsst
    t[rt::Sst] = 8;        // cstTotal, cstUnique
    t[rt::RecalcId] = 8;   // frtHeaderOld, dwBuild
    t[rt::ColInfo] = 10;   // colFirst .. flags
    t[rt::LabelSst] = 10;  // cell, isst
    t[rt::TxO] = 14;       // up to cchText
    t[rt::Index] = 16;     // up to ibXF
    t[rt::Row] = 16;       // what the sheet model reads
    t[rt::DVal] = 18;      // up to idObj
    t[rt::CfEx] = 18;      // frtRefHeaderNoGrbit, fIsCF12, nID
    return t;
}
inline constexpr std::array<uint8_t, kMinLengthTypes> kMinLengths = min_lengths();
}  // namespace detail

// The fewest data bytes a record of `type` must hold to be read; 0 when any length will do.
constexpr size_t min_length(uint16_t type) { return type < detail::kMinLengthTypes ? detail::kMinLengths[type] : 0; }
// A record that does not hold them: the lenient readers pass it over, the others refuse it.
constexpr bool long_enough(const Record& r) { return r.length >= min_length(r.type); }

// One record with its header.
void put_record(Bytes& out, uint16_t type, std::span<const uint8_t> data);
// Data longer than one record: the first piece, then CONTINUE records of at most kMaxRecordData.
void put_continued_record(Bytes& out, uint16_t type, std::span<const uint8_t> data);

// The data of one record and of the CONTINUE records after it, read as one sequence. Reads of plain
// fields run on across record boundaries; string characters re-read the flags byte that begins
// each continuation, as XLUnicodeRichExtendedString requires.
class ContinuedReader {
public:
    // `segments`: the data of the first record, then of each CONTINUE; `stream_offset`, where the
    // first one's data stands, lets a damage report say where in the stream it is.
    ContinuedReader(std::span<const std::span<const uint8_t>> segments, const char* what, size_t stream_offset = 0);
    ContinuedReader(std::span<const std::span<const uint8_t>> segments, const char* what, const Record& first);

    struct Position {
        size_t segment = 0;
        size_t offset = 0;  // within the segment's data
    };
    Position position() const { return {seg_, off_}; }
    void seek(Position p);
    bool at_end() const;

    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    void skip(size_t n);
    // Appends n bytes as they stand (no flags handling) to `out`.
    void copy(size_t n, std::vector<uint8_t>& out);
    // `count` characters that began with the given fHighByte; a continuation switches to the flags
    // byte at its start. Appends UTF-16 code units.
    void chars(size_t count, bool high_byte, std::u16string& out);
    // Skips `count` characters the same way.
    void skip_chars(size_t count, bool high_byte);

    [[noreturn]] void fail(const std::string& why) const;

private:
    // Moves to the next segment when the current one is used up; false when there is none.
    bool settle();
    // chars and skip_chars: `out` null to skip.
    void walk_chars(size_t count, bool high_byte, std::u16string* out);

    std::span<const std::span<const uint8_t>> segs_;
    const char* what_;
    size_t stream_offset_ = 0;
    size_t seg_ = 0;
    size_t off_ = 0;
};

}  // namespace xls::biff
