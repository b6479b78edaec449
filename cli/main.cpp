// settlement-merge-cli: the trade-details merge for many statements at once and for scripts.

#include "merge/desktop.h"
#include "merge/merge_excl.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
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
    "合并每个结算单工作簿中工作表“成交明细”里合约（D 列）和价格（G 列）相同的连续成交，\n"
    "隐藏 C、F、I、M 列，另存为新工作簿；输入的文件不会被改写。\n"
    "\n"
    "  只给一个工作簿且不带选项时，结果保存为桌面上的“修改后.xls”。\n"
    "  -o, --output 文件      一个工作簿的结果保存到此文件\n"
    "  --output-dir 文件夹    每个工作簿的结果保存为此文件夹中的“<输入文件名>-修改后.xls”\n"
    "                         （给出多个工作簿时默认为桌面）\n"
    "  -h, --help             显示本说明\n"
    "  --version              显示版本\n"
    "\n"
    "每个工作簿在标准输出写一行：结果文件和合并掉的行数；失败写到标准错误。\n"
    "退出状态：0 全部成功，1 有工作簿失败，2 用法错误。\n";

struct Options {
    std::vector<fs::path> inputs;
    std::optional<fs::path> output;
    std::optional<fs::path> output_dir;
    bool help = false;
    bool version = false;
};

struct UsageError {
    std::string message;
};

Options parse_arguments(const std::vector<std::string>& args) {
    Options options;
    bool only_inputs = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> fs::path {
            if (i + 1 >= args.size() || args[i + 1].empty()) throw UsageError{"选项 " + arg + " 需要一个值"};
            return merge::path_from_utf8(args[++i]);
        };
        if (only_inputs || arg == "-" || !arg.starts_with("-")) {
            options.inputs.push_back(merge::path_from_utf8(arg));
        } else if (arg == "--") {
            only_inputs = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "-o" || arg == "--output") {
            if (options.output) throw UsageError{"-o 只能给一次"};
            options.output = value();
        } else if (arg.starts_with("--output=")) {
            if (options.output) throw UsageError{"-o 只能给一次"};
            options.output = merge::path_from_utf8(arg.substr(9));
        } else if (arg == "--output-dir") {
            if (options.output_dir) throw UsageError{"--output-dir 只能给一次"};
            options.output_dir = value();
        } else if (arg.starts_with("--output-dir=")) {
            if (options.output_dir) throw UsageError{"--output-dir 只能给一次"};
            options.output_dir = merge::path_from_utf8(arg.substr(13));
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

// Two inputs with one output, or an output that would replace an input not yet merged, would lose
// a result or an input.
void check_outputs_distinct(const Options& options, const std::vector<fs::path>& outputs) {
    const auto resolved = [](const fs::path& p) {
        std::error_code ec;
        fs::path absolute = fs::absolute(p, ec);
        if (ec) absolute = p;
        fs::path canonical = fs::weakly_canonical(absolute, ec);
        return ec ? absolute.lexically_normal() : canonical;
    };
    const auto same = [&](const fs::path& a, const fs::path& b) { return resolved(a) == resolved(b); };
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t j = i + 1; j < outputs.size(); ++j)
            if (same(outputs[i], outputs[j]))
                throw UsageError{"两个工作簿的结果都会写到 " + merge::path_to_utf8(outputs[i])};
        for (size_t j = i + 1; j < options.inputs.size(); ++j)
            if (same(outputs[i], options.inputs[j]))
                throw UsageError{"结果 " + merge::path_to_utf8(outputs[i]) + " 会覆盖尚未合并的输入"};
    }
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
    } catch (const UsageError& e) {
        std::cerr << kProgram << ": " << e.message << "\n（--help 显示用法）\n";
        return 2;
    } catch (const merge::Error& e) {
        std::cerr << kProgram << ": " << e.what() << '\n';
        return 1;
    }

    int status = 0;
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        const std::string input = merge::path_to_utf8(options.inputs[i]);
        try {
            const merge::MergeReport report = merge::merge_excl(options.inputs[i], outputs[i], std::cout);
            std::cout << merge::path_to_utf8(report.output) << ": 合并 " << report.rows_merged << " 行\n" << std::flush;
        } catch (const merge::Error& e) {
            std::cout.flush();
            std::cerr << kProgram << ": " << input << ": " << e.what() << '\n';
            status = 1;
        }
    }
    return status;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    // The console keeps its code page after we exit: give the user's back.
    const UINT console_code_page = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(merge::path_to_utf8(std::filesystem::path(argv[i])));
    const int status = run(args);
    if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
    return status;
}
#else
int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
