#pragma once
// The Workbook stream of a BIFF8 workbook as found: the globals substream as a list of records in
// place, and one BOF..EOF substream per sheet located through its BOUNDSHEET8. Nothing is copied
// on reading; writing copies everything no edit touched and derives what depends on positions.

#include "xls/base/byte_writer.h"
#include "xls/biff/records.h"
#include "xls/biff/drawing_group.h"
#include "xls/biff/shared_strings_table.h"
#include "xls/base/file_buffer.h"
#include "xls/base/sheet_info.h"
#include "xls/base/stream_out.h"

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace xls {

// One sheet's substream, [bof, end) in the stream.
struct SheetSubstream {
    SheetInfo info;
    uint8_t boundsheet_type = 0;    // dt of BOUNDSHEET8
    size_t boundsheet_record = 0;   // index in WorkbookStream::globals()
    bool has_substream = true;      // false only for a VB module sheet that has none
    bool holds_formulas = false;    // a FORMULA or ARRAY record inside it
    uint32_t bof = 0;
    uint32_t end = 0;
    std::vector<uint32_t> index_records;  // stream offsets of the substream's own INDEX records
};

// The `length` bytes at `at`, for a record found at an offset computed at run time; beyond `bytes`
// is damage, never a write.
inline std::span<uint8_t> checked_data(std::span<uint8_t> bytes, size_t at, size_t length, const char* what) {
    if (at > bytes.size() || length > bytes.size() - at) damaged(what, at, "记录超出数据末尾");
    return bytes.subspan(at, length);
}

// INDEX holds absolute stream positions after its fixed part (ibXF at 12, then rgibRw); a zero
// means "not given" and stays zero. `moved` maps an old position to its new one.
template <class Moved>
void move_index_positions(std::span<uint8_t> payload, Moved moved) {
    WritableBytes index(payload, "INDEX 记录");
    for (size_t f = 12; f + 4 <= payload.size(); f += 4)
        if (uint32_t v = index.u32(f); v != 0) index.set_u32(f, uint32_t(moved(v)));
}

// One entry of EXTERNSHEET: which SUPBOOK, and the range of its sheets a 3D reference names.
struct Xti {
    uint16_t supbook = 0;
    int16_t first_sheet = 0;  // -1: none, -2: the workbook itself (a workbook-level name)
    int16_t last_sheet = 0;
};

enum class SupBookKind : uint8_t { ThisWorkbook, AddIn, External, Other };

// A stretch of the stream in file order: the globals, a sheet, or bytes outside any substream
// (padding after the last EOF, or leftovers of other writers), which are kept as they are.
struct StreamPiece {
    enum class Kind : uint8_t { Globals, Sheet, Other } kind = Kind::Other;
    size_t sheet = 0;  // Sheet: index into sheets()
    uint32_t begin = 0;
    uint32_t end = 0;
};

class WorkbookStream {
public:
    // Takes the stream's bytes. Throws Error without a file name: OldFormat for BIFF before 8,
    // Encrypted for FILEPASS, Damaged for anything that contradicts itself.
    static WorkbookStream parse(Bytes stream);
    // The same for a stream that stands at [offset, offset + size) of `file` (the buffer it was
    // read into), which it keeps: no copy of the bulk.
    static WorkbookStream parse(FileBuffer file, size_t offset, size_t size);
    // A stream decrypted by its reader: FILEPASS stays among the globals as any other record, for
    // the writer to copy and the caller to encrypt the written stream again.
    static WorkbookStream parse_decrypted(Bytes stream);
    WorkbookStream(WorkbookStream&&) noexcept = default;
    WorkbookStream& operator=(WorkbookStream&&) noexcept = default;
    WorkbookStream(const WorkbookStream&) = delete;  // its records point into its own bytes
    WorkbookStream& operator=(const WorkbookStream&) = delete;

    std::span<const uint8_t> bytes() const { return stream_; }
    const std::vector<biff::Record>& globals() const { return globals_; }
    const std::vector<SheetSubstream>& sheets() const { return sheets_; }
    const std::vector<StreamPiece>& pieces() const { return pieces_; }
    std::span<const uint8_t> substream(size_t sheet) const;
    uint16_t codepage() const { return codepage_; }

    SharedStringsTable& strings() { return *strings_; }
    const SharedStringsTable& strings() const { return *strings_; }

    // For rewriting references: EXTERNSHEET's XTI table and the kind of each SUPBOOK.
    const std::vector<Xti>& externsheet() const { return xti_; }
    const std::vector<SupBookKind>& supbooks() const { return supbooks_; }
    // Whether 3D references through XTI `ixti` name sheet `sheet` (by BOUNDSHEET8 order) alone.
    bool xti_names_sheet(uint16_t ixti, size_t sheet) const;

    // NAME records (defined names), in file order: the data of each with its CONTINUE records
    // joined. StreamEdits::names replaces them.
    size_t name_count() const { return names_.size(); }
    Bytes name_data(size_t name) const;

    // What a save writes, all of it known before the first byte: nothing calls back up.
    struct Edits {
        // By sheet: the ones written anew; a sheet without one (or past the end) is copied.
        std::vector<const SubstreamWriter*> written;
        // Copied sheets whose records changed, by sheet: the substream as it now reads, INDEX and
        // DBCELL following its records, INDEX's positions counting from where the sheet stood.
        std::map<size_t, Bytes> copied;
        // New payloads of NAME records by their number, split into CONTINUE records as needed.
        std::map<size_t, Bytes> names;
        // New payloads of other records of the globals by their index in globals() (DCONREF).
        std::map<size_t, Bytes> globals;
        // Makes spreadsheet programs recalculate every formula on load: RECALCID's engine build
        // is written as 0, below that of any Excel, and every FORMULA and ARRAY of every sheet
        // gets fAlwaysCalc (LibreOffice and others go by that); both keep record sizes.
        bool full_recalc = false;
        // Shapes that sheets' drawings lose: the drawing group's counts follow (sizes stay).
        std::vector<RemovedShapes> removed_shapes;
    };
    // The new stream. Throws Error(Unsupported) when it would outgrow 32-bit stream offsets.
    Bytes write(const Edits& edits) const;
    // The same into `out`, which starts empty and is left to be finished by the caller.
    void write(const Edits& edits, StreamOut& out) const;
    // Whether a FORMULA or ARRAY record may stand anywhere in the stream, from the walk that found
    // the sheets: without any, no formula needs a mark or a cached result after edits (which add none).
    bool holds_formulas() const { return holds_formulas_; }


private:
    WorkbookStream() = default;
    void read();  // the globals, then where each sheet stands
    void parse_globals();
    void locate_sheets();
    // Returns where the SST's total count stands in `out`, or 0 when no SST was written.
    size_t write_globals(StreamOut& out, std::vector<size_t>& boundsheet_fields, const Edits& edits) const;
    void copy_sheet(StreamOut& out, size_t sheet, const Bytes* now) const;
    void put_drawing_group(Bytes& out, size_t index, std::span<const RemovedShapes> removed) const;

    std::variant<Bytes, FileBuffer> storage_;
    std::span<const uint8_t> stream_;  // in storage_
    std::vector<biff::Record> globals_;
    uint32_t globals_end_ = 0;
    std::vector<SheetSubstream> sheets_;
    std::vector<StreamPiece> pieces_;
    uint16_t codepage_ = 1252;
    bool holds_formulas_ = false;
    bool decrypted_ = false;
    std::unique_ptr<SharedStringsTable> strings_;
    std::optional<size_t> sst_record_;     // index in globals_
    std::optional<size_t> extsst_record_;
    std::optional<size_t> recalcid_record_;
    std::vector<size_t> names_;            // indices in globals_
    std::vector<Xti> xti_;
    std::vector<SupBookKind> supbooks_;
};

// Number of CONTINUE records that follow globals()[index].
size_t continue_count(const std::vector<biff::Record>& records, size_t index);

}  // namespace xls
