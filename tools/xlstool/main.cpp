// xlstool: looks inside .xls workbooks for the people who maintain the engine.
//   xlstool records FILE          every record of the Workbook stream, substream by substream
//   xlstool cells FILE [SHEET]    the cells of a worksheet (default: the first one)
//   xlstool copy IN OUT           open and save again, changing nothing
//   xlstool check FILE            the structure Excel relies on, and what a save would do with the
//                                 formulas' cached results
//   xlstool edit IN OUT SHEET OP...  edits done in order, then saved: hide:C, set:G11=3.5,
//                                 text:D11=abc, delrow:12 (rows and cells as a spreadsheet shows them)
// Exit status: 0 done, 1 refused or check failed (one line on stderr), 2 usage.

#include "xls/base/cell_names.h"
#include "xls/base/file_io.h"
#include "xls/biff/records.h"
#include "xls/biff/substream_depth.h"
#include "xls/stream/workbook_stream.h"
#include "xls/book/workbook.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

const char* kUsage =
    "usage: xlstool records FILE\n"
    "       xlstool cells FILE [SHEET]\n"
    "       xlstool copy IN OUT\n"
    "       xlstool check FILE\n"
    "       xlstool edit IN OUT SHEET OP...   (OP: hide:C set:G11=3.5 text:D11=abc delrow:12)\n";

// Thrown for a malformed command line or edit operation. It carries no data and does not derive
// from std::exception, so only its own handler in guarded catches it; that one prints the usage
// text and yields status 2 instead of 1.
struct Usage {};

const char* kind_text(xls::SheetKind k) {
    switch (k) {
    case xls::SheetKind::Worksheet: return "worksheet";
    case xls::SheetKind::Chart: return "chart";
    case xls::SheetKind::Macro: return "macro";
    case xls::SheetKind::Dialog: return "dialog";
    case xls::SheetKind::VisualBasic: return "vb-module";
    case xls::SheetKind::Other: return "other";
    }
    return "other";
}

// What kind of refusal, for the error line: "xlstool（已损坏）：…".
const char* kind_text(xls::ErrorKind kind) {
    switch (kind) {
    case xls::ErrorKind::Io: return "读写失败";
    case xls::ErrorKind::NotWorkbook: return "不是工作簿";
    case xls::ErrorKind::OldFormat: return "旧格式";
    case xls::ErrorKind::Encrypted: return "已加密";
    case xls::ErrorKind::Damaged: return "已损坏";
    case xls::ErrorKind::Unsupported: return "不支持";
    case xls::ErrorKind::InvalidArgument: return "参数无效";
    case xls::ErrorKind::OutOfMemory: return "内存不足";
    case xls::ErrorKind::Internal: return "内部错误";
    }
    // Reached only for a value that none of the cases names. The switch has no default, so a
    // compiler can warn when an enumerator is added without its text here.
    return "未知";
}

// Every value other than 0 and 1 prints as very-hidden.
const char* visibility_text(uint8_t v) { return v == 0 ? "visible" : v == 1 ? "hidden" : "very-hidden"; }

