#include "xls/book/workbook.h"

#include "xls/book/cached_results.h"
#include "xls/book/copied_sheet.h"
#include "xls/cfb/compound_file.h"
#include "xls/cfb/compound_file_layout.h"
#include "xls/crypt/stream_encryption.h"
#include "xls/base/file_io.h"
#include "xls/stream/stream_check.h"
#include "xls/stream/workbook_stream.h"
#include "xls/shift/rewriters.h"
#include "xls/sheet/sheet_model.h"
#include "xls/shift/copied_substream_shift.h"
#include "xls/biff/substream_depth.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <new>
#include <utility>

namespace xls {

struct Workbook::Impl {
    std::string name;  // the file, for messages
    cfb::CompoundFile container;
    size_t stream_entry = 0;
    std::optional<WorkbookStream> stream;
    std::optional<crypt::StreamEncryption> encryption;  // the stream's as found, for the save too
    std::vector<SheetInfo> infos;
    std::vector<std::unique_ptr<SheetModel>> models;  // per sheet, parsed when first asked for
    FormulaCacheReport last_save_caches;
};

namespace {

bool starts_with(std::span<const uint8_t> b, std::string_view prefix) {
    return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// Things people rename to .xls, told apart before the compound-file parser gives a vaguer answer.
void refuse_other_formats(std::span<const uint8_t> b) {
    if (b.empty()) throw Error(ErrorKind::NotWorkbook, "文件是空的（0 字节）");
    if (starts_with(b, "PK\x03\x04"))
        throw Error(ErrorKind::NotWorkbook, "这是 .xlsx（Excel 2007 及以后）或其他 zip 格式的文件，不是 .xls 工作簿；请在 Excel 中另存为 Excel 97-2003 工作簿");
    if (b.size() >= 4 && b[0] == 0x09 && (b[1] == 0x00 || b[1] == 0x02 || b[1] == 0x04)) {
        uint16_t len = uint16_t(b[2] | b[3] << 8);
        if (len >= 4 && len <= 16)
            throw Error(ErrorKind::OldFormat, "这是 Excel 2.x/3.0/4.0（BIFF2-4）格式的旧文件，不支持；请先用 Excel 另存为 Excel 97-2003 工作簿");
    }
    size_t n = std::min<size_t>(b.size(), 512);
    std::string head(reinterpret_cast<const char*>(b.data()), n);
    for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("<html") != std::string::npos || head.find("<!doctype") != std::string::npos ||
        head.find("<table") != std::string::npos || head.find("<?xml") != std::string::npos)
        throw Error(ErrorKind::NotWorkbook, "这是网页（HTML/XML）文件改了扩展名，不是 .xls 工作簿");
}

std::unique_ptr<Workbook::Impl> build(std::span<const uint8_t> file, FileBuffer* owned, std::string name) {
    auto impl = std::make_unique<Workbook::Impl>();
    impl->name = std::move(name);
    refuse_other_formats(file);
    // From an owned buffer the container leaves the file's bulk where it stands instead of copying it.
    std::optional<cfb::CompoundFile::InPlace> in_place;
    impl->container = owned ? cfb::CompoundFile::parse_in_place(owned->bytes(), in_place) : cfb::CompoundFile::parse(file);
    auto data_of = [&](size_t entry) -> std::span<const uint8_t> {
        if (in_place && in_place->entry == entry) return std::as_const(*owned).bytes().subspan(in_place->offset, in_place->size);
        return impl->container.entries[entry].data;
    };

    auto entry = impl->container.root_stream_index(u"Workbook");
    if (!entry) {
        if (auto book = impl->container.root_stream_index(u"Book")) {
            // Excel 5.0/95 named the stream "Book". Some writers (Crystal Reports among them) put
            // BIFF8 records under that name; Excel, xlrd and LibreOffice read those by their BOF.
            const std::span<const uint8_t> data = data_of(*book);
            const auto bof = Fields<6>::of(data);  // header, then vers
            bool biff8 = bof && bof->u16<0>() == biff::rt::Bof && bof->u16<4>() == biff::kBiff8Version;
            if (!biff8)
                throw Error(ErrorKind::OldFormat, "这是 BIFF5/BIFF7（Excel 5.0/95）格式的旧文件，不支持；请先用 Excel 另存为 Excel 97-2003 工作簿");
            entry = book;
        }
    }
    if (!entry) throw Error(ErrorKind::NotWorkbook, "文件里没有 Workbook 数据流，不是 Excel 工作簿（可能是 Word 等其他 Office 文件）");
    impl->stream_entry = *entry;
    impl->encryption = crypt::StreamEncryption::of(data_of(*entry));
    const bool stream_in_place = in_place && in_place->entry == *entry;
    if (stream_in_place && !impl->encryption) {
        impl->stream.emplace(WorkbookStream::parse(std::move(*owned), in_place->offset, in_place->size));
    } else {
        if (in_place && !stream_in_place) {  // another stream was the largest: it needs bytes of its own after all
            const std::span<const uint8_t> other = data_of(in_place->entry);
            impl->container.entries[in_place->entry].data.assign(other.begin(), other.end());
        }
        Bytes data;
        if (stream_in_place) {
            const std::span<const uint8_t> bytes = data_of(*entry);
            data.assign(bytes.begin(), bytes.end());
        } else {
            data = std::move(impl->container.entries[*entry].data);
        }
        if (owned) *owned = FileBuffer();
        if (impl->encryption) {
            impl->encryption->apply(data);
            impl->stream.emplace(WorkbookStream::parse_decrypted(std::move(data)));
        } else {
            impl->stream.emplace(WorkbookStream::parse(std::move(data)));
        }
    }
    impl->container.entries[*entry].data = Bytes();
    for (const auto& sh : impl->stream->sheets()) impl->infos.push_back(sh.info);
    impl->models.resize(impl->infos.size());
    return impl;
}

template <class F>
auto with_file_name(const std::string& name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::Io) throw;  // read_file names the file itself
        throw Error(e.kind(), "无法打开“" + name + "”：" + e.what());
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::OutOfMemory, "无法打开“" + name + "”：内存不足（文件过大或结构已损坏）");
    } catch (const std::length_error&) {
        throw Error(ErrorKind::Damaged, "无法打开“" + name + "”：文件结构已损坏（长度不合理）");
    }
}

}  // namespace

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Workbook Workbook::open(const std::filesystem::path& path) {
    std::string name = path_to_utf8(path.filename());
    FileBuffer file = read_file_buffer(path, cfb::format::kHeaderSize, cfb::file_head);
    return with_file_name(name, [&] { return Workbook(build(file.bytes(), &file, name)); });
}

