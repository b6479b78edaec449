// settlement-merge-cli: the trade-details merge for many statements at once and for scripts.

#include "console_output.h"
#include "merge/desktop.h"
#include "merge/file_identity.h"
#include "merge/merge_excl.h"
#include "output_names.h"
#include "xls/base/file_io.h"

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

#ifndef SM_VERSION
#define SM_VERSION "0"
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "settlement-merge-cli";

constexpr const char* kUsage =
    "用法：settlement-merge-cli [选项] 工作簿.xls...\n"
    "\n"
    "合并每个结算单工作簿中工作表“成交明细”里同一笔委托的连续成交（成交时间和成交价相同），\n"
    "隐藏成交序号、投机/套保、成交额和实际成交日期列，另存为新工作簿；输入的文件不会被改写。\n"
    "各列按表头确定：第 1 至 100 行中第一行（或上下两行合起来）写有成交时间、成交价、手数、开/平、\n"
    "手续费和平仓盈亏、下面紧接着一笔成交的就是表头（日报和月报都可以）；没有表头时按月报的固定列\n"
    "（D、G、H、J、K、L）。读不懂的表头、不是数字的手数或金额都不合并，并说明是哪一格。\n"
    "合并前后成交笔数以及手数、手续费、成交额、平仓盈亏和权利金的合计不一致时不保存。\n"
    "\n"
    "  只给一个工作簿且不带选项时，结果保存为桌面上的“修改后.xls”。\n"
    "  -o, --output 文件      一个工作簿的结果保存到此文件\n"
    "  --output-dir 文件夹    每个工作簿的结果保存为此文件夹中的“<输入文件名>-修改后.xls”\n"
    "                         （给出多个工作簿时默认为桌面）\n"
    "  --trace                每次合计平仓盈亏时在标准输出写一行 7777777777777777777777，\n"
    "                         每个结果之后写一行公式缓存值：几个换新值，几个保留原缓存值（按函数）\n"
    "  -h, --help             显示本说明\n"
    "  --version              显示版本\n"
    "\n"
    "每个工作簿在标准输出写一行：结果文件、合并掉的行数和所用的列；失败写到标准错误。\n"
    "结果不会写到输入的工作簿上（无论用哪个路径或链接指向它），也不会替换设备、命名管道等不是文件的东西。\n"
    "退出状态：0 全部成功，1 有工作簿失败或标准输出无法写入，2 用法错误（包括上面这两种结果文件）。\n";

struct Options {
    std::vector<fs::path> inputs;
    std::optional<fs::path> output;
    std::optional<fs::path> output_dir;
    bool help = false;
    bool version = false;
    bool trace = false;
};

struct UsageError {
    std::string message;
};

// Paths are shown in messages and made into names as UTF-8, so one that is not is the caller's fault.
// Written with the system's separators, so that messages name a path one way (C:\a\b.xls on Windows).
fs::path path_argument(const std::string& utf8) {
    try {
        return merge::path_from_utf8(utf8).make_preferred();
    } catch (const merge::Error& e) {
        throw UsageError{e.what()};
    }
}