// to_chars gives the shortest text that reads back as the same double, with a point whatever the
// locale: 0.1 gives "0.1". That form is far shorter than 64 characters, so the error code is not
// looked at. No terminating zero is written, hence the string is built from the range up to r.ptr.
std::string number_text(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Keeps one cell on one output line: a raw tab or line break in the text would split the
// tab-separated fields that cells prints.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

int records(const std::filesystem::path& file) {
    auto wb = xls::Workbook::open(file);
    const std::span<const uint8_t> read = wb.stream_bytes();
    // Parses a copy of the bytes, and everything below reads from this one stream object, so the
    // offsets in its pieces and the bytes they index belong together.
    const auto stream = xls::WorkbookStream::parse(xls::Bytes(read.begin(), read.end()));
    const auto bytes = stream.bytes();
    std::printf("Workbook stream: %zu bytes\n", bytes.size());
    for (const auto& piece : stream.pieces()) {
        switch (piece.kind) {
        case xls::StreamPiece::Kind::Globals:
            std::printf("== globals [%u..%u)\n", piece.begin, piece.end);
            break;
        case xls::StreamPiece::Kind::Sheet: {
            const auto& sh = stream.sheets()[piece.sheet];
            std::printf("== sheet %zu \"%s\" (%s, %s) [%u..%u)\n", piece.sheet, sh.info.name.c_str(), kind_text(sh.info.kind),
                        visibility_text(sh.info.visibility), piece.begin, piece.end);
            break;
        }
        case xls::StreamPiece::Kind::Other:
            std::printf("== %u bytes outside any substream [%u..%u)\n", piece.end - piece.begin, piece.begin, piece.end);
            // Continues the loop over pieces, not the switch: bytes outside a substream get only
            // their heading and are not walked as records.
            continue;
        }
        xls::biff::RecordCursor cur(bytes, piece.begin, "工作簿数据流");
        xls::biff::SubstreamDepth depth;
        // The cursor is given the whole stream, so the offsets it reports count from the stream's
        // start; the end of the piece has to be checked here.
        while (cur.offset() < piece.end) {
            auto r = cur.next();
            // A BOF and its EOF stand out from what they hold.
            const bool bounds = r.type == xls::biff::rt::Bof || r.type == xls::biff::rt::Eof;
            // The depth counter keeps state from record to record, so it must see each one once
            // and in order. A BOF or EOF is printed one level less than the depth it reports:
            // depth 1 gives indent 0 for them and 1 for an ordinary record.
            const int indent = depth.of(r.type) - (bounds ? 1 : 0);
            const char* name = xls::biff::record_name(r.type);
            // The indent is an empty string padded to 2 * indent columns. It is held at 0 or more
            // because printf takes a negative width as left alignment with the positive width, so
            // -1 would still print two spaces.
            std::printf("%10u %*s%04X %-22s %5u\n", r.offset, 2 * std::max(indent, 0), "", r.type, name ? name : "?", r.length);
        }
    }
    return 0;
}

// A null sheet_name picks the first worksheet. A chart or other kind of sheet is passed over even
// when its name matches.
int cells(const std::filesystem::path& file, const std::string* sheet_name) {
    auto wb = xls::Workbook::open(file);
    // The sheet count is no valid index, so it stands for "not found" until the loop sets a match.
    size_t index = wb.sheets().size();
    for (size_t i = 0; i < wb.sheets().size(); ++i) {
        const auto& s = wb.sheets()[i];
        if (s.kind == xls::SheetKind::Worksheet && (!sheet_name || s.name == *sheet_name)) {
            index = i;
            break;
        }
    }
    if (index == wb.sheets().size())
        throw xls::Error(xls::ErrorKind::InvalidArgument, sheet_name ? "没有工作表“" + *sheet_name + "”" : "工作簿里没有工作表");
    xls::Worksheet* ws = wb.worksheet_at(index);  // a worksheet's index: never null
    ws->for_each_cell([](uint32_t row, uint32_t col, const xls::CellValue& v) {
        std::string value;
        const char* kind = "empty";
        switch (v.kind) {
        case xls::CellValue::Kind::Empty: break;
        case xls::CellValue::Kind::Number: kind = "number"; value = number_text(v.number); break;
        case xls::CellValue::Kind::Text: kind = "text"; value = escaped(v.text); break;
        case xls::CellValue::Kind::Other: kind = "other"; value = escaped(v.text); break;
        }
        // Row and column are printed zero-based, followed by the name a person would use: row 11,
        // column 2 appears as 11, 2, C12.
        std::printf("%u\t%u\t%s\t%s\t%s\n", row, col, xls::cell_name(row, col).c_str(), kind, value.c_str());
    });
    return 0;
}

int copy_workbook(const std::filesystem::path& in, const std::filesystem::path& out) {
    auto wb = xls::Workbook::open(in);
    wb.save(out);
    return 0;
}

// What a save after an edit would do with the formulas' cached results: one line, the formulas
// that would keep their old cache counted by why, and those not computed by function.
void print_formula_caches(xls::Workbook& wb) {
    const std::string line = xls::describe_formula_caches(wb.check_formula_caches());
    if (!line.empty()) std::printf("%s\n", line.c_str());
}

int check(const std::filesystem::path& file) {
    auto wb = xls::Workbook::open(file);
    auto problems = wb.structure_problems();
    for (const auto& p : problems) std::printf("%s\n", p.c_str());
    // Printed whether or not there are problems; the formula line has no influence on the exit
    // status, which depends on the structure alone.
    print_formula_caches(wb);
    if (problems.empty()) return 0;
    std::fprintf(stderr, "xlstool：发现 %zu 个结构问题，第一个：%s\n", problems.size(), problems.front().c_str());
    return 1;
}

// "C" -> 2, "11" -> 10, "G11" -> {10, 6}; Usage for anything else.
uint32_t column_of(std::string_view letters) {
    const std::optional<uint32_t> column = xls::column_of_letters(letters);
    if (!column) throw Usage{};
    return *column;
}

uint32_t row_of(std::string_view digits) {
    uint32_t row = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), row);
    // from_chars stops at the first character that is no digit, so "12x" is caught by comparing
    // r.ptr with the end, and a number too large for 32 bits by r.ec. Row 0 is refused because the
    // subtraction below would wrap to 4294967295. No upper limit is applied here.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || row == 0) throw Usage{};
    return row - 1;
}