Workbook Workbook::from_bytes(std::span<const uint8_t> file_bytes, std::string_view name) {
    std::string n(name);
    return with_file_name(n, [&] { return Workbook(build(file_bytes, nullptr, n)); });
}

const std::vector<SheetInfo>& Workbook::sheets() const { return impl_->infos; }

Worksheet* Workbook::worksheet_at(size_t index) {
    if (index >= impl_->infos.size() || impl_->infos[index].kind != SheetKind::Worksheet) return nullptr;
    auto& model = impl_->models[index];
    if (!model) {
        auto& stream = *impl_->stream;
        try {
            model = SheetModel::parse(stream.substream(index), impl_->infos[index].name, stream.strings());
        } catch (const Error& e) {
            throw Error(e.kind(), "无法读取“" + impl_->name + "”的工作表“" + impl_->infos[index].name + "”：" + e.what());
        } catch (const std::bad_alloc&) {
            throw Error(ErrorKind::OutOfMemory, "无法读取“" + impl_->name + "”的工作表“" + impl_->infos[index].name + "”：内存不足");
        }
    }
    return model.get();
}

Worksheet* Workbook::find_worksheet(std::string_view name) {
    for (size_t i = 0; i < impl_->infos.size(); ++i)
        if (impl_->infos[i].kind == SheetKind::Worksheet && impl_->infos[i].name == name) return worksheet_at(i);
    return nullptr;
}

