#pragma once
// The SST of a workbook stream, read in place: entries are found once and decoded on demand, and an
// SST that gained no strings is written back as its original records. Strings added by edits go
// after the original ones, so every original entry keeps its bytes; EXTSST is then derived again.

#include "xls/biff/records.h"
#include "xls/biff/shared_strings.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace xls {

class SharedStringsTable final : public SharedStrings {
public:
    // A workbook with no SST record.
    SharedStringsTable() = default;
    // `records`: the SST record and the CONTINUE records after it, inside the workbook stream, which
    // must outlive the table. Throws Error(Damaged) for a string that runs past the data.
    static std::unique_ptr<SharedStringsTable> parse(std::span<const biff::Record> records);

    size_t size() const override { return entries_.size() + added_.size(); }
    // Not safe to call from two threads at once: it keeps the texts it decoded last.
    std::string text(uint32_t index) const override;
    uint32_t add(std::string_view utf8) override;
    void count_reference(int delta) override;

    bool present() const { return !segments_.empty(); }
    bool strings_added() const { return !added_.empty(); }
    uint32_t total_count() const { return total_; }
    uint32_t unique_count() const { return unique_; }
    // Whether entry `index` has formatting runs or phonetic data.
    bool rich(uint32_t index) const;

    // Where an original entry's first byte stands: record number (0 = SST) and offset in its data.
    struct EntryPosition {
        uint32_t segment = 0;
        uint32_t offset = 0;
    };
    const std::vector<EntryPosition>& entry_positions() const { return entries_; }

    // Where the written SST put its strings, for EXTSST.
    struct Layout {
        std::vector<uint32_t> segment_data_at;  // stream offset of each record's data
        std::vector<std::pair<uint32_t, uint16_t>> added;  // added strings: stream offset, offset in record
    };
    // SST (with CONTINUE records) appended to `out`, whose size is taken as the absolute stream
    // offset where the SST record begins. With no strings added the original records come back as
    // they were (the total count updated). A table that was not read from a record writes nothing
    // until a string is added.
    Layout write(Bytes& out) const;
    // EXTSST for the SST as `write` laid it out: one bucket per extsst_bucket_size() strings, each
    // with the stream offset of its first string and that string's offset in its record.
    void write_extsst(Bytes& out, const Layout& layout) const;

private:
    void index_texts();
    std::string decode(uint32_t index) const;

    // Texts read again and again (a contract, an open mark) are decoded once: a few slots, each
    // for the entries whose index falls on it.
    struct DecodedText {
        uint32_t index = UINT32_MAX;
        std::string text;
    };
    mutable std::array<DecodedText, 64> decoded_;

    std::vector<std::span<const uint8_t>> segments_;
    size_t data_offset_ = 0;  // where the SST's data stands in the stream, for damage reports
    std::vector<EntryPosition> entries_;
    EntryPosition end_{};  // just past the last entry read
    std::vector<std::u16string> added_;
    std::unordered_map<std::string, uint32_t> by_text_;  // plain entries, built on the first add
    bool indexed_ = false;
    uint32_t total_ = 0;
    uint32_t unique_ = 0;
};

// Buckets of EXTSST: strings per bucket for `unique` strings, as Excel chooses it.
uint16_t extsst_bucket_size(size_t unique);

}  // namespace xls