std::pair<uint32_t, uint32_t> cell_of(std::string_view ref) {
    const std::optional<xls::CellPosition> at = xls::parse_cell_name(ref);
    if (!at) throw Usage{};
    return {at->row, at->column};
}

// All operations work on one open workbook, each on the sheet as the earlier ones left it. Saving
// comes after the last, so an operation that throws leaves OUT unwritten.
int edit(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& sheet_name,
         const std::vector<std::string>& ops) {
    auto wb = xls::Workbook::open(in);
    xls::Worksheet* ws = wb.find_worksheet(sheet_name);
    if (!ws) throw xls::Error(xls::ErrorKind::InvalidArgument, "没有工作表“" + sheet_name + "”");
    for (const auto& op : ops) {
        // Splits at the first colon, so the text to set may hold more of them: text:D11=a:b sets
        // "a:b".
        const auto colon = op.find(':');
        if (colon == std::string::npos) throw Usage{};
        const std::string_view kind(op.data(), colon), arg(op.data() + colon + 1, op.size() - colon - 1);
        if (kind == "hide") {
            ws->hide_column(column_of(arg));
        } else if (kind == "delrow") {
            ws->delete_row(row_of(arg));
        } else if (kind == "set" || kind == "text") {
            // Only the first equals sign separates: text:D11==x sets "=x". Nothing after it is
            // accepted for text but refused for set.
            const auto eq = arg.find('=');
            if (eq == std::string_view::npos) throw Usage{};
            const auto [row, col] = cell_of(arg.substr(0, eq));
            const std::string_view v = arg.substr(eq + 1);
            if (kind == "text") {
                ws->set_text(row, col, v);
            } else {
                double number = 0;
                auto r = std::from_chars(v.data(), v.data() + v.size(), number);
                // The whole argument must be the number: "3,5" stops at the comma and is refused,
                // as is a value outside the range of double.
                if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) throw Usage{};
                ws->set_number(row, col, number);
            }
        } else {
            throw Usage{};
        }
    }
    wb.save(out);
    return 0;
}

// Arguments as paths (wide on Windows) and as UTF-8 text.
int run(const std::vector<std::filesystem::path>& args) {
    if (args.empty()) throw Usage{};
    auto text = [&](size_t i) { return xls::path_to_utf8(args[i]); };
    const std::string command = text(0);
    if (command == "records" && args.size() == 2) return records(args[1]);
    if (command == "cells" && (args.size() == 2 || args.size() == 3)) {
        // Lives until the end of this block, so the pointer passed to cells stays valid for the
        // whole call.
        std::string name = args.size() == 3 ? text(2) : std::string();
        return cells(args[1], args.size() == 3 ? &name : nullptr);
    }
    if (command == "copy" && args.size() == 3) return copy_workbook(args[1], args[2]);
    if (command == "check" && args.size() == 2) return check(args[1]);
    if (command == "edit" && args.size() >= 4) {
        std::vector<std::string> ops;
        for (size_t i = 4; i < args.size(); ++i) ops.push_back(text(i));
        return edit(args[1], args[2], text(3), ops);
    }
    throw Usage{};
}

int guarded(const std::vector<std::filesystem::path>& args) {
    try {
        return run(args);
    } catch (const Usage&) {
        std::fputs(kUsage, stderr);
        return 2;
    } catch (const xls::Error& e) {
        // This handler stands before the general one so that the kind of refusal gets into the
        // message.
        std::fprintf(stderr, "xlstool（%s）：%s\n", kind_text(e.kind()), e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "xlstool：%s\n", e.what());
        return 1;
    }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::filesystem::path> args;
    // Starts at 1 to leave out the program name. The wide arguments go into paths directly,
    // without passing through the narrow code page.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return guarded(args);
}
#else
int main(int argc, char** argv) {
    std::vector<std::filesystem::path> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return guarded(args);
}
#endif