namespace {

// Sheets that lost rows: what their deletions look like from the globals and the other sheets.
struct SheetDeletion {
    size_t sheet;
    RowMap rows;
};

// The FORMULA records of a substream's own cells, walked as far as the records read.
size_t formulas_in(std::span<const uint8_t> substream) {
    biff::RecordCursor cursor(substream, 0, "工作表");
    biff::SubstreamDepth depth;
    size_t n = 0;
    while (auto r = cursor.try_next()) {
        if (depth.of(r->type) == 1 && r->type == biff::rt::Formula) ++n;
        if (depth.closed()) break;
    }
    return n;
}

// The models formulas read their cells through, for the sheets that hold formulas or that 3D
// references name: those of the edited sheets, the others' parsed now. Any other sheet, and one
// that cannot be read, has none; the formulas of the latter keep their caches, counted in `report`.
std::vector<const SheetModel*> models_for_results(Workbook::Impl& impl, FormulaCacheReport& report) {
    const WorkbookStream& stream = *impl.stream;
    const size_t n = impl.infos.size();
    std::vector<bool> wanted(n, false);
    for (const Xti& x : stream.externsheet())
        for (int s = std::max<int>(0, x.first_sheet); s <= x.last_sheet && size_t(s) < n; ++s) wanted[size_t(s)] = true;
    std::vector<const SheetModel*> models(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
        if (impl.infos[i].kind != SheetKind::Worksheet || !stream.sheets()[i].has_substream) continue;
        if (!wanted[i] && !stream.sheets()[i].holds_formulas) continue;
        auto& model = impl.models[i];
        if (!model) {
            try {
                model = SheetModel::parse(stream.substream(i), impl.infos[i].name, impl.stream->strings());
            } catch (const Error&) {
                report.keep(FormulaCacheReport::Kept::SheetUnreadable, formulas_in(stream.substream(i)));
            } catch (const std::bad_alloc&) {
                report.keep(FormulaCacheReport::Kept::SheetUnreadable, formulas_in(stream.substream(i)));
            }
        }
        models[i] = model.get();
    }
    return models;
}

std::function<bool(uint16_t)> xti_of(const WorkbookStream& stream, size_t sheet) {
    return [&stream, sheet](uint16_t ixti) { return stream.xti_names_sheet(ixti, sheet); };
}

std::vector<SheetDeletion> deletions_of(const Workbook::Impl& impl) {
    std::vector<SheetDeletion> deletions;
    for (size_t i = 0; i < impl.models.size(); ++i) {
        const auto& m = impl.models[i];
        if (!m || !m->modified()) continue;
        if (RowMap rows = m->row_map(); !rows.identity()) deletions.push_back({i, std::move(rows)});
    }
    return deletions;
}

// Pivot caches name their source's sheet by its name: the new DCONREFs of the globals, by index.
std::map<size_t, Bytes> moved_sources(const Workbook::Impl& impl, const std::vector<SheetDeletion>& deletions) {
    const WorkbookStream& stream = *impl.stream;
    std::map<size_t, Bytes> moved;
    for (const auto& d : deletions) {
        const RowShiftContext ctx(d.rows, xti_of(stream, d.sheet), false);
        for (size_t i = 0; i < stream.globals().size(); ++i) {
            const biff::Record& r = stream.globals()[i];
            if (r.type != biff::rt::DConRef) continue;
            const auto it = moved.find(i);
            Bytes source = shift_source_range(it == moved.end() ? r.data : std::span<const uint8_t>(it->second),
                                              impl.infos[d.sheet].name, ctx);
            if (!std::equal(source.begin(), source.end(), r.data.begin(), r.data.end())) moved[i] = std::move(source);
        }
    }
    return moved;
}

// The cache streams of the pivot caches whose source lost rows, without their records, by entry.
// A source that only moved keeps its records: they still hold its rows.
std::map<size_t, Bytes> caches_of_moved_sources(const Workbook::Impl& impl, const std::map<size_t, Bytes>& moved) {
    std::map<size_t, Bytes> caches;
    if (moved.empty() || impl.container.entries.empty()) return caches;
    std::optional<size_t> storage;
    for (size_t child : impl.container.entries[0].children)
        if (impl.container.entries[child].type == cfb::EntryType::Storage &&
            cfb::compare_names(impl.container.entries[child].name, u"_SX_DB_CUR") == 0)
            storage = child;
    if (!storage) return caches;
    const auto& globals = impl.stream->globals();
    for (const auto& [record, source] : moved) {
        const auto height = [](std::span<const uint8_t> dconref) { return get_u16(&dconref[2]) - get_u16(&dconref[0]); };
        if (height(source) == height(globals[record].data)) continue;  // both at least 4 bytes: shifted
        size_t k = record;
        while (k > 0 && globals[k].type != biff::rt::SxStreamId) --k;  // the cache this source is of
        const auto id = globals[k].type == biff::rt::SxStreamId ? biff::fields_of<biff::rt::SxStreamId>(globals[k]) : std::nullopt;
        if (!id) continue;
        char16_t name[5];
        for (int n = 0; n < 4; ++n) name[n] = u"0123456789ABCDEF"[(id->u16<0>() >> (12 - 4 * n)) & 0xF];
        name[4] = 0;
        for (size_t child : impl.container.entries[*storage].children) {
            const cfb::Entry& e = impl.container.entries[child];
            if (e.type != cfb::EntryType::Stream || cfb::compare_names(e.name, name) != 0) continue;
            // In an encrypted workbook the cache is encrypted with its key; one that is not (as
            // LibreOffice leaves it, and then cannot read it back) does not read as a cache.
            Bytes cache = e.data;
            if (impl.encryption) impl.encryption->apply_to_other_stream(cache);
            if (auto dropped = drop_pivot_cache_records(cache, id->u16<0>())) {
                if (impl.encryption) impl.encryption->apply_to_other_stream(*dropped);
                caches[child] = std::move(*dropped);
            }
        }
    }
    return caches;
}

// The Workbook stream to save, into `out`: the original bytes when no sheet changed (writing them
// again would give the same bytes), else the new stream.
void write_stream(Workbook::Impl& impl, StreamOut& out, const std::vector<SheetDeletion>& deletions,
                  std::map<size_t, Bytes> moved_sources) {
    const WorkbookStream& stream = *impl.stream;
    impl.last_save_caches = FormulaCacheReport();
    if (std::none_of(impl.models.begin(), impl.models.end(), [](const auto& m) { return m && m->modified(); }) &&
        !stream.strings().strings_added()) {
        out.append(stream.bytes());
        return;
    }
    WorkbookStream::Edits edits;
    edits.globals = std::move(moved_sources);
    for (size_t i = 0; i < impl.models.size(); ++i) {
        const auto& m = impl.models[i];
        if (!m || !m->modified()) continue;
        edits.full_recalc = true;  // cached results of formulas anywhere may be stale now
        if (auto shapes = m->removed_shapes()) edits.removed_shapes.push_back(std::move(*shapes));
    }

    // Names and other sheets reach a sheet's rows only through EXTERNSHEET entries naming it.
    std::vector<RowShiftContext> elsewhere;
    for (const auto& d : deletions) {
        bool named = false;
        for (size_t x = 0; x < stream.externsheet().size() && !named; ++x) named = stream.xti_names_sheet(uint16_t(x), d.sheet);
        if (named) elsewhere.emplace_back(d.rows, xti_of(stream, d.sheet), false);
    }
    if (!elsewhere.empty()) {
        for (size_t n = 0; n < stream.name_count(); ++n) {
            const Bytes original = stream.name_data(n);
            Bytes name = original;
            for (const auto& ctx : elsewhere) name = shift_defined_name(name, ctx);
            if (name != original) edits.names[n] = std::move(name);
        }
    }
    // Formula results from the sheets as they will be written, before anything is.
    // One plan for each sheet's formulas, through which the results read them and the save writes
    // them: each formula is moved once.
    CachedResults results;
    FormulaCacheReport unreadable;
    std::vector<std::unique_ptr<SheetModel::FormulaPlan>> plans(impl.models.size());
    if (edits.full_recalc && stream.holds_formulas()) {
        const std::vector<const SheetModel*> models = models_for_results(impl, unreadable);
        std::vector<const SheetModel::FormulaPlan*> plan_of(models.size(), nullptr);
        for (size_t i = 0; i < models.size(); ++i) {
            if (!models[i] || !models[i]->holds_formulas()) continue;
            plans[i] = models[i]->formula_plan(SheetWriteContext(0, xti_of(stream, i)), elsewhere);
            plan_of[i] = plans[i].get();
        }
        results = CachedResults::compute(stream, models, plan_of);
    }
    FormulaCacheReport& report = impl.last_save_caches;
    report = results.report();
    report.keep(FormulaCacheReport::Kept::SheetUnreadable, unreadable.kept_of(FormulaCacheReport::Kept::SheetUnreadable));
    // What the stream writes, all of it before the first byte: the sheets written anew, and the
    // copied sheets whose records change as they now read.
    std::vector<std::unique_ptr<SheetSave>> saves(impl.models.size());
    edits.written.resize(impl.models.size(), nullptr);
    for (size_t i = 0; i < stream.sheets().size(); ++i) {
        const auto& m = impl.models[i];
        if (m && m->modified()) {
            saves[i] = std::make_unique<SheetSave>(*m, xti_of(stream, i), results.of_sheet(i), plans[i].get());
            edits.written[i] = saves[i].get();
            continue;
        }
        if (!stream.sheets()[i].has_substream) continue;
        size_t kept = 0;
        if (std::optional<Bytes> now =
                copied_sheet_now(stream.substream(i), stream.sheets()[i].bof, impl.infos[i].name, elsewhere, results.of_sheet(i), kept))
            edits.copied[i] = std::move(*now);
        report.renewed -= std::min(report.renewed, kept);
        report.keep(FormulaCacheReport::Kept::PositionsCannotFollow, kept);
    }
    stream.write(edits, out);
}

// The whole file to `file`. Failures of the model (a structure that cannot follow an edit) name the
// workbook; those of the file name the file themselves.
void write_container(Workbook::Impl& impl, StreamOut::Target& file) {
    try {
        const std::vector<SheetDeletion> deletions = deletions_of(impl);
        std::map<size_t, Bytes> sources = moved_sources(impl, deletions);
        // The container writes what its entries hold: the new cache streams stand in for the
        // workbook's own while it writes, which stay as they were read.
        std::map<size_t, Bytes> caches = caches_of_moved_sources(impl, sources);
        struct Swapped {
            cfb::CompoundFile& container;
            std::map<size_t, Bytes>& data;
            Swapped(cfb::CompoundFile& c, std::map<size_t, Bytes>& d) : container(c), data(d) { swap(); }
            ~Swapped() { swap(); }
            void swap() {
                for (auto& [entry, bytes] : data) std::swap(container.entries[entry].data, bytes);
            }
        } swapped(impl.container, caches);
        impl.container.write_streamed(file, impl.stream_entry, [&](StreamOut& out) {
            if (!impl.encryption) return write_stream(impl, out, deletions, std::move(sources));
            // Encrypted as it came: under the same key, so a workbook saved unchanged comes back byte for byte.
            Bytes stream;
            StreamOut memory(stream);
            write_stream(impl, memory, deletions, std::move(sources));
            memory.finish();
            impl.encryption->apply(stream);
            out.append(stream);
        });
    } catch (const Error& e) {
        if (e.kind() == ErrorKind::Io) throw;
        throw Error(e.kind(), "无法保存“" + impl.name + "”的修改：" + e.what());
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::OutOfMemory, "保存“" + impl.name + "”时内存不足");
    }
}

}  // namespace

