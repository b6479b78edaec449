#pragma once
// Where tests find the project's own files and the shared real-world corpus. Without ../shared a
// corpus test skips, except under CI=true where its absence is a failure.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

inline std::filesystem::path source_dir() { return std::filesystem::path(SM_SOURCE_DIR); }
inline std::filesystem::path shared_dir() { return source_dir().parent_path() / "shared"; }
inline std::filesystem::path corpus_dir() { return shared_dir() / "corpus"; }
// The corpus files in the order of its manifest, relative to corpus_dir() ("poi/12561-1.xls").
inline std::vector<std::string> corpus_files() {
    std::ifstream manifest(corpus_dir() / "manifest.tsv");
    std::vector<std::string> files;
    std::string line;
    std::getline(manifest, line);  // the columns' names
    while (std::getline(manifest, line))
        if (const size_t tab = line.find('\t'); tab != std::string::npos) files.push_back(line.substr(0, tab));
    return files;
}
inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}
// Whether Debian's python3 imports every module of `modules` ("xlrd, uno").
inline bool python_imports(const std::string& modules) {
    if (!std::filesystem::exists("/usr/bin/python3")) return false;
    return std::system(("/usr/bin/python3 -c 'import " + modules + "' >/dev/null 2>&1").c_str()) == 0;
}

} // namespace test_support

// Use at the top of a test that needs ../shared.
#define REQUIRE_SHARED_DIR()                                                                          \
    do {                                                                                              \
        if (!std::filesystem::is_directory(test_support::shared_dir() / "corpus")) {                  \
            if (test_support::running_in_ci()) FAIL() << "../shared/corpus is missing";               \
            GTEST_SKIP() << "../shared/corpus is not beside this clone; corpus tests skipped";        \
        }                                                                                             \
    } while (0)

// Use at the top of a test that starts the build machine's programs (python3, java): a Windows
// build run under Wine sees them through drive Z: but cannot start them.
#ifdef _WIN32
#define REQUIRE_LINUX_PROGRAMS() GTEST_SKIP() << "starts Linux programs, which a Windows build cannot"
#else
#define REQUIRE_LINUX_PROGRAMS() static_cast<void>(0)
#endif

// Use at the top of a test that reads back through Debian's python3 and `modules`: without them it
// skips, except under CI=true, where the test command has installed them.
#define REQUIRE_PYTHON_MODULES(modules)                                                                 \
    do {                                                                                                \
        if (!test_support::python_imports(modules)) {                                                   \
            if (test_support::running_in_ci()) FAIL() << "/usr/bin/python3 cannot import " << (modules); \
            GTEST_SKIP() << "no /usr/bin/python3 with " << (modules);                                   \
        }                                                                                               \
    } while (0)