Options parse_arguments(const std::vector<std::string>& args) {
    Options options;
    bool only_inputs = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> fs::path {
            if (i + 1 >= args.size() || args[i + 1].empty()) throw UsageError{"选项 " + arg + " 需要一个值"};
            return path_argument(args[++i]);
        };
        // "--output=" is the same mistake as "-o ''".
        const auto inline_value = [&](size_t name_length) -> fs::path {
            if (arg.size() == name_length) throw UsageError{"选项 " + arg.substr(0, name_length - 1) + " 需要一个值"};
            return path_argument(arg.substr(name_length));
        };
        if (only_inputs || arg == "-" || !arg.starts_with("-")) {
            options.inputs.push_back(path_argument(arg));
        } else if (arg == "--") {
            only_inputs = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "-o" || arg == "--output") {
            if (options.output) throw UsageError{"-o 只能给一次"};
            options.output = value();
        } else if (arg.starts_with("--output=")) {
            if (options.output) throw UsageError{"-o 只能给一次"};
            options.output = inline_value(9);
        } else if (arg == "--output-dir") {
            if (options.output_dir) throw UsageError{"--output-dir 只能给一次"};
            options.output_dir = value();
        } else if (arg.starts_with("--output-dir=")) {
            if (options.output_dir) throw UsageError{"--output-dir 只能给一次"};
            options.output_dir = inline_value(13);
        } else {
            throw UsageError{"未知选项 " + arg};
        }
    }
    if (options.help || options.version) return options;
    if (options.inputs.empty()) throw UsageError{"没有给出要合并的工作簿"};
    if (options.output && options.inputs.size() > 1) throw UsageError{"-o 只能用于一个工作簿；多个工作簿请用 --output-dir"};
    if (options.output && options.output_dir) throw UsageError{"-o 和 --output-dir 不能同时使用"};
    return options;
}

fs::path output_in(const fs::path& dir, const fs::path& input) {
    return dir / merge::path_from_utf8(merge::path_to_utf8(input.stem()) + "-修改后.xls");
}

// Where each input's result goes, in input order.
std::vector<fs::path> output_paths(const Options& options) {
    if (options.output) return {*options.output};
    if (options.inputs.size() == 1 && !options.output_dir) return {merge::default_output_path()};
    const fs::path dir = options.output_dir ? *options.output_dir : merge::desktop_folder();
    std::vector<fs::path> outputs;
    for (const fs::path& input : options.inputs) outputs.push_back(output_in(dir, input));
    return outputs;
}

// Two inputs with one output would lose a result; an output that is an input (by another path or a
// hard link too) would rewrite it, and one that is no file (a device, a FIFO) would be replaced by
// one. The merge checks each pair again; here every output meets every input before any is read.
void check_outputs_distinct(const Options& options, const std::vector<fs::path>& outputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t j = i + 1; j < outputs.size(); ++j)
            if (same_output(outputs[i], outputs[j]))
                throw UsageError{"两个工作簿的结果都会写到“" + merge::path_to_utf8(outputs[i]) + "”"};
        for (const fs::path& input : options.inputs) {
            try {
                merge::check_output(input, outputs[i]);
            } catch (const merge::Error& e) {
                throw UsageError{e.what()};
            }
            if (same_output(outputs[i], input))  // names too, for a folder that ignores case
                throw UsageError{"结果“" + merge::path_to_utf8(outputs[i]) + "”会改写输入的工作簿“" +
                                 merge::path_to_utf8(input.filename()) + "”"};
        }
    }
}

// A line per input stays one line whatever the names hold: control characters are written escaped.
std::string printable(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') out += "\\n";
        else if (byte == '\t') out += "\\t";
        else if (byte == '\r') out += "\\r";
        else if (byte < 0x20 || byte == 0x7f) out += {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
        else out += c;
    }
    return out;
}

// As mkdir -p does; a path that is there and is no folder stays an error.
void make_output_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    const std::string name = merge::path_to_utf8(folder);
    if (fs::exists(fs::symlink_status(folder, ec)))
        throw merge::Error(merge::ErrorKind::Io, "无法使用文件夹“" + name + "”：同名的文件已存在");
    fs::create_directories(folder, ec);
    if (!ec && fs::is_directory(folder, ec)) return;
    // Made without an error but not a folder, or standing in the way: a file where a folder goes.
    const std::string cause = !ec || ec == std::errc::file_exists ? "路径中的一项不是文件夹"
                                                                  : xls::io_error_cause(ec, "无法创建");
    throw merge::Error(merge::ErrorKind::Io, "无法创建文件夹“" + name + "”：" + cause);
}

