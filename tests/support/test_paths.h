#pragma once
// Where tests find the project's own files and the shared real-world corpus. Without ../shared a
// corpus test skips, except under CI=true where its absence is a failure.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

inline std::filesystem::path source_dir() { return std::filesystem::path(SM_SOURCE_DIR); }
inline std::filesystem::path shared_dir() { return source_dir().parent_path() / "shared"; }
inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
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