Bytes Workbook::to_bytes() {
    Bytes file;
    file.reserve(impl_->stream->bytes().size() + impl_->stream->bytes().size() / 8 + 4096);
    BytesTarget target(file);
    write_container(*impl_, target);
    return file;
}

void Workbook::save(const std::filesystem::path& path) {
    write_file_atomically_with(path, [&](FileWriter& file) { write_container(*impl_, file); });
}

const FormulaCacheReport& Workbook::last_save_caches() const { return impl_->last_save_caches; }

FormulaCacheReport Workbook::check_formula_caches() {
    FormulaCacheReport report;
    const WorkbookStream& stream = *impl_->stream;
    if (!stream.holds_formulas()) return report;
    const std::vector<const SheetModel*> models = models_for_results(*impl_, report);
    std::vector<std::unique_ptr<SheetModel::FormulaPlan>> plans(models.size());
    std::vector<const SheetModel::FormulaPlan*> plan_of(models.size(), nullptr);
    for (size_t i = 0; i < models.size(); ++i) {
        if (!models[i] || !models[i]->holds_formulas()) continue;
        plans[i] = models[i]->formula_plan(SheetWriteContext(0, [&stream, i](uint16_t ixti) { return stream.xti_names_sheet(ixti, i); }));
        plan_of[i] = plans[i].get();
    }
    const CachedResults results = CachedResults::compute(stream, models, plan_of);
    FormulaCacheReport computed = results.report();
    computed.keep(FormulaCacheReport::Kept::SheetUnreadable, report.kept_of(FormulaCacheReport::Kept::SheetUnreadable));
    return computed;
}

std::span<const uint8_t> Workbook::stream_bytes() const { return impl_->stream->bytes(); }

std::vector<std::string> Workbook::structure_problems() const { return check_workbook_stream(*impl_->stream); }

}  // namespace xls