int run(const std::vector<std::string>& args) {
    std::vector<fs::path> outputs;
    Options options;
    try {
        options = parse_arguments(args);
        if (options.help) {
            std::cout << kUsage;
            return 0;
        }
        if (options.version) {
            std::cout << kProgram << ' ' << SM_VERSION << '\n';
            return 0;
        }
        outputs = output_paths(options);
        check_outputs_distinct(options, outputs);
        if (options.output_dir) make_output_folder(*options.output_dir);
    } catch (const UsageError& e) {
        std::cerr << kProgram << "：" << printable(e.message) << "\n（--help 显示用法）\n";
        return 2;
    } catch (const merge::Error& e) {
        std::cerr << kProgram << "：" << printable(e.what()) << '\n';
        return 1;
    }

    std::ostream no_trace(nullptr);  // without a buffer it writes nothing: the trace lines without --trace
    std::ostream& trace = options.trace ? std::cout : no_trace;
    int status = 0;
    std::vector<fs::path> written;
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        try {
            // Names that the comparison above took for two files can still be one (a folder that
            // ignores case where this system did not expect it): a result of this run stays.
            for (const fs::path& earlier : written)
                if (merge::same_file(outputs[i], earlier))
                    throw merge::Error(merge::ErrorKind::Io, "“" + merge::path_to_utf8(options.inputs[i].filename()) + "”的结果“" +
                                                                 merge::path_to_utf8(outputs[i]) + "”会替换本次已保存的“" +
                                                                 merge::path_to_utf8(earlier) + "”");
            const merge::MergeReport report = merge::merge_excl(options.inputs[i], outputs[i], trace);
            written.push_back(report.output);
            std::cout << printable(merge::path_to_utf8(report.output)) << "：" << merge::describe_merge(report.merge) << '\n';
            // What a reader that does not calculate will show: the formulas that keep their old cache, by function.
            if (const std::string caches = xls::describe_formula_caches(report.formula_caches); options.trace && !caches.empty())
                std::cout << caches << '\n';
            std::cout << std::flush;
        } catch (const merge::Error& e) {
            std::cout.flush();
            std::cerr << kProgram << "：" << printable(e.what()) << '\n';  // the message names the input
            status = 1;
        }
    }
    return status;
}

// Exit 0 means every line reached its stream: standard output full (a disk, /dev/full) or closed
// fails the run, as it does for the Unix tools, and says so where standard error still writes.
// Standard error matters only where it was written to, and every line there comes with status 1
// or 2 already.
int with_output_checked(int status, bool out_closed) {
    std::cout.flush();
    const bool failed = out_closed || !std::cout;
    if (failed) std::cerr << kProgram << "：无法写入标准输出，结果行没有全部写出\n" << std::flush;
    return failed && status == 0 ? 1 : status;
}

#ifndef _WIN32
// A closed standard stream gets /dev/null in its place: a file the run opens would otherwise take
// its number and receive the lines meant for it. Returns whether it was closed.
bool stand_in_if_closed(int fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
    const int null = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
    } else if (null == fd) {
        fcntl(fd, F_SETFD, 0);  // kept across exec, as a standard stream is
    }
    return true;
}
#endif

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    const ConsoleOutput console;
    std::vector<std::string> args;
    int status = 2;
    try {
        for (int i = 1; i < argc; ++i) args.push_back(merge::path_to_utf8(std::filesystem::path(argv[i])));
        status = run(args);
    } catch (const merge::Error& e) {  // an argument with a lone surrogate has no UTF-8 form
        std::cerr << kProgram << "：" << e.what() << "\n（--help 显示用法）\n";
    }
    return with_output_checked(status, false);
}
#else
int main(int argc, char** argv) {
    stand_in_if_closed(0);
    const bool out_closed = stand_in_if_closed(1);
    stand_in_if_closed(2);
    return with_output_checked(run(std::vector<std::string>(argv + 1, argv + argc)), out_closed);
}
#endif
