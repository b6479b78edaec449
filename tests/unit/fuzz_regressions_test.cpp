// Every input the fuzzers once broke the engine with (fuzz/regressions/) goes through the fuzz
// target's path again: it is refused with an Error or it opens, edits, saves and reopens as it was.

#include "fuzz/workbook_exercise.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::filesystem::path> regression_inputs() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(test_support::source_dir() / "fuzz" / "regressions"))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzRegressions, EveryInputIsRefusedOrRoundTrips) {
    const auto files = regression_inputs();
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            fuzz_support::exercise_workbook(bytes);
        } catch (const xls::Error&) {
            // a refusal is an answer
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

} // namespace
